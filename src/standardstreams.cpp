#include "standardstreams.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

void openMissingStandardStreams()
{
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor is this one, as 0 to descriptor-1 are open.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened > 2)
            ::close(opened);
    }
}

namespace {

// What poll() says of writing to `descriptor` now; 0 when it says nothing. A pipe
// without a reader polls as an error, a socket without a peer and a terminal that
// has hung up poll as hung up; files and devices poll as ready.
short writeReadiness(int descriptor)
{
    pollfd output{descriptor, POLLOUT, 0};
    return ::poll(&output, 1, 0) == 1 ? output.revents : 0;
}

bool readerGoneFrom(short readiness)
{
    return (readiness & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

bool isNullDevice(const struct stat &status)
{
    return S_ISCHR(status.st_mode) && status.st_rdev == makedev(1, 3);
}

} // namespace

bool hasReader(int descriptor)
{
    return !readerGoneFrom(writeReadiness(descriptor));
}

OutputRelay::OutputRelay(int descriptor)
    : descriptor(descriptor)
{
    struct stat status {};
    mayBlock = ::fstat(descriptor, &status) != 0
        || !(S_ISREG(status.st_mode) || isNullDevice(status));
}

void OutputRelay::pass(const char *data, qsizetype size)
{
    while (size > 0 && !readerGone) {
        const qsizetype written = writeSome(data, size);
        if (written <= 0)
            return;
        data += written;
        size -= written;
    }
}

// A pipe, socket or terminal that poll() finds writable takes PIPE_BUF bytes
// without blocking; more might block until a reader makes room.
qsizetype OutputRelay::writeSome(const char *data, qsizetype size)
{
    if (mayBlock) {
        const short readiness = writeReadiness(descriptor);
        readerGone = readerGoneFrom(readiness);
        if (readerGone || !(readiness & POLLOUT))
            return 0;
        size = std::min<qsizetype>(size, PIPE_BUF);
    }
    ssize_t written;
    do {
        written = ::write(descriptor, data, size_t(size));
    } while (written < 0 && errno == EINTR);
    if (written < 0 && errno == EPIPE)
        readerGone = true;
    return written;
}

OutputRelay &standardOutputRelay()
{
    static OutputRelay relay(STDOUT_FILENO);
    return relay;
}

OutputRelay &standardErrorRelay()
{
    static OutputRelay relay(STDERR_FILENO);
    return relay;
}

void printToStandardOutput(const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    standardOutputRelay().pass(bytes.constData(), bytes.size());
}

void printToStandardError(const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    standardErrorRelay().pass(bytes.constData(), bytes.size());
}

namespace {

void relayQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    printToStandardError(qFormatLogMessage(type, context, message) + QLatin1Char('\n'));
}

} // namespace

void relayQtMessagesToStandardError()
{
    qInstallMessageHandler(relayQtMessage);
}
