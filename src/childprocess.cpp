#include "childprocess.h"

#include <QCoreApplication>

#include "descriptors.h"
#include "standardstreams.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <time.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

void prepareChildProcess(ChildProcess &process)
{
    process.setStandardInputFile(QProcess::nullDevice());
    // Runs in the child between fork and exec: only async-signal-safe calls.
    process.setChildProcessModifier([] {
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL);
        markDescriptorsCloseOnExec();
    });
}

void ignoreBrokenPipesAndHangups()
{
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
}

namespace {

constexpr qint64 relayBufferSize = 64 * 1024;
constexpr int relayPipeSize = 1024 * 1024;
constexpr long relayPauseNs = 1000000;

void drain(QProcess &process, QProcess::ProcessChannel channel, OutputRelay &relay, LastLine *tail)
{
    process.setReadChannel(channel);
    char buffer[relayBufferSize];
    qint64 size;
    qint64 drained = 0;
    while ((size = process.read(buffer, relayBufferSize)) > 0) {
        relay.pass(buffer, size);
        if (tail)
            tail->add(buffer, size);
        drained += size;
    }
    // A child that prints fast would otherwise wake bex for every few kilobytes;
    // a short pause lets its output gather in the pipe and costs it nothing
    // while the pipe has room.
    if (drained < relayPipeSize / 2) {
        const timespec pause{0, relayPauseNs};
        ::nanosleep(&pause, nullptr);
    }
}

constexpr qint64 lastLineLength = 300;

} // namespace

void LastLine::add(const char *bytes, qint64 size)
{
    const char *const end = bytes + size;
    for (const char *start = bytes; start < end;) {
        const auto *newline = static_cast<const char *>(std::memchr(start, '\n', size_t(end - start)));
        const char *lineEnd = newline ? newline : end;
        current.append(start, int(std::min<qint64>(lineEnd - start, lastLineLength - current.size())));
        if (!newline)
            break;
        if (!current.trimmed().isEmpty())
            last = current;
        current.clear();
        start = newline + 1;
    }
}

QString LastLine::text() const
{
    return QString::fromUtf8(current.trimmed().isEmpty() ? last : current).trimmed();
}

void relayOutputOf(ChildProcess &process, LastLine *errorTail)
{
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // Larger pipes let bex read a talkative child's output in fewer, larger
    // pieces; where the system refuses, the usual size does too.
    process.setChildProcessModifier([prepare = process.childProcessModifier()] {
        if (prepare)
            prepare();
        ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, relayPipeSize);
        ::fcntl(STDERR_FILENO, F_SETPIPE_SZ, relayPipeSize);
    });
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                     [&process] { drain(process, QProcess::StandardOutput, standardOutputRelay(), nullptr); });
    QObject::connect(&process, &QProcess::readyReadStandardError, &process, [&process, errorTail] {
        drain(process, QProcess::StandardError, standardErrorRelay(), errorTail);
    });
}

void runInOwnSession(ChildProcess &process)
{
    process.setChildProcessModifier([prepare = process.childProcessModifier()] {
        if (prepare)
            prepare();
        ::setsid();
    });
}

void handDescriptorTo(ChildProcess &process, int descriptor)
{
    if (descriptor < 0)
        return;
    process.setChildProcessModifier([prepare = process.childProcessModifier(), descriptor] {
        if (prepare)
            prepare();
        ::fcntl(descriptor, F_SETFD, 0);
    });
}

void forwardLiveOutputsTo(QProcess &process)
{
    const bool outputLive = standardOutputRelay().alive() && hasReader(STDOUT_FILENO);
    const bool errorLive = standardErrorRelay().alive() && hasReader(STDERR_FILENO);
    // A forwarded channel is inherited whatever else is set for it, so only the
    // live ones are forwarded.
    if (outputLive && errorLive)
        process.setProcessChannelMode(QProcess::ForwardedChannels);
    else if (outputLive)
        process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    else if (errorLive)
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (!outputLive)
        process.setStandardOutputFile(QProcess::nullDevice());
    if (!errorLive)
        process.setStandardErrorFile(QProcess::nullDevice());
}

void waitUntilFinished(QProcess &process)
{
    while (process.state() != QProcess::NotRunning) {
        if (!process.waitForFinished(1000))
            QCoreApplication::processEvents();
    }
}
