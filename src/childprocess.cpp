#include "childprocess.h"

#include <csignal>

void prepareChildProcess(QProcess &process)
{
    process.setStandardInputFile(QProcess::nullDevice());
    // Runs in the child between fork and exec: only async-signal-safe calls.
    process.setChildProcessModifier([] { ::signal(SIGPIPE, SIG_DFL); });
}

void ignoreBrokenPipes()
{
    ::signal(SIGPIPE, SIG_IGN);
}
