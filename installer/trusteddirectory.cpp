/*
 * Walks an absolute path down from "/" and keeps one descriptor, that of the folder reached so
 * far. Each name is looked up relative to that descriptor, so a folder already checked is not
 * resolved by path again. The constructor does the whole walk and stops at the first refusal. It
 * leaves either an open descriptor with an empty reason, or -1 with a reason.
 */
#include "trusteddirectory.h"

#include <QList>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Why the folder open at `folder`, reached as `path`, cannot be trusted; empty
// when it can.
QString untrustedFolder(int folder, const QByteArray &path)
{
    struct stat status {};
    if (::fstat(folder, &status) != 0)
        return QStringLiteral("%1 cannot be examined: %2").arg(QString::fromLocal8Bit(path), systemError());
    if (!S_ISDIR(status.st_mode))
        return QStringLiteral("%1 is not a folder").arg(QString::fromLocal8Bit(path));
    if (status.st_uid != 0)
        return QStringLiteral("%1 belongs to user %2, not to root").arg(QString::fromLocal8Bit(path)).arg(status.st_uid);
    // Mode 0755 has neither bit and passes; 0775 keeps the group's write bit and is refused.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("%1 is writable by others than root").arg(QString::fromLocal8Bit(path));
    return QString();
}

} // namespace

TrustedDirectory::TrustedDirectory(const QByteArray &absolutePath)
{
    if (!absolutePath.startsWith('/')) {
        reason = QStringLiteral("the install directory %1 is not an absolute path").arg(QString::fromLocal8Bit(absolutePath));
        return;
    }
    QByteArray reached = "/";
    directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        reason = QStringLiteral("/ cannot be opened: %1").arg(systemError());
        return;
    }
    // "/" is judged like the folders below it; a refusal here ends the loop on its first pass.
    reason = untrustedFolder(directory, reached);
    for (const QByteArray &name : absolutePath.split('/')) {
        if (!reason.isEmpty())
            break;
        // "/opt//bex/" splits into "", "opt", "", "bex" and "", so doubled and trailing slashes
        // are skipped.
        if (name.isEmpty())
            continue;
        reached += (reached.endsWith('/') ? "" : "/") + name;
        if (name == "." || name == "..") {
            reason = QStringLiteral("%1 is not a plain path").arg(QString::fromLocal8Bit(absolutePath));
            break;
        }
        struct stat status {};
        // A failed look is not reported here: the open below fails in its turn and gives the
        // system's error.
        if (::fstatat(directory, name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
            reason = QStringLiteral("%1 is a symbolic link").arg(QString::fromLocal8Bit(reached));
            break;
        }
        // O_NOFOLLOW as well: a folder swapped for a link after the look
        // above fails here.
        const int next = ::openat(directory, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            reason = QStringLiteral("%1 cannot be opened: %2").arg(QString::fromLocal8Bit(reached), systemError());
            break;
        }
        ::close(directory);
        // The parent had to stay open until openat was done with it. When that fails, `directory`
        // still holds the parent, which is closed after the loop.
        directory = next;
        reason = untrustedFolder(directory, reached);
    }
    if (!reason.isEmpty() && directory >= 0) {
        ::close(directory);
        directory = -1;
    }
}

TrustedDirectory::~TrustedDirectory()
{
    if (directory >= 0)
        ::close(directory);
}
