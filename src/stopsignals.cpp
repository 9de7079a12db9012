#include "stopsignals.h"

#include <csignal>
#include <initializer_list>

namespace {

volatile sig_atomic_t firstStopSignal = 0;

void noteStopSignal(int signal)
{
    if (firstStopSignal == 0)
        firstStopSignal = signal;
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
