#include "updatelock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A real directory (not a symbolic link) of this user's, closed to everybody else.
bool isPrivateDirectory(const QString &path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode)
        && status.st_uid == ::geteuid() && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Creates `path` for its owner only when missing; true when it is then private.
bool makePrivateDirectory(const QString &path)
{
    ::mkdir(QFile::encodeName(path).constData(), S_IRWXU);
    return isPrivateDirectory(path);
}

} // namespace

LockPlace userLockPlace(const QString &runtimeRoot, const QString &temporaryRoot, bool create)
{
    const QString user = QString::number(::geteuid());
    const QString runtimeDirectory = runtimeRoot + QLatin1Char('/') + user;
    if (isPrivateDirectory(runtimeDirectory))
        return {runtimeDirectory, true};
    // A shared folder would let anyone create the lock first and hold every
    // later update back: only a folder of this user's own will do.
    const QString privateDirectory = temporaryRoot + QStringLiteral("/bex-") + user;
    return {privateDirectory,
            create ? makePrivateDirectory(privateDirectory) : isPrivateDirectory(privateDirectory)};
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

QString updateLockPath(const QString &targetDirectory, bool create)
{
    const LockPlace place = userLockPlace(QStringLiteral("/run/user"), QStringLiteral("/tmp"), create);
    return place.safe ? place.directory + QLatin1Char('/') + lockFileName(targetDirectory) : QString();
}

namespace {

int openLockFile(const QString &lockPath, int flags)
{
    return ::open(QFile::encodeName(lockPath).constData(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
}

} // namespace

bool isUpdateLockHeld(const QString &lockPath)
{
    const int descriptor = openLockFile(lockPath, O_RDONLY);
    if (descriptor < 0)
        return false;
    // A shared lock is refused only while somebody holds the exclusive one.
    const bool held = ::flock(descriptor, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(descriptor); // lets go of the shared lock, if it was taken
    return held;
}

QString userName(uint uid)
{
    const passwd *user = ::getpwuid(uid);
    return user ? QString::fromLocal8Bit(user->pw_name) : QString::number(uid);
}

QString processUser(qint64 pid)
{
    struct stat owner {};
    if (pid <= 0 || ::stat(QFile::encodeName(QStringLiteral("/proc/%1").arg(pid)).constData(), &owner) != 0)
        return QString();
    return userName(owner.st_uid);
}

LockHolder lockHolder(const QString &lockPath)
{
    LockHolder holder;
    struct stat lock {};
    QFile locks(QStringLiteral("/proc/locks"));
    if (::stat(QFile::encodeName(lockPath).constData(), &lock) != 0 || !locks.open(QIODevice::ReadOnly))
        return holder;
    // "1: FLOCK  ADVISORY  WRITE 4242 00:1f:123456 0 EOF": the file as major:minor:inode.
    const QByteArray inode = ':' + QByteArray::number(quint64(lock.st_ino));
    for (const QByteArray &line : locks.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields.at(1) != "FLOCK" || fields.at(3) != "WRITE" || !fields.at(5).endsWith(inode))
            continue;
        holder.pid = fields.at(4).toLongLong();
        const QString process = QStringLiteral("/proc/") + QString::fromLatin1(fields.at(4));
        QFile name(process + QStringLiteral("/comm"));
        holder.program = name.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(name.readAll().trimmed())
                                                        : QStringLiteral("?");
        holder.user = processUser(holder.pid);
        break;
    }
    return holder;
}

UpdateLock::~UpdateLock()
{
    release();
}

UpdateLock::Result UpdateLock::take(const QString &lockPath)
{
    release();
    return lock(openLockFile(lockPath, O_RDWR | O_CREAT));
}

UpdateLock::Result UpdateLock::takeRootsLock(const QString &lockPath)
{
    release();
    const int descriptor = openLockFile(lockPath, O_RDONLY);
    struct stat file {};
    if (descriptor >= 0
        && (::fstat(descriptor, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != 0
            || (file.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        ::close(descriptor);
        return Result::Failed;
    }
    return lock(descriptor);
}

UpdateLock::Result UpdateLock::lock(int descriptor)
{
    if (descriptor < 0)
        return Result::Failed;
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        ::close(descriptor);
        return busy ? Result::Busy : Result::Failed;
    }
    lockDescriptor = descriptor;
    return Result::Taken;
}

void UpdateLock::release()
{
    if (lockDescriptor >= 0)
        ::close(lockDescriptor);
    lockDescriptor = -1;
}
