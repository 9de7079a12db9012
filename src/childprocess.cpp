#include "childprocess.h"

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Whatever bex holds open (the trace file, the update lock, pipes of earlier
// children, descriptors it was itself started with) stays out of its children:
// the relaunched korva outlives bex and would keep them open for as long as it runs.
void closeInheritedDescriptorsOnExec()
{
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    rlimit limit{};
    const int highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        ? int(limit.rlim_cur)
        : 65536;
    for (int descriptor = 3; descriptor < highest; ++descriptor)
        ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
}

} // namespace

void prepareChildProcess(QProcess &process)
{
    process.setStandardInputFile(QProcess::nullDevice());
    // Runs in the child between fork and exec: only async-signal-safe calls.
    process.setChildProcessModifier([] {
        ::signal(SIGPIPE, SIG_DFL);
        closeInheritedDescriptorsOnExec();
    });
}

void ignoreBrokenPipes()
{
    ::signal(SIGPIPE, SIG_IGN);
}
