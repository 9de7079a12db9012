#include "stagedcomponent.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError(int error = errno)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Why the caller's descriptor is not a file whose bytes can be taken; empty
// when it is. A pipe, a socket, a FIFO or a device could be read for ever or
// change under the reader; only a regular file has a size to check first.
QString unfitFile(int caller, off_t largest, const char *what)
{
    struct stat status {};
    if (::fstat(caller, &status) != 0)
        return QStringLiteral("the %1 handed over cannot be examined: %2").arg(QLatin1String(what), systemError());
    if (!S_ISREG(status.st_mode))
        return QStringLiteral("the %1 handed over is not a regular file").arg(QLatin1String(what));
    if (status.st_size > largest)
        return QStringLiteral("the %1 handed over is larger than %2 bytes").arg(QLatin1String(what)).arg(qint64(largest));
    return QString();
}

// The staging folder, made root's alone when missing; refused when it is
// anything else: another owner, other permissions, a link. One that a crash
// left behind is root's alone, and taken.
int openStagingFolder(int installDirectory, QString *refusal)
{
    if (::mkdirat(installDirectory, stagingFolderName, S_IRWXU) != 0 && errno != EEXIST) {
        *refusal = QStringLiteral("the staging folder %1 cannot be made: %2")
                       .arg(QLatin1String(stagingFolderName), systemError());
        return -1;
    }
    const int folder =
        ::openat(installDirectory, stagingFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (folder < 0 || ::fstat(folder, &status) != 0 || status.st_uid != 0
        || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        *refusal = QStringLiteral("the staging folder %1 is not a folder of root's alone")
                       .arg(QLatin1String(stagingFolderName));
        if (folder >= 0)
            ::close(folder);
        return -1;
    }
    return folder;
}

// Copies at most `largest` + 1 bytes of `from`, from its start; the number of
// bytes copied, or -1 (errno set; ECANCELED once `stop` is set). pread leaves
// the caller's file offset alone.
off_t copyBytes(int from, int to, off_t largest, const std::atomic<bool> *stop)
{
    std::vector<char> buffer(1 << 20);
    off_t offset = 0;
    while (offset <= largest) {
        if (stop && stop->load()) {
            errno = ECANCELED;
            return -1;
        }
        const ssize_t size = ::pread(from, buffer.data(), buffer.size(), offset);
        if (size < 0 && errno == EINTR)
            continue;
        if (size <= 0)
            return size < 0 ? -1 : offset;
        for (ssize_t written = 0; written < size;) {
            const ssize_t now = ::write(to, buffer.data() + written, size_t(size - written));
            if (now < 0 && errno == EINTR)
                continue;
            if (now <= 0)
                return -1;
            written += now;
        }
        offset += size;
    }
    return offset;
}

} // namespace

QString unfitComponent(int caller)
{
    return unfitFile(caller, largestComponent, "component");
}

StagedComponent::StagedComponent(int installDirectory, int caller, const std::atomic<bool> *stop)
{
    reason = unfitComponent(caller);
    if (reason.isEmpty())
        stage(installDirectory, caller, stop);
}

void StagedComponent::stage(int installDirectory, int caller, const std::atomic<bool> *stop)
{
    const int folder = openStagingFolder(installDirectory, &reason);
    if (folder < 0)
        return;
    const int writable = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRWXU);
    const int openError = errno;
    ::close(folder);
    // The unnamed file needs no folder once it is open: the install directory
    // is left as it was, whatever comes of the request.
    ::unlinkat(installDirectory, stagingFolderName, AT_REMOVEDIR);
    if (writable < 0) {
        reason = QStringLiteral("no unnamed file can be made in the staging folder: %1").arg(systemError(openError));
        return;
    }
    const off_t copied = copyBytes(caller, writable, largestComponent, stop);
    const int copyError = errno;
    if (copied < 0 || copied > largestComponent || ::fsync(writable) != 0) {
        reason = copied < 0 && copyError == ECANCELED ? QStringLiteral("the caller left during the copy")
            : copied > largestComponent
            ? QStringLiteral("the component handed over grew beyond %1 bytes").arg(qint64(largestComponent))
            : QStringLiteral("the component could not be copied: %1").arg(systemError(copied < 0 ? copyError : errno));
        ::close(writable);
        return;
    }
    // The same file, read-only: a file open for writing cannot be run (ETXTBSY).
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(writable);
    copy = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (copy < 0)
        reason = QStringLiteral("the copy cannot be opened again: %1").arg(systemError());
    ::close(writable);
}

StagedComponent::~StagedComponent()
{
    if (copy >= 0)
        ::close(copy);
}

QByteArray StagedComponent::runPath() const
{
    return "/proc/self/fd/" + QByteArray::number(copy);
}

QByteArray readHandedSignature(int caller, QString *refusal)
{
    *refusal = unfitFile(caller, largestSignature, "signature");
    if (!refusal->isEmpty())
        return QByteArray();
    QByteArray content(int(largestSignature), Qt::Uninitialized);
    ssize_t size;
    while ((size = ::pread(caller, content.data(), size_t(content.size()), 0)) < 0 && errno == EINTR) {
    }
    if (size < 0) {
        *refusal = QStringLiteral("the signature handed over cannot be read: %1").arg(systemError());
        return QByteArray();
    }
    content.resize(int(size));
    return content;
}
