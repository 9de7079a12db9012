/*
 * Looks for reasons to refuse an update while the install directory is still untouched, and turns
 * each one into an Unchanged whose text names the path or the shortage. Existing entries are
 * looked up through lookUp, which separates "nothing there" from "cannot tell"; the kind, owner
 * and device checks work on the status it fills. Questions about writing go to the nearest folder
 * that exists, since missing ones would be made beneath it. The link probe is the one check that
 * writes, and it does so in the staging folder.
 */
#include "checks.h"

#include "beneath.h"
#include "failure.h"
#include "guards.h"
#include "openfolders.h"
#include "record.h"
#include "syscalls.h"

#include <cerrno>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace engine {

namespace {

// Rounds up, so a single byte shows as 1 MiB and only zero shows as 0 MiB.
std::string mebibytes(std::uint64_t bytes)
{
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB";
}


[[noreturn]] void conflict(const std::string &what, const std::string &targetName, const std::string &path)
{
    throw Unchanged("the install directory holds " + what + ": " + joined(targetName, path));
}

// The nearest folder of `path` that exists, "" for the target itself.
std::string nearestExistingFolder(int target, const std::string &targetName, std::string path)
{
    // Starts at the parent, so the entry itself is never tested: for a/b/c with only a present,
    // a/b is tried and missed, then a is returned.
    for (path = parentOf(path); !path.empty(); path = parentOf(path)) {
        struct stat status;
        // (a file there is one that an entry of another kind replaces)
        if (lookUp(target, targetName, path, &status) && S_ISDIR(status.st_mode))
            return path;
    }
    return path;
}

void checkWritable(int target, const std::string &targetName, const std::string &path)
{
    const std::string folder = nearestExistingFolder(target, targetName, path);
    // A read-only folder of this user's own is opened by the change itself.
    if (!writableHere(target, folder) && !ownFolder(target, folder))
        conflict("a folder this user cannot write into", targetName, folder);
}

} // namespace

// Opens the folders on the way anew for each call; loops should hold one ParentFolders and use the
// other overload.
bool lookUp(int target, const std::string &targetName, const std::string &path, struct stat *status)
{
    ParentFolders folders(target);
    return lookUp(folders, targetName, path, status);
}

bool lookUp(ParentFolders &target, const std::string &targetName, const std::string &path, struct stat *status)
{
    std::string name;
    const int parent = target.open(path, &name);
    if (parent >= 0 && sys::statAt(parent, name.c_str(), status) == 0)
        return true;
    // ENOTDIR and ELOOP mean a file or a link stands where a folder of the path should be, so
    // nothing can exist beneath it. Other errors, such as EACCES, must throw: returning false
    // would let a caller take an unreadable entry for a missing one.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
        return false;
    throw Unchanged(withError("cannot read " + joined(targetName, path), errno));
}

void checkRoom(int target, const std::string &targetName, std::uint64_t bytes, std::uint64_t entries)
{
    struct statvfs room;
    if (::fstatvfs(target, &room) != 0)
        throw Unchanged(withError("cannot tell how much room " + targetName + " has", errno));
    // The journal, the records and the folders the keeping makes.
    const std::uint64_t needed = bytes + (1 << 20) + entries * 512;
    // Root may also use the blocks a file system reserves, which f_bavail leaves out. Both counts
    // are in units of f_frsize, not f_bsize.
    const std::uint64_t blocks = ::geteuid() == 0 ? room.f_bfree : room.f_bavail;
    const std::uint64_t free = std::uint64_t(blocks) * room.f_frsize;
    if (free < needed)
        throw Unchanged("the disk holding " + targetName + " is full: " + mebibytes(needed) + " needed, "
                        + mebibytes(free) + " free");
    // 2000 entries ask for 4016 free inodes. Some file systems have no fixed number of inodes and
    // report f_files as 0; the test is skipped there, or they would look full.
    const std::uint64_t neededFiles = entries * 2 + 16;
    if (room.f_files != 0 && room.f_favail < neededFiles)
        throw Unchanged("the disk holding " + targetName + " has no room for more files: "
                        + std::to_string(neededFiles) + " needed, " + std::to_string(room.f_favail) + " free");
}

