// What keeps a rollback, or a component run by hand, from changing an
// installation that is in use: bex's update lock for the install directory,
// and the programs running from it.
#pragma once

#include <string>
#include <sys/types.h>

namespace engine {

// Takes bex's update lock for the install directory at `realPath`, or finds
// it already held by this process (bex hands it to the component it runs).
// Throws Unchanged while somebody else holds it. Where no safe place for the
// lock exists, goes on unguarded, as bex does.
void takeUpdateLock(const std::string &realPath);

// Throws Unchanged naming the first process, and the user it runs as, whose
// program lies in `realPath`: any but this one, the ones that started it, and
// the bex named by the environment's BEX_UPDATE_PID with what it started
// (bex-installer runs the engine for a bex that is no ancestor of it).
void checkNothingRunsFrom(const std::string &realPath);

// The name of user `uid`, from /etc/passwd (a static program has no NSS); the
// number when it is not there.
std::string userName(uid_t uid);

// The lock file's name for the install directory at `realPath`; the same as
// bex's (src/updatelock.cpp: "bex-<SHA-256 of the path in hex>.lock").
std::string updateLockFileName(const std::string &realPath);

} // namespace engine
