#include "childprocess.h"

#include "standardstreams.h"

#include <algorithm>
#include <climits>
#include <csignal>

#include <fcntl.h>
#include <time.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct LinuxDirent64 {
    ino64_t inode;
    off64_t offset;
    unsigned short length;
    unsigned char type;
    char name[];
};

// A descriptor number from a /proc/self/fd entry; -1 for "." and "..".
int descriptorNumber(const char *name)
{
    int number = 0;
    for (; *name; ++name) {
        if (*name < '0' || *name > '9')
            return -1;
        number = number * 10 + (*name - '0');
    }
    return number;
}

// Whatever bex holds open (the trace file, the update lock, pipes of earlier
// children, descriptors it was itself started with) stays out of its children:
// the relaunched korva outlives bex and would keep them open for as long as it runs.
void closeInheritedDescriptorsOnExec()
{
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // Containers often allow a million descriptors or more: visiting each one
    // would make every start take seconds. Only the open ones are listed here.
    if (markListedDescriptorsCloseOnExec("/proc/self/fd"))
        return;
    markAllDescriptorsCloseOnExec();
}

} // namespace

namespace {

void setCloseOnExec(int descriptor)
{
    ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
}

// Calls `action` for every descriptor above standard error listed in
// `descriptorDirectory`; false when that cannot be read. Async-signal-safe.
bool forEachListedDescriptor(const char *descriptorDirectory, void (*action)(int))
{
    const int directory = ::open(descriptorDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return false;
    alignas(LinuxDirent64) char buffer[4096];
    long size;
    while ((size = ::syscall(SYS_getdents64, directory, buffer, sizeof buffer)) > 0) {
        for (long offset = 0; offset < size;) {
            const auto *entry = reinterpret_cast<const LinuxDirent64 *>(buffer + offset);
            const int descriptor = descriptorNumber(entry->name);
            if (descriptor > 2 && descriptor != directory)
                action(descriptor);
            offset += entry->length;
        }
    }
    ::close(directory);
    return size == 0;
}

rlim_t descriptorLimit()
{
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        ? std::min<rlim_t>(limit.rlim_cur, INT_MAX)
        : 65536;
}

} // namespace

bool markListedDescriptorsCloseOnExec(const char *descriptorDirectory)
{
    return forEachListedDescriptor(descriptorDirectory, setCloseOnExec);
}

void markAllDescriptorsCloseOnExec()
{
    const rlim_t highest = descriptorLimit();
    for (int descriptor = 3; rlim_t(descriptor) < highest; ++descriptor)
        setCloseOnExec(descriptor);
}

void closeInheritedDescriptors()
{
    if (::close_range(3, ~0U, 0) == 0)
        return;
    // Closing changes the listing being read: list again until it shows none.
    static bool closedAny;
    const auto closeListed = [](int descriptor) { closedAny = ::close(descriptor) == 0 || closedAny; };
    bool listed;
    do {
        closedAny = false;
        listed = forEachListedDescriptor("/proc/self/fd", closeListed);
    } while (listed && closedAny);
    if (listed)
        return;
    const rlim_t highest = descriptorLimit();
    for (int descriptor = 3; rlim_t(descriptor) < highest; ++descriptor)
        ::close(descriptor);
}

void prepareChildProcess(ChildProcess &process)
{
    process.setStandardInputFile(QProcess::nullDevice());
    // Runs in the child between fork and exec: only async-signal-safe calls.
    process.setChildProcessModifier([] {
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL);
        closeInheritedDescriptorsOnExec();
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

void drain(QProcess &process, QProcess::ProcessChannel channel, OutputRelay &relay)
{
    process.setReadChannel(channel);
    char buffer[relayBufferSize];
    qint64 size;
    qint64 drained = 0;
    while ((size = process.read(buffer, relayBufferSize)) > 0) {
        relay.pass(buffer, size);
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

} // namespace

void relayOutputOf(ChildProcess &process)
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
                     [&process] { drain(process, QProcess::StandardOutput, standardOutputRelay()); });
    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                     [&process] { drain(process, QProcess::StandardError, standardErrorRelay()); });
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
