#pragma once

#include <QString>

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
