/*
 * Reads and replaces one small record file in a directory given as an open descriptor. Names are
 * resolved against that descriptor, so moving or replacing the directory's path does not redirect
 * them. read() turns what it cannot use into an empty record, while write() hands back the
 * system's error text.
 */
#include "rootversionrecord.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray recordName()
{
    // The record's name as bex itself knows it, without a folder.
    return QFileInfo(installedVersionPath(QString())).fileName().toLocal8Bit();
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// write() may take fewer bytes than it was given, so the loop goes on from where it stopped; a
// signal's interruption is not a failure.
bool writeAll(int file, const QByteArray &bytes)
{
    for (qsizetype written = 0; written < bytes.size();) {
        const ssize_t now = ::write(file, bytes.constData() + written, size_t(bytes.size() - written));
        if (now < 0 && errno == EINTR)
            continue;
        if (now <= 0)
            return false;
        written += now;
    }
    return true;
}

} // namespace

InstalledVersion RootVersionRecord::read() const
{
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the check for a regular file then
    // turns away.
    const int file = ::openat(directory, recordName().constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (file < 0 || ::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (file >= 0)
            ::close(file);
        return InstalledVersion();
    }
    QByteArray content(8192, Qt::Uninitialized);
    const ssize_t size = ::read(file, content.data(), size_t(content.size()));
    ::close(file);
    // A failed read leaves no bytes, and the parser is given empty content.
    content.resize(size < 0 ? 0 : int(size));
    return parseInstalledVersion(content);
}

QString RootVersionRecord::write(const InstalledVersion &record) const
{
    const QByteArray name = recordName();
    const QByteArray temporary = name + ".new";
    // An empty record is kept as no file at all, so a file that is already missing counts as
    // success.
    if (record.version.isEmpty() && record.pending.isEmpty()) {
        if (::unlinkat(directory, name.constData(), 0) != 0 && errno != ENOENT)
            return systemError();
        return QString();
    }
    ::unlinkat(directory, temporary.constData(), 0);
    // O_EXCL insists on a new file; a leftover of an interrupted write was removed just before, or
    // it would block each later one.
    const int file = ::openat(directory, temporary.constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file < 0)
        return systemError();
    const bool written = writeAll(file, installedVersionRecord(record)) && ::fsync(file) == 0;
    // Taken before close() and unlinkat() can overwrite errno; it is used only if the write or
    // sync failed.
    const QString writeError = systemError();
    ::close(file);
    // The new bytes are on disk before the rename puts them under the real name. On failure the
    // old record stays and the temporary file is removed.
    if (!written || ::renameat(directory, temporary.constData(), directory, name.constData()) != 0) {
        const QString failure = written ? systemError() : writeError;
        ::unlinkat(directory, temporary.constData(), 0);
        return failure;
    }
    ::fsync(directory);
    return QString();
}
