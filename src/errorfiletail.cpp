#include "errorfiletail.h"

#include "childprocess.h"

#include <QByteArray>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How much of the end of the file is read: the last line is in there.
constexpr qint64 tailBytes = 4096;

// Standard error, opened anew for reading; -1 unless it is a regular file.
int openStandardErrorFile(struct stat *status)
{
    const int file = ::open("/proc/self/fd/2", O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (file >= 0 && ::fstat(file, status) == 0 && S_ISREG(status->st_mode))
        return file;
    if (file >= 0)
        ::close(file);
    return -1;
}

} // namespace

void ErrorFileTail::mark()
{
    struct stat status {};
    const int file = openStandardErrorFile(&status);
    start = file >= 0 ? qint64(status.st_size) : -1;
    if (file >= 0)
        ::close(file);
}

QString ErrorFileTail::lastLine() const
{
    struct stat status {};
    const int file = start < 0 ? -1 : openStandardErrorFile(&status);
    if (file < 0)
        return QString();
    const qint64 from = std::max(start, qint64(status.st_size) - tailBytes);
    QByteArray bytes(int(std::max<qint64>(0, qint64(status.st_size) - from)), '\0');
    const ssize_t got = bytes.isEmpty() ? 0 : ::pread(file, bytes.data(), size_t(bytes.size()), off_t(from));
    ::close(file);
    LastLine tail;
    if (got > 0)
        tail.add(bytes.constData(), got);
    return tail.text();
}
