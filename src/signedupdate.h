#pragma once

#include "checkedcomponent.h"
#include "childprocess.h"
#include "installerclient.h"
#include "signature.h"

#include <QString>

// An update in a build with an update key (BEX_UPDATE_KEY): the component
// checked against the vendor's signature and run from the very bytes that were
// checked, and its version kept in the install directory's version record at
// each step, so that no older version, and no version that was rolled back,
// is installed afterwards. Open for as long as bex runs: a rollback runs the
// same bytes again.
class SignedUpdate
{
public:
    // Checks the component at `componentPath` for `installDirectory`; a copy of
    // it is made there when somebody else could change it. `stopped` can cut a
    // long check short.
    SignedUpdate(const QString &componentPath, const QString &installDirectory, bool (*stopped)());

    // Why the component must not run; empty when it may.
    QString refusal() const { return component.refusal(); }
    VersionRefusal versionRefusal() const { return component.versionRefusal(); }
    QString version() const { return component.version(); }

    // `process` runs the checked bytes.
    void runCheckedBytes(ChildProcess &process) const;
    // Whether the bytes are still those that were checked: their owner could
    // have written others into the file in place since.
    bool unchanged() const { return component.unchanged(); }

    // Whether the component runs as root, through bex-installer: the install
    // directory is the build's system install directory, and this user cannot
    // write to it. The installer keeps the version record then.
    bool runsThroughInstaller() const { return throughInstaller; }
    // bex-installer unpacks the checked bytes, or rolls back what it unpacked.
    InstallerAnswer unpackAsRoot() const;
    InstallerAnswer rollBackAsRoot() const;

    // The version counts as the floor before the component starts: a bex
    // killed while the component goes on must not let an older one in.
    void recordPending();
    // Nothing of the component changed the installation: the record as it was.
    void forgetPending();
    // The newest version installed: an older one is refused from now on.
    void recordInstalled();
    // This version could not run: neither it nor an older one is accepted again.
    void recordRolledBack();

private:
    void write(const InstalledVersion &record);

    CheckedComponent component;
    QString installDirectory;
    InstalledVersion before; // the record before the component started
    bool throughInstaller = false;
};
