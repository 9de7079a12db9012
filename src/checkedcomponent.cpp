#include "checkedcomponent.h"

#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Only this user and root can change the content of such a file; a rename
// over its path never reaches an open descriptor.
bool onlyTrustedUsersCanChange(int file)
{
    struct stat status {};
    return ::fstat(file, &status) == 0 && (status.st_uid == ::geteuid() || status.st_uid == 0)
        && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// An unnamed file that only this process can reach: O_TMPFILE on the install
// directory's file system, else memory.
int unnamedFile(const QString &folder)
{
    const int file = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRWXU);
    return file >= 0 ? file : ::memfd_create("bex-component", MFD_CLOEXEC);
}

bool copyAll(int from, int to)
{
    off_t offset = 0;
    ssize_t copied;
    while ((copied = ::sendfile(to, from, &offset, 1 << 30)) > 0) {
    }
    return copied == 0;
}

// The same file, read-only: a file open for writing cannot be run (ETXTBSY).
int reopenReadOnly(int file)
{
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(file);
    const int readOnly = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    ::close(file);
    return readOnly;
}

} // namespace

CheckedComponent::CheckedComponent(const QString &path, const UpdateKey &key, const QString &installDirectory,
                                   const QString &copyFolder, bool (*stopped)())
{
    const QString found = path.contains(QLatin1Char('/')) ? path : QStandardPaths::findExecutable(path);
    open(found.isEmpty() ? path : found, copyFolder);
    if (file < 0)
        return;
    const SignatureCheck check =
        checkSignature(file, (found.isEmpty() ? path : found) + QStringLiteral(".minisig"), key, installDirectory,
                       stopped);
    reason = check.refusal;
    signedVersion = check.version;
}

void CheckedComponent::open(const QString &path, const QString &copyFolder)
{
    file = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (file < 0 || ::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        reason = file < 0 ? QStringLiteral("the component cannot be opened: %1: %2").arg(path, systemError())
                          : QStringLiteral("the component is not a regular file: %1").arg(path);
        // A device or a FIFO could be read for ever: nothing of it is checked.
        if (file >= 0)
            ::close(file);
        file = -1;
        return;
    }
    if (copyFolder.isEmpty() || onlyTrustedUsersCanChange(file))
        return;
    const int copy = unnamedFile(copyFolder);
    const bool copied = copy >= 0 && copyAll(file, copy);
    ::close(file);
    file = copied ? reopenReadOnly(copy) : -1;
    if (!copied && copy >= 0)
        ::close(copy);
    if (file < 0)
        reason = QStringLiteral("the component cannot be copied where nobody else can change it: %1").arg(systemError());
}

CheckedComponent::~CheckedComponent()
{
    if (file >= 0)
        ::close(file);
}

QString CheckedComponent::runPath() const
{
    return QStringLiteral("/proc/self/fd/%1").arg(file);
}
