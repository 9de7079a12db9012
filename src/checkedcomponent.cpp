#include "checkedcomponent.h"

#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

// Bytes this user may still write on the file system of `folder`.
qint64 freeSpace(const QString &folder)
{
    struct statvfs fileSystem {};
    if (::statvfs(QFile::encodeName(folder).constData(), &fileSystem) != 0)
        return -1;
    return qint64(fileSystem.f_bavail) * qint64(fileSystem.f_frsize);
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
    const QString program = found.isEmpty() ? path : found;
    const QString signaturePath = program + QStringLiteral(".minisig");
    signature = signaturePath;
    open(program);
    if (file < 0)
        return;
    // What can be refused without the component's bytes is refused before a
    // copy of them takes time and room.
    reason = checkSignatureFile(signaturePath, key);
    if (!reason.isEmpty())
        return;
    if (!copyFolder.isEmpty() && !onlyTrustedUsersCanChange(file))
        copyPrivately(copyFolder);
    if (file < 0)
        return;
    const SignatureCheck check = checkSignature(file, signaturePath, key, installDirectory, stopped, &checkedHash);
    reason = check.refusal;
    signedVersion = check.version;
    if (!reason.isEmpty() && !signedVersion.isEmpty())
        versionRefused = ::versionRefusal(signedVersion, installDirectory);
}

void CheckedComponent::open(const QString &path)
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
}

// Into an unnamed file that only this process can reach: O_TMPFILE on the
// install directory's file system, when the component fits there, else memory.
void CheckedComponent::copyPrivately(const QString &folder)
{
    struct stat status {};
    ::fstat(file, &status);
    int copy = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRWXU);
    if (copy >= 0 && freeSpace(folder) < qint64(status.st_size)) {
        ::close(copy);
        ::close(file);
        file = -1;
        reason = QStringLiteral("the component (%1 bytes) must be copied where nobody else can change it, and %2 "
                                "has only %3 bytes free")
                     .arg(qint64(status.st_size))
                     .arg(folder)
                     .arg(freeSpace(folder));
        return;
    }
    if (copy < 0)
        copy = ::memfd_create("bex-component", MFD_CLOEXEC);
    const bool copied = copy >= 0 && copyAll(file, copy);
    const QString failure = systemError();
    ::close(file);
    file = copied ? reopenReadOnly(copy) : -1;
    if (!copied && copy >= 0)
        ::close(copy);
    if (file < 0)
        reason = QStringLiteral("the component could not be copied where nobody else can change it (%1): %2")
                     .arg(folder, failure);
}

CheckedComponent::~CheckedComponent()
{
    if (file >= 0)
        ::close(file);
}

bool CheckedComponent::unchanged() const
{
    return file >= 0 && !checkedHash.isEmpty() && componentHash(file) == checkedHash;
}

QString CheckedComponent::runPath() const
{
    return QStringLiteral("/proc/self/fd/%1").arg(file);
}
