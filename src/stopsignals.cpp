#include "stopsignals.h"

#include <cerrno>
#include <csignal>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t firstStopSignal = 0;
// The pipe an event loop waits on; set before any handler can write to it.
volatile sig_atomic_t notifierWriteEnd = -1;
int notifierReadEnd = -1;

void noteStopSignal(int signal)
{
    if (firstStopSignal == 0)
        firstStopSignal = signal;
    const int savedErrno = errno;
    if (notifierWriteEnd >= 0) {
        const ssize_t written = ::write(notifierWriteEnd, "s", 1); // a full pipe has woken it already
        (void)written;
    }
    errno = savedErrno;
}

} // namespace

void catchStopSignals()
{
    struct sigaction action {};
    action.sa_handler = noteStopSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a sleep between two listings ends when a signal comes.
    action.sa_flags = 0;
    for (int signal : {SIGTERM, SIGINT, SIGQUIT})
        ::sigaction(signal, &action, nullptr);
}

int stopSignal()
{
    return firstStopSignal;
}

int stopSignalNotifier()
{
    if (notifierReadEnd >= 0)
        return notifierReadEnd;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    notifierReadEnd = ends[0];
    notifierWriteEnd = ends[1];
    // A stop that came before the pipe was there still wakes the loop.
    if (firstStopSignal != 0) {
        const ssize_t written = ::write(ends[1], "s", 1);
        (void)written;
    }
    return notifierReadEnd;
}
