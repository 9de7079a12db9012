#pragma once

#include "updatelock.h"

#include <QString>

#include <functional>

// bex's side of an update of the build's system install directory
// (BEX_SYSTEM_INSTALL_DIR), which belongs to root: bex-installer, started by
// the system bus, runs the component as root once polkit authorizes this
// user. bex hands over open descriptors, never paths, and waits for the
// answer for as long as an authentication prompt stays open.

// Whether updates of `targetDirectory` go through bex-installer: it is the
// build's system install directory, and this user cannot write to it.
bool updatesThroughInstaller(const QString &targetDirectory);

// What bex-installer answered.
struct InstallerAnswer {
    bool ran = false;           // the component ran as root: exitStatus and lastLine tell how it ended
    int exitStatus = -1;        // as the component ended; above 128: killed by signal exitStatus - 128
    QString lastLine;           // the last line it wrote to its standard error
    bool refusedByCheck = false; // nothing ran: the component or its signature did not pass the root's check
    // Nothing ran, as the authorization ended: "notAuthorized" (a wrong
    // password, a rule), "dismissed" (the prompt was closed), "noAgent" (no
    // prompt could be shown); empty for any other answer.
    QString authorizationRefusal;
    bool alreadyInstalled = false; // nothing ran: the version is installed already
    QString why;                // nothing ran: why, in plain words
};

// Asks bex-installer to unpack the component open at `component`, signed by
// the signature open at `signature`.
InstallerAnswer unpackThroughInstaller(int component, int signature);
// Asks bex-installer to roll back the update this connection made.
InstallerAnswer rollBackThroughInstaller();

// Takes the lock that every user's bex takes for the system install directory
// (systemUpdateLockPath), waiting while another process holds it: `waiting` is
// told who holds it before each `pause` (which may throw, to stop). When the
// lock file is missing, bex-installer is started, which makes it. False when
// the lock cannot be had at all (no installer to make it, a file that is not
// root's): the update goes on without it, as it does without a safe place
// for its own lock.
bool takeSystemUpdateLock(UpdateLock &lock, const std::function<void(const LockHolder &)> &waiting,
                          const std::function<void()> &pause);

// The version that the signature beside `componentPath` was signed for, when
// `installDirectory`'s version record has that version installed already and
// nothing pending (another user's update installed it): nothing is left to
// unpack, nor any reason to wait for korva to close. Empty otherwise. The
// signature's form, key, trusted comment and product are checked; the
// component's bytes are not read.
QString versionInstalledAlready(const QString &componentPath, const QString &installDirectory);
