// Every file system call the engine makes, each checked: a failure comes back
// as -1 with errno set, never ignored by the callers. A test build
// (BEX_ENGINE_FAULTS) can fail the N-th call, or stop the engine there, as
// told by BEX_ENGINE_FAULT; a release build has no such hook.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace sys {

int openAt(int directory, const char *name, int flags, mode_t mode = 0);
int mkdirAt(int directory, const char *name, mode_t mode);
int renameAt(int fromDirectory, const char *from, int toDirectory, const char *to);
// Fails with EEXIST when `to` exists.
int renameNoReplace(int fromDirectory, const char *from, int toDirectory, const char *to);
int linkAt(int fromDirectory, const char *from, int toDirectory, const char *to);
int symlinkAt(const char *content, int directory, const char *name);
int unlinkAt(int directory, const char *name);
int rmdirAt(int directory, const char *name);
// The mode of the folder `name`, changed through a descriptor of that folder:
// a link, a file or anything else there fails (ENOTDIR, ELOOP) and is left as it
// is. With `addOwnerBits`, `mode` is ignored and the folder opens to its owner
// (its mode with 0700 added, read from the same descriptor).
int chmodFolderAt(int directory, const char *name, mode_t mode, bool addOwnerBits = false);
int statAt(int directory, const char *name, struct stat *status); // the entry itself, links included
int fileStatus(int descriptor, struct stat *status);
// Writes all of `size` bytes, or fails: a short write is a failure (ENOSPC).
int writeAll(int descriptor, const void *data, size_t size);
int syncFile(int descriptor);
int syncFileSystem(int descriptor);
ssize_t readLink(int directory, const char *name, std::string *content);
int accessAt(int directory, const char *name, int mode);
int closeDescriptor(int descriptor);

// A point of the payload's unpacking that the test build can fail or stop at
// (kind "feed": one chunk of the payload about to go to tar).
int checkpoint(const char *kind);
// A point right after a fork, in the child: only rules of the kind "child" act
// there (the test build).
void childCheckpoint();
// The tar the engine runs: the system's; the test build takes BEX_ENGINE_TAR
// instead when it is set.
const char *tarOverride();

// The number of calls made so far (the test build counts them; else 0).
long callCount();
// Sets up the test hook from the environment; a no-op in a release build.
void setUpFaults();
// Writes the call count where BEX_ENGINE_COUNT names (test build only).
void reportCallCount();

} // namespace sys
