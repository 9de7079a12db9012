// --rollback: the version the last unpack replaced, back in place, all or nothing.
#include "checks.h"
#include "commit.h"
#include "engine.h"
#include "failure.h"
#include "openfolders.h"
#include "previous.h"
#include "syscalls.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

namespace {

const UpdateRecord &keptRecord(const Target &target, const PreviousVersion &previous)
{
    const std::string kept = target.name + "/.update-previous";
    switch (previous.kind) {
    case PreviousVersion::Kind::None:
        throw Unchanged("no previous version is kept in " + target.name);
    case PreviousVersion::Kind::Foreign:
        throw Unchanged("the previous version in " + kept
                        + " was kept by an older make-component, whose records this component does not read");
    case PreviousVersion::Kind::Damaged:
        throw Unchanged("the previous version in " + kept + " cannot be used: " + previous.why);
    case PreviousVersion::Kind::Unreadable:
        throw Unchanged("cannot read " + kept + ": " + previous.why);
    case PreviousVersion::Kind::Kept:
        break;
    }
    if (previous.record.state == UpdateRecord::State::FirstInstall)
        throw Unchanged("the last update of " + target.name
                        + " was its first install: there is no previous version to go back to");
    if (previous.record.state == UpdateRecord::State::RolledBack)
        throw Unchanged("no previous version is kept in " + target.name);
    return previous.record;
}

void checkUnchangedSinceUpdate(const Target &target, const UpdateRecord &record)
{
    ParentFolders folders(target.folder.descriptor());
    for (const Placed &placed : record.placed) {
        std::string name;
        const int folder = folders.open(placed.path, &name);
        struct stat status;
        if (folder < 0 || sys::statAt(folder, name.c_str(), &status) != 0
            || S_ISDIR(status.st_mode) || !looksUnchanged(placed.identity, status))
            throw Unchanged("the installation was changed after the last update (" + placed.path
                            + " is not the file it installed), so the previous version no longer fits it");
    }
}

// What the update removed comes back only where nothing was made since: an
// entry of the user's there (a file made with the same name) is never replaced.
void checkNothingMadeSinceUpdate(const Target &target, const UpdateRecord &record)
{
    // What the update made, which the rollback may replace (sorted, for the
    // entries that come back; no copy of 100 000 paths).
    std::vector<const std::string *> updatesOwn;
    for (const Placed &placed : record.placed)
        updatesOwn.push_back(&placed.path);
    for (const std::string &folder : record.madeFolders)
        updatesOwn.push_back(&folder);
    const auto byPath = [](const std::string *a, const std::string *b) { return *a < *b; };
    std::sort(updatesOwn.begin(), updatesOwn.end(), byPath);
    std::vector<std::string> comingBack = record.removed;
    for (const FolderMode &folder : record.removedFolders)
        comingBack.push_back(folder.path);
    ParentFolders folders(target.folder.descriptor());
    for (const std::string &path : comingBack) {
        struct stat status;
        if (std::binary_search(updatesOwn.begin(), updatesOwn.end(), &path, byPath)
            || !lookUp(folders, target.name, path, &status))
            continue; // (a missing folder on the way: nothing is there)
        const bool isFolder = std::any_of(record.removedFolders.begin(), record.removedFolders.end(),
                                          [&](const FolderMode &folder) { return folder.path == path; });
        if (isFolder && S_ISDIR(status.st_mode))
            continue; // a folder made again by that name takes the old entries as it is
        throw Unchanged("the rollback would replace " + joined(target.name, path)
                        + ", which was made after the last update removed it: move it elsewhere, then roll back again");
    }
}

// The kept entries, as hard links in the staging folder: the kept version stays
// whole until the rollback has succeeded.
void stageKeptEntries(const Target &target, const Stage &stage, const std::vector<std::string> &paths)
{
    ParentFolders keptIn(target.folder.descriptor()), stagedIn(stage.descriptor(), true);
    for (const std::string &path : paths) {
        std::string name, stagedName;
        const int kept = keptIn.open(".update-previous/files/" + path, &name);
        const int staged = kept < 0 ? -1 : stagedIn.open("payload/" + path, &stagedName);
        if (kept < 0 || staged < 0 || sys::linkAt(kept, name.c_str(), staged, stagedName.c_str()) != 0)
            throw Unchanged(withError("cannot stage the previous version's " + path + " in " + stage.name(), errno));
    }
}

// What stays known afterwards: the entries of the version put back, each
// file with its identity now. A file of that version that the update left
// where it was (the user had changed it) is the user's: no longer listed.
UpdateRecord rolledBackRecord(const UpdateRecord &record, ChangeSet &change)
{
    UpdateRecord after;
    after.state = UpdateRecord::State::RolledBack;
    after.placed = change.takePlaced();
    std::vector<const std::string *> putBack; // sorted
    for (Placed &placed : after.placed) {
        placed.kept = false;
        putBack.push_back(&placed.path);
    }
    const auto byPath = [](const std::string *a, const std::string *b) { return *a < *b; };
    std::sort(putBack.begin(), putBack.end(), byPath);
    for (const ManifestEntry &entry : record.oldManifest)
        if (entry.folder || std::binary_search(putBack.begin(), putBack.end(), &entry.path, byPath))
            after.installed.push_back(entry);
    return after;
}

Plan planRollback(int root, const UpdateRecord &record)
{
    Plan plan;
    plan.rollback = true;
    ParentFolders folders(root);
    for (const FolderMode &folder : record.removedFolders) {
        std::string name;
        const int parent = folders.open(folder.path, &name);
        struct stat status;
        if (parent >= 0 && sys::statAt(parent, name.c_str(), &status) == 0
            && S_ISDIR(status.st_mode))
            continue; // made again since, by the user: kept as it is
        plan.makeFolders.push_back(folder);
    }
    std::sort(plan.makeFolders.begin(), plan.makeFolders.end(),
              [](const FolderMode &a, const FolderMode &b) { return a.path < b.path; });
    for (const Placed &placed : record.placed)
        (placed.kept ? plan.places : plan.removals).push_back(placed.path);
    plan.places.insert(plan.places.end(), record.removed.begin(), record.removed.end());
    std::sort(plan.places.begin(), plan.places.end());
    plan.removeFolders = record.madeFolders;
    std::sort(plan.removeFolders.rbegin(), plan.removeFolders.rend());
    plan.finalModes = record.oldModes;
    plan.finalModes.insert(plan.finalModes.end(), plan.makeFolders.begin(), plan.makeFolders.end());
    // A folder the update left read-only (555) opens for the moves, and gets
    // its mode back at the end.
    openReadOnlyFolders(root, &plan, std::set<std::string>(record.madeFolders.begin(), record.madeFolders.end()));
    return plan;
}

} // namespace

int rollBack(const Target &target)
{
    PreviousVersion previous = readPreviousVersion(target.folder.descriptor());
    const UpdateRecord &record = keptRecord(target, previous);
    checkUnchangedSinceUpdate(target, record);
    checkNothingMadeSinceUpdate(target, record);
    const Plan plan = planRollback(target.folder.descriptor(), record);
    // (only the checks and the plan needed what the update installed and
    // placed: 100 000 of them are large)
    std::vector<Placed>().swap(previous.record.placed);
    std::vector<ManifestEntry>().swap(previous.record.installed);
    Stage stage(target);
    stageKeptEntries(target, stage, plan.places); // (what the rollback puts back)
    if (stopRequested())
        throw Stopped();

    makeChange(stage, plan, [&](ChangeSet &change) {
        commitChange(change, stage, rolledBackRecord(record, change), record.hasOldManifest, false, std::string());
    });
    return 0;
}

} // namespace engine
