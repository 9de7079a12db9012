#include "changeset.h"

#include "beneath.h"
#include "failure.h"
#include "payload.h"
#include "syscalls.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace engine {

namespace {

// The status of `path` beneath `root` (the entry itself, a link included).
int statBeneath(int root, const std::string &path, struct stat *status)
{
    const Place place = openParentBeneath(root, path);
    if (!place.folder.isOpen())
        return -1;
    return sys::statAt(place.folder.descriptor(), place.name.c_str(), status);
}

bool existsBeneath(int root, const std::string &path)
{
    struct stat status;
    return statBeneath(root, path, &status) == 0;
}

// Whether `path` is there; throws StepFailed when that cannot be told, so that
// no step is skipped, or made without its journal line, on a failed look.
bool present(ParentFolders &folders, const std::string &path, struct stat *status, const std::string &in)
{
    std::string name;
    const int parent = folders.open(path, &name);
    if (parent >= 0 && sys::statAt(parent, name.c_str(), status) == 0)
        return true;
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
        return false; // (a file or a link on the way: nothing of the folder's is there)
    throw StepFailed(withError("cannot read " + path + " in " + in, errno));
}

bool present(int root, const std::string &path, struct stat *status, const std::string &in)
{
    ParentFolders folders(root);
    return present(folders, path, status, in);
}

// Renames `from` beneath `fromRoot` to `to` beneath `toRoot`; -1 with errno.
int renameBeneath(int fromRoot, const std::string &from, int toRoot, const std::string &to)
{
    const Place source = openParentBeneath(fromRoot, from);
    if (!source.folder.isOpen())
        return -1;
    const Place destination = openParentBeneath(toRoot, to);
    if (!destination.folder.isOpen())
        return -1;
    return sys::renameAt(source.folder.descriptor(), source.name.c_str(), destination.folder.descriptor(),
                         destination.name.c_str());
}

std::string keptPath(const std::string &path) { return "kept/" + path; }

// The extended attributes of the file `from` (capabilities, ACLs, labels)
// given to `to`; -1 with errno when one cannot be.
int copyAttributes(int from, int to)
{
    std::vector<char> names(65536);
    const ssize_t listed = ::flistxattr(from, names.data(), names.size());
    if (listed < 0)
        return errno == ENOTSUP ? 0 : -1;
    std::vector<char> value(65536);
    for (ssize_t at = 0; at < listed; at += ssize_t(std::strlen(names.data() + at)) + 1) {
        const char *name = names.data() + at;
        const ssize_t size = ::fgetxattr(from, name, value.data(), value.size());
        if (size < 0 || ::fsetxattr(to, name, value.data(), std::size_t(size), 0) != 0)
            return -1;
    }
    return 0;
}

// A copy of the entry `name` in `from` as `name` in `to`, for a file system
// that refuses the hard link: the very entry as far as anybody can tell, with
// its owner, mode, modification time and extended attributes, or a failure
// (a user cannot give a copy another user's owner). Links are copied as links.
int copyEntry(int from, const std::string &name, int to)
{
    struct stat status;
    if (sys::statAt(from, name.c_str(), &status) != 0)
        return -1;
    const timespec times[2] = {status.st_atim, status.st_mtim};
    if (S_ISLNK(status.st_mode)) {
        std::string content;
        if (sys::readLink(from, name.c_str(), &content) < 0
            || sys::symlinkAt(content.c_str(), to, name.c_str()) != 0)
            return -1;
        if ((status.st_uid != ::geteuid() || status.st_gid != ::getegid())
            && ::fchownat(to, name.c_str(), status.st_uid, status.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
            return -1;
        return ::utimensat(to, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    if (!S_ISREG(status.st_mode)) {
        errno = EPERM;
        return -1;
    }
    const int source = sys::openAt(from, name.c_str(), O_RDONLY | O_NOFOLLOW);
    if (source < 0)
        return -1;
    const int copy = sys::openAt(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    int result = copy < 0 ? -1 : 0;
    char buffer[65536];
    while (result == 0) {
        const ssize_t got = ::read(source, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            result = got < 0 ? -1 : 0;
            break;
        }
        result = sys::writeAll(copy, buffer, std::size_t(got));
    }
    // The owner first: a change of owner clears the set-user-ID bits the mode
    // then sets again.
    if (result == 0 && (status.st_uid != ::geteuid() || status.st_gid != ::getegid()))
        result = ::fchown(copy, status.st_uid, status.st_gid);
    if (result == 0)
        result = copyAttributes(source, copy);
    if (result == 0)
        result = ::fchmod(copy, status.st_mode & 07777);
    if (result == 0)
        result = ::futimens(copy, times);
    if (result == 0)
        result = sys::syncFile(copy);
    const int error = errno;
    sys::closeDescriptor(source);
    if (copy >= 0)
        sys::closeDescriptor(copy);
    errno = error;
    return result;
}

Identity identityOf(const struct stat &status)
{
    return {std::uint64_t(status.st_ino), std::uint64_t(status.st_size), std::uint64_t(status.st_mtim.tv_sec),
            std::uint64_t(status.st_mtim.tv_nsec)};
}

// The folders of `folders` (parents first) that are not beneath another of them.
std::vector<std::string> topmost(const std::vector<FolderMode> &folders)
{
    std::set<std::string> all;
    for (const FolderMode &folder : folders)
        all.insert(folder.path);
    std::vector<std::string> tops;
    for (const FolderMode &folder : folders) {
        std::string above = parentOf(folder.path);
        while (!above.empty() && !all.count(above))
            above = parentOf(above);
        if (above.empty())
            tops.push_back(folder.path);
    }
    return tops;
}

void checkStop()
{
    if (stopRequested())
        throw Stopped();
}

} // namespace

Clearing clearingOf(const Plan &plan)
{
    // (sets of the paths that matter, the removals and their folders, not of
    // every entry the plan places)
    std::set<std::string> asked;
    for (const auto *paths : {&plan.removals, &plan.removeFolders})
        for (const std::string &path : *paths)
            for (std::string folder = path; !folder.empty() && asked.insert(folder).second; folder = parentOf(folder)) {
            }
    std::set<std::string> incoming, files;
    for (const std::string &path : plan.places)
        if (asked.count(path)) {
            incoming.insert(path);
            files.insert(path);
        }
    for (const FolderMode &folder : plan.makeFolders)
        if (asked.count(folder.path))
            incoming.insert(folder.path);
    const auto inTheWay = [&](const std::string &path) {
        if (incoming.count(path))
            return true;
        for (std::string folder = parentOf(path); !folder.empty(); folder = parentOf(folder))
            if (files.count(folder))
                return true;
        return false;
    };
    Clearing clearing;
    std::copy_if(plan.removals.begin(), plan.removals.end(), std::back_inserter(clearing.entries), inTheWay);
    std::copy_if(plan.removeFolders.begin(), plan.removeFolders.end(), std::back_inserter(clearing.folders), inTheWay);
    return clearing;
}

ChangeSet::~ChangeSet()
{
    if (journal >= 0)
        sys::closeDescriptor(journal);
}

void ChangeSet::fail(const std::string &what, const std::string &path, int error) const
{
    throw StepFailed(withError(what + " " + path + (what.compare(0, 11, "cannot move") == 0 ? " into " : " in ")
                                   + at.targetName,
                               error));
}

void ChangeSet::note(const JournalStep &step)
{
    journaled.push_back(step); // undoing a step that was not made changes nothing
    const std::string line = journalLine(step);
    if (sys::writeAll(journal, line.data(), line.size()) != 0 || sys::syncFile(journal) != 0)
        throw StepFailed(withError("cannot write the journal in " + at.stageName, errno));
}

void ChangeSet::makeDurable() const
{
    if (sys::syncFileSystem(at.target) != 0)
        throw StepFailed(withError("cannot make the update durable in " + at.targetName, errno));
}

void ChangeSet::writeJournal(const Plan &plan)
{
    // What the journal names is on the disk before the journal: the staged
    // bytes, the staging folder and what it holds. (A file system may write a
    // rename before the data of the file it moves, or the journal's lines
    // before the folder that holds them.)
    makeDurable();
    journal = sys::openAt(at.stage, "journal", O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW, 0600);
    if (journal < 0)
        throw StepFailed(withError("cannot write the journal in " + at.stageName, errno));
    journaled.reserve(plan.openFolders.size() + plan.finalModes.size() + 2 * plan.removeFolders.size()
                      + plan.makeFolders.size() + plan.places.size() + plan.removals.size() + 8);
    placedEntries.reserve(plan.places.size());
    // (written in pieces: the lines of 100 000 entries are never whole in memory)
    std::string text = "bex-journal 1\n";
    const auto add = [&](const JournalStep &step) {
        journaled.push_back(step);
        text += journalLine(step);
        if (text.size() >= 65536) {
            if (sys::writeAll(journal, text.data(), text.size()) != 0)
                throw StepFailed(withError("cannot write the journal in " + at.stageName, errno));
            text.clear();
        }
    };
    // Every folder whose mode the change may touch has its mode journaled, a
    // folder it removes too: the undo opens them, and gives each its mode back
    // once what it holds is back (the modes come first, so they are undone
    // last, after the folders made in them are gone).
    std::vector<std::string> modeFolders = plan.openFolders;
    for (const FolderMode &folder : plan.finalModes)
        modeFolders.push_back(folder.path);
    modeFolders.insert(modeFolders.end(), plan.removeFolders.begin(), plan.removeFolders.end());
    std::sort(modeFolders.begin(), modeFolders.end());
    modeFolders.erase(std::unique(modeFolders.begin(), modeFolders.end()), modeFolders.end());
    ParentFolders target(at.target), staging(at.stage);
    for (const std::string &path : modeFolders) {
        struct stat status;
        // (a file or a link there is one that a folder of the change replaces)
        if (present(target, path, &status, at.targetName) && S_ISDIR(status.st_mode)) {
            add({"mode", status.st_mode & 07777, 0, path});
            changedModes.push_back({path, unsigned(status.st_mode & 07777)});
        }
    }
    // What is in the way of entries of another kind goes first.
    clearing = clearingOf(plan);
    const std::set<std::string> cleared = [&] {
        std::set<std::string> paths(clearing.entries.begin(), clearing.entries.end());
        paths.insert(clearing.folders.begin(), clearing.folders.end());
        return paths;
    }();
    const auto journalRemovals = [&](const std::vector<std::string> &paths, bool clearingOnes) {
        for (const std::string &path : paths) {
            struct stat status;
            if (cleared.count(path) == (clearingOnes ? 1u : 0u) && present(target, path, &status, at.targetName)) {
                add({"remove", std::uint64_t(status.st_ino), 0, path});
                (clearingOnes ? journaledClearing : journaledRemovals).push_back(path);
            }
        }
    };
    const auto journalFolderRemovals = [&](const std::vector<std::string> &paths, bool clearingOnes) {
        for (const std::string &path : paths) {
            struct stat status;
            if (cleared.count(path) == (clearingOnes ? 1u : 0u) && present(target, path, &status, at.targetName)) {
                add({"rmdir", status.st_mode & 07777, 0, path});
                (clearingOnes ? journaledFolderClearing : journaledFolderRemovals).push_back(path);
            }
        }
    };
    journalRemovals(clearing.entries, true);
    journalFolderRemovals(clearing.folders, true);
    for (const FolderMode &folder : plan.makeFolders)
        add({"mkdir", 0, 0, folder.path});
    for (const std::string &path : plan.places) {
        struct stat staged, old;
        if (!present(staging, "payload/" + path, &staged, at.stageName))
            throw StepFailed(withError("cannot read the staged " + path + " in " + at.stageName, ENOENT));
        // An entry cleared first is not replaced: its own step puts it back.
        const bool replaces = !cleared.count(path) && present(target, path, &old, at.targetName);
        add({"place", std::uint64_t(staged.st_ino), replaces ? std::uint64_t(old.st_ino) : 0, path});
    }
    journalRemovals(plan.removals, false);
    journalFolderRemovals(plan.removeFolders, false);
    if (sys::writeAll(journal, text.data(), text.size()) != 0 || sys::syncFile(journal) != 0
        || sys::syncFile(at.stage) != 0)
        throw StepFailed(withError("cannot write the journal in " + at.stageName, errno));
}

void ChangeSet::apply(const Plan &plan)
{
    writeJournal(plan);
    checkStop();
    for (const std::string &path : plan.openFolders) {
        const Place place = openParentBeneath(at.target, path);
        if (!place.folder.isOpen() || sys::chmodFolderAt(place.folder.descriptor(), place.name.c_str(), 0, true) != 0)
            fail("cannot open the folder", path, errno);
    }
    {
        ParentFolders target(at.target), kept(at.stage, true);
        for (const std::string &path : journaledClearing) {
            remove(target, kept, path);
            checkStop();
        }
    }
    for (const std::string &path : journaledFolderClearing)
        removeFolder(path, true);
    // A folder the target does not have moves in whole (one rename, not a
    // folder made and a rename for each entry): the journal names its
    // entries one by one all the same, and their undo takes them out again.
    const std::vector<std::string> wholeFolders = plan.wholeNewFolders ? topmost(plan.makeFolders) : std::vector<std::string>();
    const std::set<std::string> whole(wholeFolders.begin(), wholeFolders.end());
    const auto movesWhole = [&](const std::string &path) {
        for (std::string folder = parentOf(path); !folder.empty(); folder = parentOf(folder))
            if (whole.count(folder))
                return true;
        return false;
    };
    makeFolders(plan);
    // Every entry a place replaces is kept first, and the kept links are on
    // the disk before the first entry is replaced: a file system that writes
    // its changes in another order than they were made cannot lose both.
    // (Each pass opens the folders on the way once: none of them moves in it.)
    std::vector<std::uint64_t> replaced; // the inode of each entry kept, 0 where there was none
    replaced.reserve(plan.places.size());
    {
        ParentFolders target(at.target), kept(at.stage, true);
        for (const std::string &path : plan.places) {
            replaced.push_back(movesWhole(path) ? 0 : keep(target, kept, path, plan.rollback));
            checkStop();
        }
    }
    makeDurable();
    for (const std::string &path : wholeFolders) {
        moveFolderIn(path);
        checkStop();
    }
    {
        ParentFolders target(at.target), staged(at.stage);
        for (std::size_t index = 0; index < plan.places.size(); ++index) {
            const std::string &path = plan.places[index];
            if (movesWhole(path))
                noteMovedIn(target, path);
            else
                place(target, staged, path, plan.rollback, replaced[index]);
            checkStop();
        }
    }
    // Only what the journal holds is removed: an entry it does not name could
    // not be put back.
    {
        ParentFolders target(at.target), kept(at.stage, true);
        for (const std::string &path : journaledRemovals) {
            remove(target, kept, path);
            checkStop();
        }
    }
    for (const std::string &path : journaledFolderRemovals)
        removeFolder(path, false);
    for (const FolderMode &folder : plan.finalModes)
        setMode(folder);
    // Every move is on the disk, the kept entries with them, before the kept
    // entries move on to .update-previous: btrfs may otherwise write a later
    // rename, which a sync of the journal takes along, without the earlier ones.
    makeDurable();
    checkStop();
}

void ChangeSet::makeFolders(const Plan &plan)
{
    if (plan.wholeNewFolders)
        return; // (each moves in whole)
    for (const FolderMode &folder : plan.makeFolders) {
        const Place place = openParentBeneath(at.target, folder.path);
        if (!place.folder.isOpen() || sys::mkdirAt(place.folder.descriptor(), place.name.c_str(), 0700) != 0)
            fail("cannot create folder", folder.path, errno);
        checkStop();
    }
}

std::uint64_t ChangeSet::keep(ParentFolders &target, ParentFolders &kept, const std::string &path, bool rollback)
{
    std::string name;
    const int destination = target.open(path, &name);
    if (destination < 0)
        fail(rollback ? "cannot put back" : "cannot move", path, errno);
    struct stat old;
    if (sys::statAt(destination, name.c_str(), &old) != 0) {
        if (errno != ENOENT)
            fail(rollback ? "cannot put back" : "cannot move", path, errno);
        return 0;
    }
    std::string keptName;
    const int keptIn = kept.open(keptPath(path), &keptName);
    if (keptIn < 0)
        fail("cannot keep", path, errno);
    if (sys::linkAt(destination, name.c_str(), keptIn, keptName.c_str()) != 0
        && copyEntry(destination, name, keptIn) != 0)
        fail("cannot keep", path, errno);
    return std::uint64_t(old.st_ino);
}

void ChangeSet::place(ParentFolders &target, ParentFolders &staged, const std::string &path, bool rollback,
                      std::uint64_t replaced)
{
    const char *const verb = rollback ? "cannot put back" : "cannot move";
    std::string name, stagedName;
    const int destination = target.open(path, &name);
    if (destination < 0)
        fail(verb, path, errno);
    const int source = staged.open("payload/" + path, &stagedName);
    if (source < 0)
        fail(verb, path, errno);
    // Only what was kept is replaced: an entry made there since the keep (by
    // somebody else) fails the step, and the undo leaves it where it is.
    struct stat now;
    if (replaced != 0) {
        if (sys::statAt(destination, name.c_str(), &now) != 0)
            fail(verb, path, errno);
        if (std::uint64_t(now.st_ino) != replaced)
            fail(verb, path, EEXIST);
    }
    const int moved = replaced != 0 ? sys::renameAt(source, stagedName.c_str(), destination, name.c_str())
                                    : sys::renameNoReplace(source, stagedName.c_str(), destination, name.c_str());
    if (moved != 0)
        fail(verb, path, errno);
    const bool replaces = replaced != 0;
    struct stat placed;
    if (sys::statAt(destination, name.c_str(), &placed) != 0)
        fail(verb, path, errno);
    placedEntries.push_back({path, replaces, identityOf(placed)});
}

void ChangeSet::moveFolderIn(const std::string &path)
{
    const Place destination = openParentBeneath(at.target, path);
    const Place source = openParentBeneath(at.stage, "payload/" + path);
    if (!destination.folder.isOpen() || !source.folder.isOpen()
        || sys::renameNoReplace(source.folder.descriptor(), source.name.c_str(), destination.folder.descriptor(),
                                destination.name.c_str())
            != 0)
        fail("cannot create folder", path, errno);
}

void ChangeSet::noteMovedIn(ParentFolders &target, const std::string &path)
{
    std::string name;
    const int folder = target.open(path, &name);
    struct stat placed;
    if (folder < 0 || sys::statAt(folder, name.c_str(), &placed) != 0)
        fail("cannot move", path, errno);
    placedEntries.push_back({path, false, identityOf(placed)});
}

void ChangeSet::remove(ParentFolders &target, ParentFolders &kept, const std::string &path)
{
    std::string name, keptName;
    const int from = target.open(path, &name);
    struct stat status;
    if (from < 0 || sys::statAt(from, name.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            return; // (not there: nothing to remove)
        throw StepFailed(withError("cannot read " + path + " in " + at.targetName, errno));
    }
    const int to = kept.open(keptPath(path), &keptName);
    if (to < 0 || sys::renameAt(from, name.c_str(), to, keptName.c_str()) != 0)
        fail("cannot remove", path, errno);
    removedEntries.push_back(path);
}

// A folder that holds entries of somebody else's stays, unless `mustGo` (an
// entry of another kind takes its place).
void ChangeSet::removeFolder(const std::string &path, bool mustGo)
{
    struct stat status;
    if (!present(at.target, path, &status, at.targetName))
        return; // gone already
    const Place place = openParentBeneath(at.target, path);
    if (!place.folder.isOpen())
        fail("cannot remove folder", path, errno);
    if (sys::rmdirAt(place.folder.descriptor(), place.name.c_str()) == 0) {
        // Its mode before the change: a read-only folder was opened for it.
        unsigned mode = unsigned(status.st_mode & 07777);
        for (const FolderMode &before : changedModes)
            if (before.path == path)
                mode = before.mode;
        removedFolderModes.push_back({path, mode});
        return;
    }
    if (mustGo || (errno != ENOTEMPTY && errno != EEXIST))
        fail("cannot remove folder", path, errno);
}

void ChangeSet::setMode(const FolderMode &folder)
{
    const Place place = openParentBeneath(at.target, folder.path);
    if (!place.folder.isOpen() || sys::chmodFolderAt(place.folder.descriptor(), place.name.c_str(), folder.mode) != 0)
        fail("cannot set the mode of", folder.path, errno);
}

namespace {

// One step undone; false when what it changed is not as it was.
class Undo
{
public:
    explicit Undo(const Places &places) : at(places) {}

    bool step(const JournalStep &step)
    {
        if (step.op == "mkdir")
            return removeMadeFolder(step.path);
        if (step.op == "mode")
            return restoreMode(step.path, unsigned(step.number));
        if (step.op == "place")
            return unplace(step);
        if (step.op == "remove")
            return putBack(step);
        if (step.op == "rmdir")
            return remakeFolder(step.path);
        if (step.op == "kept-to-previous")
            return moveBack(at.stage, "previous/files", at.stage, "kept");
        if (step.op == "previous-aside")
            return moveBack(at.stage, "old-previous", at.target, ".update-previous");
        if (step.op == "previous-in")
            return unlessItIs(at.target, ".update-previous", step.number, [&] {
                return renameBeneath(at.target, ".update-previous", at.stage, "previous") == 0;
            });
        if (step.op == "version-record")
            return unlessItIs(at.target, ".bex-installed-version", step.number, [&] {
                return sys::unlinkAt(at.target, ".bex-installed-version") == 0;
            });
        return true; // done
    }

private:
    // After a look that failed: whether nothing is there (a file or a link on
    // the way, where a folder of another kind was or will be, holds nothing).
    static bool absent() { return errno == ENOENT || errno == ENOTDIR || errno == ELOOP; }

    // Runs `undo` when `path` beneath `root` is the entry of inode `inode`.
    template <typename Function>
    bool unlessItIs(int root, const std::string &path, std::uint64_t inode, Function undo)
    {
        struct stat status;
        if (statBeneath(root, path, &status) != 0)
            return errno == ENOENT;
        return std::uint64_t(status.st_ino) != inode || undo();
    }

    // `from` back to `to`, when `from` is there and `to` is not.
    bool moveBack(int fromRoot, const std::string &from, int toRoot, const std::string &to)
    {
        if (!existsBeneath(fromRoot, from))
            return errno == ENOENT;
        if (existsBeneath(toRoot, to))
            return false;
        return renameBeneath(fromRoot, from, toRoot, to) == 0;
    }

    bool removeMadeFolder(const std::string &path)
    {
        const Place place = openParentBeneath(at.target, path);
        if (!place.folder.isOpen())
            return absent();
        // An entry of another kind there is not the folder the change made.
        return sys::rmdirAt(place.folder.descriptor(), place.name.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR;
    }

    bool restoreMode(const std::string &path, unsigned mode)
    {
        const Place place = openParentBeneath(at.target, path);
        struct stat status;
        return place.folder.isOpen() && sys::chmodFolderAt(place.folder.descriptor(), place.name.c_str(), mode) == 0
            && sys::statAt(place.folder.descriptor(), place.name.c_str(), &status) == 0
            && (status.st_mode & 07777) == mode;
    }

    bool unplace(const JournalStep &step)
    {
        struct stat now;
        const bool present = statBeneath(at.target, step.path, &now) == 0;
        if (!present && !absent())
            return false;
        const bool placed = present && std::uint64_t(now.st_ino) == step.number;
        if (!placed) {
            if (step.other == 0)
                return true; // never moved; anything there now is not the change's
            if (present && std::uint64_t(now.st_ino) == step.other)
                removeKept(step.path); // only a link to the file still in place
            return present && std::uint64_t(now.st_ino) == step.other;
        }
        if (step.other == 0) {
            const Place place = openParentBeneath(at.target, step.path);
            return place.folder.isOpen() && sys::unlinkAt(place.folder.descriptor(), place.name.c_str()) == 0
                && !existsBeneath(at.target, step.path);
        }
        struct stat kept;
        if (statBeneath(at.stage, keptPath(step.path), &kept) != 0)
            return false;
        return renameBeneath(at.stage, keptPath(step.path), at.target, step.path) == 0
            && statBeneath(at.target, step.path, &now) == 0 && now.st_ino == kept.st_ino;
    }

    bool putBack(const JournalStep &step)
    {
        struct stat now;
        if (statBeneath(at.target, step.path, &now) == 0)
            return std::uint64_t(now.st_ino) == step.number; // never moved
        if (!absent())
            return false;
        return renameBeneath(at.stage, keptPath(step.path), at.target, step.path) == 0
            && statBeneath(at.target, step.path, &now) == 0 && std::uint64_t(now.st_ino) == step.number;
    }

    // Open to its owner until its entries are back; its own mode line, undone
    // later, gives it its mode.
    bool remakeFolder(const std::string &path)
    {
        if (existsBeneath(at.target, path))
            return true;
        const Place place = openParentBeneath(at.target, path);
        return place.folder.isOpen() && sys::mkdirAt(place.folder.descriptor(), place.name.c_str(), 0700) == 0;
    }

public:
    // A folder the change made or changed, opened to its owner for the undo
    // (it may have got a read-only mode already).
    void open(const std::string &path)
    {
        const Place place = openParentBeneath(at.target, path);
        struct stat status;
        if (place.folder.isOpen() && sys::statAt(place.folder.descriptor(), place.name.c_str(), &status) == 0
            && S_ISDIR(status.st_mode) && (status.st_mode & 0700) != 0700)
            sys::chmodFolderAt(place.folder.descriptor(), place.name.c_str(), 0, true);
    }

private:

    void removeKept(const std::string &path)
    {
        const Place place = openParentBeneath(at.stage, keptPath(path));
        if (place.folder.isOpen())
            sys::unlinkAt(place.folder.descriptor(), place.name.c_str());
    }

    const Places &at;
};

} // namespace

std::vector<std::string> undoJournal(const Places &at, const std::vector<JournalStep> &steps)
{
    std::vector<std::string> unrestored;
    Undo undo(at);
    for (const JournalStep &step : steps)
        if (step.op == "mkdir" || step.op == "mode")
            undo.open(step.path);
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        // Each undo is safe to repeat, and a second try gets past a call that
        // failed once (an I/O error that does not last).
        if (undo.step(*step) || undo.step(*step))
            continue;
        const std::string name = step->path.empty() ? std::string(".update-previous") : step->path;
        // A folder that stays because a file in it could not go back is told by that file.
        const bool told = std::any_of(unrestored.begin(), unrestored.end(), [&](const std::string &path) {
            return path.compare(0, name.size() + 1, name + "/") == 0 || path == name;
        });
        if (!told)
            unrestored.push_back(name);
    }
    std::reverse(unrestored.begin(), unrestored.end());
    return unrestored;
}

bool readJournal(int stage, std::vector<JournalStep> *steps, std::string *why)
{
    const int descriptor = sys::openAt(stage, "journal", O_RDONLY | O_NOFOLLOW);
    if (descriptor < 0) {
        *why = withError("cannot read its journal", errno);
        return false;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *why = withError("cannot read its journal", errno);
            sys::closeDescriptor(descriptor);
            return false;
        }
        if (got == 0)
            break;
        text.append(buffer, std::size_t(got));
    }
    sys::closeDescriptor(descriptor);
    if (!parseJournal(text, steps, why)) {
        *why = "its journal is damaged: " + *why;
        return false;
    }
    return true;
}

std::string keepUnrestored(const Places &at)
{
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::string name = ".update-unrestored.";
        for (int i = 0; i < 6; ++i)
            name += letters[random() % (sizeof letters - 1)];
        if (sys::renameNoReplace(at.stage, "kept", at.target, name.c_str()) == 0)
            return name;
        if (errno != EEXIST)
            return std::string();
    }
    return std::string();
}

} // namespace engine
