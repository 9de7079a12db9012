#include "engine.h"

#include "failure.h"
#include "guards.h"
#include "syscalls.h"
#include "tree.h"

#include <sodium.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

std::string withError(const std::string &what, int error)
{
    return what + ": " + std::strerror(error);
}

namespace {

void say(const std::string &line)
{
    const std::string text = line + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

int usage(const char *program)
{
    say(std::string("usage: ") + program + " --unpack=<directory> | --rollback=<directory>");
    return 2;
}

// A refusal of the target as given: exit 2, as a usage error.
struct BadTarget : std::runtime_error {
    explicit BadTarget(const std::string &why) : std::runtime_error(why) {}
};

// Whether the relative `given` names the folder we run in as bex arranges it:
// bex runs the component inside the install directory and passes the
// directory as it was given to bex, relative to bex's own working folder.
bool isWhereParentSends(const std::string &given)
{
    char parentFolder[64];
    std::snprintf(parentFolder, sizeof parentFolder, "/proc/%d/cwd", int(::getppid()));
    const int parent = ::open(parentFolder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return false;
    struct stat named, here;
    const bool same = ::fstatat(parent, given.c_str(), &named, 0) == 0 && ::stat(".", &here) == 0
        && named.st_dev == here.st_dev && named.st_ino == here.st_ino;
    ::close(parent);
    return same;
}

// The install directory as given: an absolute path, of which only the last
// folder is created when missing, or the relative path bex passes.
Target openTarget(const std::string &given, bool create)
{
    if (given.empty())
        throw BadTarget("the install directory is empty: give its absolute path");
    const bool relative = given.front() != '/';
    if (relative && !isWhereParentSends(given))
        throw BadTarget("the install directory " + given + " is not an absolute path: give its absolute path");
    const std::string path = relative ? std::string(".") : given;
    if (create && !relative && ::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        throw Unchanged(withError("cannot create the install directory " + given, errno));
    Target target;
    target.folder = Folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    char real[PATH_MAX];
    if (!target.folder.isOpen() || !::realpath(path.c_str(), real))
        throw Unchanged(withError("cannot enter " + given, errno));
    target.name = real;
    // A run killed right after it started tar leaves a child that shares its
    // lock for the moment it takes to die with it: waited for, a few seconds
    // at most; a run that is still at work is told.
    for (int tries = 0; ::flock(target.folder.descriptor(), LOCK_EX | LOCK_NB) != 0; ++tries) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            throw Unchanged(withError("cannot lock " + target.name, errno));
        if (tries == 300)
            throw Unchanged("another update or rollback of " + target.name + " is running");
        ::usleep(10000);
    }
    return target;
}

std::string randomSuffix()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string suffix;
    for (int i = 0; i < 6; ++i)
        suffix += letters[random() % (sizeof letters - 1)];
    return suffix;
}

void report(const HalfInPlace &failure, const std::string &targetName)
{
    std::size_t told = 0;
    for (const std::string &entry : failure.unrestored)
        if (told++ < 50)
            say("not put back: " + entry);
    const std::string where = failure.oldVersionsIn.empty() ? std::string() : "; their old versions are in "
                                                                                    + failure.oldVersionsIn;
    say("the update is half in place in " + targetName + ": " + failure.what() + ", and "
        + std::to_string(failure.unrestored.size()) + " files could not be put back" + where);
}


// Whether <stage>/kept holds the old version of any of `paths`: a folder is
// named as holding old versions only when it does.
bool keepsAnyOf(int stage, const std::vector<std::string> &paths)
{
    for (const std::string &path : paths) {
        const Place place = openParentBeneath(stage, "kept/" + path);
        struct stat status;
        if (place.folder.isOpen() && sys::statAt(place.folder.descriptor(), place.name.c_str(), &status) == 0)
            return true;
    }
    return false;
}

// One cut-off change's staging folder: undone, then removed. True when it
// had changed the target.
bool recoverStage(const Target &target, const std::string &name)
{
    const Folder folder = openFolderBeneath(target.folder.descriptor(), name);
    struct stat status;
    if (!folder.isOpen())
        return false;
    if (sys::statAt(folder.descriptor(), "journal", &status) != 0) {
        // An older make-component's staging folder (it has "steps") may hold the
        // only copies of what it replaced: left for the vendor. One of ours
        // without a journal never changed anything.
        if (sys::statAt(folder.descriptor(), "steps", &status) != 0 && !removeTree(target.folder.descriptor(), name))
            removeTree(target.folder.descriptor(), name);
        return false;
    }
    std::vector<JournalStep> steps;
    std::string why;
    const Places places {target.folder.descriptor(), target.name, folder.descriptor(), joined(target.name, name)};
    if (!readJournal(folder.descriptor(), &steps, &why))
        throw HalfInPlace("an earlier change was cut off, and " + places.stageName + " cannot be undone: " + why,
                          {}, places.stageName);
    const bool done = !steps.empty() && steps.back().op == "done";
    if (!done) {
        const std::vector<std::string> unrestored = undoJournal(places, steps);
        if (!unrestored.empty()) {
            if (!keepsAnyOf(places.stage, unrestored))
                throw HalfInPlace("an earlier change was cut off, and undoing it failed", unrestored, std::string());
            const std::string kept = keepUnrestored(places);
            throw HalfInPlace("an earlier change was cut off, and undoing it failed", unrestored,
                              kept.empty() ? joined(places.stageName, "kept") : joined(target.name, kept));
        }
        say("an earlier update of " + target.name + " was cut off; what it had changed was put back ("
            + places.stageName + ")");
        // The journal goes only once what the undo put back is on the disk;
        // otherwise it stays for the next run, which finds nothing to undo.
        if (sys::syncFileSystem(target.folder.descriptor()) != 0)
            return true;
    }
    removeTree(target.folder.descriptor(), name);
    return !done;
}

} // namespace

Stage::Stage(const Target &target) : target(target)
{
    const int root = target.folder.descriptor();
    int made = -1;
    for (int attempt = 0; attempt < 100 && made != 0; ++attempt) {
        entryName = ".update-staging." + randomSuffix();
        made = sys::mkdirAt(root, entryName.c_str(), 0700);
        if (made != 0 && errno != EEXIST)
            throw Unchanged(withError("cannot create a staging folder in " + target.name, errno));
    }
    path = joined(target.name, entryName);
    folder = openFolderBeneath(root, entryName);
    if (!folder.isOpen() || sys::mkdirAt(folder.descriptor(), "payload", 0700) != 0
        || sys::mkdirAt(folder.descriptor(), "kept", 0700) != 0) {
        const int error = errno;
        folder = Folder();
        if (!removeTree(root, entryName))
            removeTree(root, entryName);
        throw Unchanged(withError("cannot create a staging folder in " + target.name, error));
    }
}

Stage::~Stage()
{
    // Tried twice: one call that fails once must not leave the folder behind.
    if (folder.isOpen() && !staying && !removeTree(target.folder.descriptor(), entryName))
        removeTree(target.folder.descriptor(), entryName);
}

Places Stage::places() const
{
    return {target.folder.descriptor(), target.name, folder.descriptor(), path};
}

namespace {

[[noreturn]] void undoAfter(Stage &stage, const ChangeSet &change, const std::string &why)
{
    if (change.steps().empty())
        throw Unchanged(why); // nothing was journaled, so nothing was done
    const std::vector<std::string> unrestored = undoJournal(stage.places(), change.steps());
    if (unrestored.empty()) {
        // The journal goes with the staging folder only once the undo is on
        // the disk; otherwise it stays for the next run, which finds nothing
        // left to undo.
        if (sys::syncFileSystem(stage.places().target) != 0)
            stage.stay();
        throw Unchanged(why);
    }
    if (!keepsAnyOf(stage.descriptor(), unrestored)) {
        stage.stay(); // its journal, for a later run to try again
        throw HalfInPlace(why, unrestored, std::string());
    }
    const std::string kept = keepUnrestored(stage.places());
    if (kept.empty())
        stage.stay(); // the only copies of the old versions stay where they are, with the journal
    throw HalfInPlace(why, unrestored, kept.empty() ? joined(stage.name(), "kept") : joined(stage.places().targetName, kept));
}

} // namespace

void makeChange(Stage &stage, const Plan &plan, const std::function<void(ChangeSet &)> &commit)
{
    ChangeSet change(stage.places());
    try {
        change.apply(plan);
        commit(change);
    } catch (const Stopped &) {
        undoAfter(stage, change, "stopped by a signal");
    } catch (const StepFailed &failure) {
        undoAfter(stage, change, failure.what());
    }
}

bool recoverInterruptedChanges(const Target &target)
{
    std::vector<std::string> stages;
    const int copy = ::openat(target.folder.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *directory = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!directory)
        throw Unchanged(withError("cannot read " + target.name, errno));
    while (const dirent *entry = ::readdir(directory))
        if (std::strncmp(entry->d_name, ".update-staging.", 16) == 0)
            stages.push_back(entry->d_name);
    ::closedir(directory);
    bool repaired = false;
    for (const std::string &name : stages)
        repaired = recoverStage(target, name) || repaired;
    return repaired;
}

int run(int argc, char **argv)
{
    const char *program = argc > 0 ? argv[0] : "component";
    if (argc != 2)
        return usage(program);
    const std::string argument = argv[1];
    const bool unpacking = argument.compare(0, 9, "--unpack=") == 0;
    const bool rollingBack = argument.compare(0, 11, "--rollback=") == 0;
    if (!unpacking && !rollingBack)
        return usage(program);
    installStopHandlers();
    sys::setUpFaults();
    if (sodium_init() < 0) {
        say("the update cannot check itself: libsodium did not start; nothing was changed");
        return 1;
    }
    std::string targetName = argument.substr(argument.find('=') + 1);
    int status = 1;
    bool repaired = false;
    try {
        Component component;
        if (unpacking)
            component = openOwnComponent();
        const Target target = openTarget(targetName, unpacking);
        targetName = target.name;
        takeUpdateLock(target.name);
        if (rollingBack)
            checkNothingRunsFrom(target.name);
        repaired = recoverInterruptedChanges(target);
        if (stopRequested())
            throw Stopped();
        status = unpacking ? unpack(target, component) : rollBack(target);
    } catch (const HalfInPlace &failure) {
        report(failure, targetName);
        status = 3;
    } catch (const BadTarget &refusal) {
        say(refusal.what());
        return usage(program);
    } catch (const std::exception &failure) {
        say(std::string(failure.what()) + (repaired ? "; nothing else was changed" : "; nothing was changed"));
        status = 1;
    }
    sys::reportCallCount();
    return status;
}

} // namespace engine