void checkDestinations(int target, const std::string &targetName, const std::vector<Entry> &entries, dev_t device,
                       const Installed &installed)
{
    std::set<std::string> writableParents; // (checked once for all their entries)
    ParentFolders folders(target);
    for (const Entry &entry : entries) {
        if (isReservedName(entry.path))
            throw Unchanged("the update holds " + entry.path
                            + ", a name the install directory keeps for the update's own records");
        struct stat status;
        const bool exists = lookUp(folders, targetName, entry.path, &status);
        // A file, a link or a folder that an update installed, and the user
        // left as it was, changes its kind with the version.
        const bool vendors = exists && installed.known()
            && (S_ISDIR(status.st_mode) ? installed.isVendorsFolder(entry.path) : installed.isVendors(entry.path, status));
        if (entry.folder && exists && S_ISLNK(status.st_mode) && !vendors)
            conflict("a symbolic link where the update has a folder", targetName, entry.path);
        if (entry.folder && exists && !S_ISDIR(status.st_mode) && !vendors)
            conflict("a file where the update has a folder", targetName, entry.path);
        if (!entry.folder && exists && S_ISDIR(status.st_mode) && !vendors)
            conflict("a folder where the update has a file", targetName, entry.path);
        // A rename cannot cross file systems (EXDEV), so a mount point inside the install
        // directory is refused here rather than met halfway through the moves. An entry that
        // installed.isVendorsFolder accepts is not exempt from this.
        if (entry.folder && exists && S_ISDIR(status.st_mode) && status.st_dev != device)
            throw Unchanged("the folder " + joined(targetName, entry.path)
                            + " is on another file system than the rest of " + targetName
                            + ", so the update cannot replace its files in one step each");
        // insert().second is true only for the first entry of a parent: a/x and a/y lead to one
        // check of a.
        if (writableParents.insert(parentOf(entry.path)).second)
            checkWritable(target, targetName, entry.path);
    }
}

void checkKeptPathsFit(const std::vector<Entry> &entries)
{
    // The prefix adds 23 bytes, so a path that is within the limit by itself can still be refused.
    const std::string keptIn = ".update-previous/files/";
    for (const Entry &entry : entries)
        if (!isRelativePathBeneath(keptIn + entry.path))
            throw Unchanged("the update holds a path too long to keep for a rollback ("
                            + std::to_string(entry.path.size()) + " bytes): " + entry.path.substr(0, 200) + "...");
}

void checkKeepable(int target, const std::string &targetName, int stage, const std::vector<std::string> &paths)
{
    if (::geteuid() == 0)
        return;
    ParentFolders folders(target);
    for (const std::string &path : paths) {
        struct stat status;
        // Missing entries leave nothing to keep, folders are not linked, and this user's own files
        // need no probe.
        if (!lookUp(folders, targetName, path, &status) || S_ISDIR(status.st_mode) || status.st_uid == ::geteuid())
            continue;
        const Place place = openParentBeneath(target, path);
        if (!place.folder.isOpen())
            throw Unchanged(withError("cannot read " + joined(targetName, path), errno));
        // Making the link is the test itself, as the kernel's answer depends on settings and
        // permissions that the status alone does not show.
        if (sys::linkAt(place.folder.descriptor(), place.name.c_str(), stage, "probe") == 0) {
            // The name is used again for the next path, so a probe left behind would make that
            // link fail with EEXIST and refuse an entry that can be kept.
            if (sys::unlinkAt(stage, "probe") != 0)
                throw Unchanged(withError("cannot remove a link of its own in the staging folder", errno));
            continue;
        }
        const std::string owner = userName(status.st_uid);
        throw Unchanged("the update cannot keep " + joined(targetName, path) + " for a rollback as it is: it belongs to "
                        + owner + ", and this user may neither link it nor copy it with its owner; update as "
                        + (status.st_uid == 0 ? std::string("root") : owner + " or as root"));
    }
}

// Removing an entry changes its folder, not the entry, so the folder's permissions are what count.
void checkRemovals(int target, const std::string &targetName, const std::vector<std::string> &paths)
{
    for (const std::string &path : paths)
        checkWritable(target, targetName, path);
}

} // namespace engine
