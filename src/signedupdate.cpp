#include "signedupdate.h"

#include "childprocess.h"
#include "fileutils.h"
#include "trace/trace.h"
#include "updatehelper.h"

#include <QFile>

SignedUpdate::SignedUpdate(const QString &componentPath, const QString &installDirectory, bool (*stopped)())
    : component(componentPath, UpdateKey{QByteArray(updateKey), applicationName}, installDirectory, installDirectory,
                stopped)
    , installDirectory(installDirectory)
{
}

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
    write(before);
}

void SignedUpdate::recordInstalled()
{
    write(withInstalled(readInstalledVersion(installDirectory), component.version()));
}

void SignedUpdate::recordRolledBack()
{
    write(withRolledBack(readInstalledVersion(installDirectory), component.version()));
}

void SignedUpdate::write(const InstalledVersion &record)
{
    const QString path = installedVersionPath(installDirectory);
    if (record.version.isEmpty() && record.pending.isEmpty()) {
        QFile::remove(path);
        return;
    }
    if (!replaceFile(path, installedVersionRecord(record)).isEmpty())
        QLX_DBG_TRACE(QStringLiteral("Unable to record the installed version [%1]").arg(path));
}
