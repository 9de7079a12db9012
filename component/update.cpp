// --unpack: the payload into the install directory, all or nothing.
#include "checks.h"
#include "commit.h"
#include "engine.h"
#include "failure.h"
#include "installed.h"
#include "openfolders.h"
#include "previous.h"
#include "syscalls.h"
#include "tree.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

namespace {

std::vector<Entry> unpackedEntries(const Stage &stage)
{
    const Folder payload = openFolderBeneath(stage.descriptor(), "payload");
    std::vector<Entry> entries;
    if (!payload.isOpen() || !listTree(payload.descriptor(), &entries))
        throw Unchanged(withError("cannot read the unpacked update in " + stage.name(), errno));
    entries.shrink_to_fit();
    for (const Entry &entry : entries)
        if (entry.special)
            throw Unchanged("the update holds " + entry.path + ", which is neither a file, a folder nor a link");
    return entries;
}

// The staged folders open to this user, so that the moves can take their
// entries out; their own modes are set in the target at the end.
void openStagedFolders(const Stage &stage, const std::vector<Entry> &entries)
{
    // tar gives the staging folder's payload/ the payload folder's own mode.
    if (sys::chmodFolderAt(stage.descriptor(), "payload", 0700) != 0)
        throw Unchanged(withError("cannot open the unpacked update in " + stage.name(), errno));
    for (const Entry &entry : entries) {
        if (!entry.folder || (entry.mode & 0700) == 0700)
            continue;
        const Place place = openParentBeneath(stage.descriptor(), "payload/" + entry.path);
        if (!place.folder.isOpen() || sys::chmodFolderAt(place.folder.descriptor(), place.name.c_str(), entry.mode | 0700) != 0)
            throw Unchanged(withError("cannot open the unpacked folder " + entry.path + " in " + stage.name(), errno));
    }
}


// Everything beneath the vendor's folder `folder`, which a file of the update
// replaces, is the vendor's to remove too (in `removals` or `removeFolders`);
// Unchanged, naming the first entry of the user's, when not.
void checkFolderGoesWhole(int target, const std::string &targetName, const std::string &folder, const Plan &plan,
                          const Installed &installed)
{
    const Folder opened = openFolderBeneath(target, folder);
    std::vector<Entry> inside;
    if (!opened.isOpen() || !listTree(opened.descriptor(), &inside))
        throw Unchanged(withError("cannot read " + joined(targetName, folder), errno));
    const std::set<std::string> going(plan.removals.begin(), plan.removals.end());
    const std::set<std::string> foldersGoing(plan.removeFolders.begin(), plan.removeFolders.end());
    for (const Entry &entry : inside) {
        const std::string path = folder + "/" + entry.path;
        if (!(entry.folder ? foldersGoing.count(path) : going.count(path)))
            throw Unchanged("the update would remove " + joined(targetName, path) + ", " + installed.whyUsers(path)
                            + ", with the folder " + folder + " that it replaces with a file: move it elsewhere, "
                              "then update again");
    }
}

// Whether the entry `path` beneath `target` holds exactly what the update
// brings there (beneath `payload`): the same bytes of a file, the same target
// of a link. Replacing it then loses nothing, whoever wrote it.
bool sameAsTheUpdates(int target, int payload, const std::string &path)
{
    const Place mine = openParentBeneath(target, path);
    const Place theirs = openParentBeneath(payload, path);
    struct stat a, b;
    if (!mine.folder.isOpen() || !theirs.folder.isOpen()
        || sys::statAt(mine.folder.descriptor(), mine.name.c_str(), &a) != 0
        || sys::statAt(theirs.folder.descriptor(), theirs.name.c_str(), &b) != 0
        || (a.st_mode & S_IFMT) != (b.st_mode & S_IFMT) || a.st_size != b.st_size)
        return false;
    if (S_ISLNK(a.st_mode)) {
        std::string x, y;
        return sys::readLink(mine.folder.descriptor(), mine.name.c_str(), &x) >= 0
            && sys::readLink(theirs.folder.descriptor(), theirs.name.c_str(), &y) >= 0 && x == y;
    }
    if (!S_ISREG(a.st_mode))
        return false;
    const int first = sys::openAt(mine.folder.descriptor(), mine.name.c_str(), O_RDONLY | O_NOFOLLOW);
    const int second = first < 0 ? -1 : sys::openAt(theirs.folder.descriptor(), theirs.name.c_str(), O_RDONLY | O_NOFOLLOW);
    bool same = second >= 0;
    std::vector<char> one(1 << 16), other(1 << 16);
    while (same) {
        const ssize_t got = ::read(first, one.data(), one.size());
        if (got <= 0) {
            same = got == 0 && ::read(second, other.data(), 1) == 0;
            break;
        }
        std::size_t filled = 0;
        while (filled < std::size_t(got)) {
            const ssize_t more = ::read(second, other.data() + filled, std::size_t(got) - filled);
            if (more <= 0)
                break;
            filled += std::size_t(more);
        }
        same = filled == std::size_t(got) && std::equal(one.begin(), one.begin() + got, other.begin());
    }
    if (first >= 0)
        sys::closeDescriptor(first);
    if (second >= 0)
        sys::closeDescriptor(second);
    return same;
}

Plan planUpdate(int target, int payload, const std::string &targetName, const std::vector<Entry> &entries,
                const Installed &installed, const std::vector<ManifestEntry> &oldManifest)
{
    Plan plan;
    plan.wholeNewFolders = true; // (the staged payload is the update, whole)
    std::vector<const std::string *> updated; // sorted, for the entries of the version before
    updated.reserve(entries.size());
    std::vector<std::string> foldersBecomingFiles;
    ParentFolders folders(target);
    for (const Entry &entry : entries) {
        updated.push_back(&entry.path);
        struct stat status;
        const bool exists = lookUp(folders, targetName, entry.path, &status);
        if (!entry.folder) {
            // The user's own file, or one the user changed, is never replaced.
            if (exists && S_ISDIR(status.st_mode))
                foldersBecomingFiles.push_back(entry.path); // the vendor's, as checked
            else if (exists && !installed.isVendors(entry.path, status) && !sameAsTheUpdates(target, payload, entry.path))
                throw Unchanged("the update would replace " + joined(targetName, entry.path) + ", "
                                + installed.whyUsers(entry.path) + ": move it elsewhere, then update again");
            plan.places.push_back(entry.path);
        } else if (!exists || !S_ISDIR(status.st_mode)) {
            if (exists)
                plan.removals.push_back(entry.path); // the vendor's file or link, as checked
            plan.makeFolders.push_back({entry.path, entry.mode});
            plan.finalModes.push_back({entry.path, entry.mode});
        } else if ((status.st_mode & 07777) != entry.mode) {
            plan.finalModes.push_back({entry.path, entry.mode});
        }
    }
    // What the version before installed and this one no longer has goes, kept
    // for a rollback; entries nobody installed stay, and so does a file the
    // user changed (it is the user's now).
    const auto byPath = [](const std::string *a, const std::string *b) { return *a < *b; };
    std::sort(updated.begin(), updated.end(), byPath);
    for (const ManifestEntry &old : oldManifest) {
        struct stat status;
        if (std::binary_search(updated.begin(), updated.end(), &old.path, byPath)
            || !lookUp(folders, targetName, old.path, &status))
            continue;
        if (!old.folder && !S_ISDIR(status.st_mode) && installed.isVendors(old.path, status))
            plan.removals.push_back(old.path);
        else if (old.folder && S_ISDIR(status.st_mode))
            plan.removeFolders.push_back(old.path);
    }
    for (const std::string &folder : foldersBecomingFiles) {
        plan.removeFolders.push_back(folder);
        checkFolderGoesWhole(target, targetName, folder, plan, installed);
    }
    std::sort(plan.removeFolders.rbegin(), plan.removeFolders.rend()); // deepest first
    // A read-only folder of this user's (one an earlier version made 555)
    // opens for the moves and keeps its mode, or gets the update's.
    openReadOnlyFolders(target, &plan, std::set<std::string>(plan.removeFolders.begin(), plan.removeFolders.end()));
    return plan;
}

// (It takes what it can from `change` and `previous`, which are done with.)
UpdateRecord recordOf(ChangeSet &change, const Plan &plan, const std::vector<Entry> &entries,
                      PreviousVersion &previous)
{
    UpdateRecord record;
    record.installed.reserve(entries.size());
    for (const Entry &entry : entries)
        record.installed.push_back({entry.path, entry.folder});
    record.hasOldManifest = previous.kind == PreviousVersion::Kind::Kept;
    if (record.hasOldManifest)
        record.oldManifest = std::move(previous.record.installed);
    record.placed = change.takePlaced();
    record.removed = change.removed();
    for (const FolderMode &folder : plan.makeFolders)
        record.madeFolders.push_back(folder.path);
    record.oldModes = change.oldModes();
    record.removedFolders = change.removedFolders();
    const bool replacedAny = std::any_of(record.placed.begin(), record.placed.end(),
                                         [](const Placed &placed) { return placed.kept; });
    if (!record.hasOldManifest && !replacedAny && record.removed.empty())
        record.state = UpdateRecord::State::FirstInstall;
    return record;
}

} // namespace

