#include "updatelock.h"
#include "updatehelper.h"

#include "fileutils.h"
#include "runsettings.h"
#include "trace/trace.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>

#include <unistd.h>

LockPlace userLockPlace(const QString &runtimeRoot, const QString &temporaryRoot)
{
    const QString user = QString::number(::geteuid());
    const QString runtimeDirectory = runtimeRoot + QLatin1Char('/') + user;
    if (isPrivateDirectory(runtimeDirectory))
        return {runtimeDirectory, true};
    // A shared folder would let anyone create the lock first and hold every
    // later update back: only a folder of this user's own will do.
    const QString privateDirectory = temporaryRoot + QStringLiteral("/bex-") + user;
    return {privateDirectory, makePrivateDirectory(privateDirectory)};
}

// The lock lives outside the target directory, which the component may replace,
// and is named after the directory's canonical path.
QString lockFileName(const QString &targetDirectory)
{
    const QFileInfo target(targetDirectory);
    QString identity = target.canonicalFilePath();
    if (identity.isEmpty())
        identity = QDir(targetDirectory).absolutePath();
    const QByteArray digest =
        QCryptographicHash::hash(QFile::encodeName(identity), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("bex-") + QString::fromLatin1(digest) + QStringLiteral(".lock");
}

namespace {

// Without a safe place for the lock, updating unguarded beats not updating at all.
bool updateUnguarded(const QString &lockPath)
{
    QLX_DBG_TRACE(QStringLiteral("Unable to create the update lock [%1]").arg(lockPath));
    return true;
}

} // namespace

bool UpdateHelper::takeUpdateLock()
{
    const QString targetDirectory = runSettings.targetInstallDirectory;
    const LockPlace place = userLockPlace();
    if (!place.safe)
        return updateUnguarded(place.directory);
    const QString lockPath = place.directory + QLatin1Char('/') + lockFileName(targetDirectory);
    updateLock = std::make_unique<QLockFile>(lockPath);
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
    updateLock.reset();
    return updateUnguarded(lockPath);
}
