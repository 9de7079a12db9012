// What the engine checks before its first change to the install directory.
// Each throws Unchanged with the cause in plain words.
#pragma once

#include "beneath.h"
#include "installed.h"
#include "tree.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace engine {

// Whether `path` beneath `target` is there, its status in `status`: false when
// nothing is, or a file or a link is on the way (a folder that an entry of
// another kind replaces holds nothing); Unchanged ("cannot read <path>: ...")
// when it cannot be told, so that no check passes on a call that failed.
bool lookUp(int target, const std::string &targetName, const std::string &path, struct stat *status);
// The same for a pass over many paths, opening the folders on the way once.
bool lookUp(ParentFolders &target, const std::string &targetName, const std::string &path, struct stat *status);

// Room for `bytes` and `entries` more on the file system of `target`:
// "the disk holding <targetName> is full: 12 MiB needed, 3 MiB free".
void checkRoom(int target, const std::string &targetName, std::uint64_t bytes, std::uint64_t entries);

// Every destination of `entries` beneath `target`: a folder of the update where
// the target has a link or a file, a file where it has a folder (unless an
// update installed that entry, as `installed` tells, and it is the vendor's to
// replace), a folder this user cannot write into, a folder on another file
// system than `device` (the staging folder's), a name the engine keeps for itself.
void checkDestinations(int target, const std::string &targetName, const std::vector<Entry> &entries, dev_t device,
                       const Installed &installed);

// Every entry's path still fits the engine's limit once it is kept for a
// rollback (.update-previous/files/<path>): "the update holds a path too long
// to keep for a rollback (4080 bytes): a/b/...".
void checkKeptPathsFit(const std::vector<Entry> &entries);

// Every entry of `paths` that the change would keep for a rollback (one it
// replaces or removes) can be kept as it is: an entry of another user's, which
// this user may not link (protected_hardlinks) and could copy only as its own,
// is refused ("the update cannot keep <path> for a rollback as it is: ..."),
// tried with a link in the staging folder `stage`. Root keeps anything.
void checkKeepable(int target, const std::string &targetName, int stage, const std::vector<std::string> &paths);

// The folders of `paths` (entries to remove) must be writable by this user.
void checkRemovals(int target, const std::string &targetName, const std::vector<std::string> &paths);

} // namespace engine