int unpack(const Target &target, const Component &component)
{
    const int root = target.folder.descriptor();
    checkRoom(root, target.name, component.trailer.unpackedBytes, component.trailer.unpackedEntries);
    Stage stage(target);
    {
        const Folder payload = openFolderBeneath(stage.descriptor(), "payload");
        if (!payload.isOpen())
            throw Unchanged(withError("cannot unpack the update into " + stage.name(), errno));
        unpackPayload(component, payload.descriptor(), stage.name());
    }
    const std::vector<Entry> entries = unpackedEntries(stage);
    struct stat staging;
    if (sys::fileStatus(stage.descriptor(), &staging) != 0)
        throw Unchanged(withError("cannot read " + stage.name(), errno));
    checkKeptPathsFit(entries);
    PreviousVersion previous = readPreviousVersion(root);
    if (previous.kind == PreviousVersion::Kind::Unreadable)
        throw Unchanged("cannot read " + target.name + "/.update-previous: " + previous.why);
    Plan plan;
    {
        const Installed installed(previous);
        checkDestinations(root, target.name, entries, staging.st_dev, installed);
        const std::vector<ManifestEntry> none;
        const Folder payload = openFolderBeneath(stage.descriptor(), "payload");
        if (!payload.isOpen())
            throw Unchanged(withError("cannot read the unpacked update in " + stage.name(), errno));
        plan = planUpdate(root, payload.descriptor(), target.name, entries, installed,
                          previous.kind == PreviousVersion::Kind::Kept ? previous.record.installed : none);
    }
    // (only the plan needed what the last change placed: 100 000 of them are large)
    std::vector<Placed>().swap(previous.record.placed);
    checkRemovals(root, target.name, plan.removals);
    checkKeepable(root, target.name, stage.descriptor(), plan.removals);
    checkKeepable(root, target.name, stage.descriptor(), plan.places);
    openStagedFolders(stage, entries);
    if (stopRequested())
        throw Stopped();

    makeChange(stage, plan, [&](ChangeSet &change) {
        commitChange(change, stage, recordOf(change, plan, entries, previous), true, true,
                     component.trailer.version);
    });
    return 0;
}

} // namespace engine
