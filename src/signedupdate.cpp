#include "signedupdate.h"

#include "childprocess.h"
#include "fileutils.h"
#include "trace/trace.h"
#include "updatehelper.h"

#include <QDateTime>
#include <QFile>

namespace {

QString utcNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

} // namespace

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
    InstalledVersion pending = before;
    pending.pending = component.version();
    pending.pendingSince = utcNow();
    write(pending);
}

void SignedUpdate::forgetPending()
{
    write(before);
}

// A component that failed leaves its version pending: it may have installed
// part of it.
void SignedUpdate::recordInstalled()
{
    const InstalledVersion installed = readInstalledVersion(installDirectory);
    if (isVersion(installed.version) && compareVersions(component.version(), installed.version) < 0)
        return;
    InstalledVersion record;
    record.version = component.version();
    record.installed = utcNow();
    write(record);
}

void SignedUpdate::recordRolledBack()
{
    InstalledVersion record = readInstalledVersion(installDirectory);
    record.rolledBack = component.version();
    record.rolledBackOn = utcNow();
    write(record);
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
