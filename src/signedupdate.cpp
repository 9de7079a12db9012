/*
 * Ties a checked component to the steps of an update: running its bytes, and moving the version
 * record from pending to installed, restored or rolled back. The check belongs to construction, so
 * refusal() is to be read before the component is run. recordPending() comes before the component
 * starts, and the other record calls settle the outcome afterwards. When the update goes through
 * the installer, write() leaves the record alone.
 */
#include "signedupdate.h"

#include "buildsettings.h"
#include "childprocess.h"
#include "fileutils.h"
#include "trace/trace.h"
#include "updatehelper.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

SignedUpdate::SignedUpdate(const QString &componentPath, const QString &installDirectory, bool (*stopped)())
    : component(componentPath, UpdateKey{QByteArray(updateKey), applicationName}, installDirectory, installDirectory,
                stopped)
    , installDirectory(installDirectory)
{
#if BEX_INSTALLS_AS_ROOT
    throughInstaller = updatesThroughInstaller(installDirectory);
#endif
}

#if BEX_INSTALLS_AS_ROOT
InstallerAnswer SignedUpdate::unpackAsRoot() const
{
    // The signature goes over as a descriptor too: the installer reads no path of the user's.
    const int signature = ::open(QFile::encodeName(component.signaturePath()).constData(),
                                 O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    InstallerAnswer answer = unpackThroughInstaller(component.descriptor(), signature);
    if (signature >= 0)
        ::close(signature);
    return answer;
}

InstallerAnswer SignedUpdate::rollBackAsRoot() const
{
    return rollBackThroughInstaller();
}
#endif

void SignedUpdate::runCheckedBytes(ChildProcess &process) const
{
    process.setProgram(component.runPath());
    handDescriptorTo(process, component.descriptor());
}

void SignedUpdate::recordPending()
{
    before = readInstalledVersion(installDirectory);
    write(withPending(before, component.version()));
}

void SignedUpdate::forgetPending()
{
    // Needs recordPending() first: it fills `before`, and an empty `before` would make write()
    // remove the record.
    write(before);
}

void SignedUpdate::recordInstalled()
{
    // Read again rather than taken from `before`, since another run may have recorded a newer
    // version, which withInstalled() keeps.
    write(withInstalled(readInstalledVersion(installDirectory), component.version()));
}

void SignedUpdate::recordRolledBack()
{
    write(withRolledBack(readInstalledVersion(installDirectory), component.version()));
}

void SignedUpdate::write(const InstalledVersion &record)
{
    if (throughInstaller)
        return; // root's record, which the installer keeps
    const QString path = installedVersionPath(installDirectory);
    if (record.version.isEmpty() && record.pending.isEmpty()) {
        QFile::remove(path);
        return;
    }
    // A text from replaceFile() means failure; it is traced and not reported to the caller.
    if (!replaceFile(path, installedVersionRecord(record)).isEmpty())
        QLX_DBG_TRACE(QStringLiteral("Unable to record the installed version [%1]").arg(path));
}
