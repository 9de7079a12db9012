#include "updatehelper.h"

#include "runsettings.h"
#include "trace/trace.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>

namespace {

// The lock lives outside the target directory, which the component may replace,
// and is named after the directory's canonical path so that every spelling of
// one directory ends up at the same lock.
QString lockFilePath(const QString &targetDirectory)
{
    const QFileInfo target(targetDirectory);
    QString identity = target.canonicalFilePath();
    if (identity.isEmpty())
        identity = QDir(targetDirectory).absolutePath();
    const QByteArray digest =
        QCryptographicHash::hash(QFile::encodeName(identity), QCryptographicHash::Sha256).toHex();

    QString lockDirectory = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (lockDirectory.isEmpty() || !QFileInfo(lockDirectory).isDir())
        lockDirectory = QDir::tempPath();
    return lockDirectory + QStringLiteral("/bex-") + QString::fromLatin1(digest) + QStringLiteral(".lock");
}

} // namespace

bool UpdateHelper::takeUpdateLock()
{
    const QString targetDirectory = runSettings.targetInstallDirectory;
    updateLock = std::make_unique<QLockFile>(lockFilePath(targetDirectory));
    // Only a live holder blocks: a lock left by a bex that died is stale whatever
    // its age, and one held through an hour-long wait for korva is not.
    updateLock->setStaleLockTime(0);
    if (updateLock->tryLock(0))
        return true;
    if (updateLock->error() == QLockFile::LockFailedError) {
        QLX_DBG_TRACE(QStringLiteral("Another update is in progress for [%1]")
                          .arg(QDir(targetDirectory).absolutePath()));
        updateLock.reset();
        return false;
    }
    // Without a place for the lock, updating unguarded beats not updating at all.
    QLX_DBG_TRACE(QStringLiteral("Unable to create the update lock [%1]").arg(updateLock->fileName()));
    updateLock.reset();
    return true;
}
