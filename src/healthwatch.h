#pragma once

#include <QString>

// How the korva that bex relaunched after an update fared while bex watched it.
struct KorvaEnd {
    bool ended = false;  // it ended within the watch, or could not start
    int exitCode = -1;   // when it exited
    int signal = 0;      // when a signal ended it
    QString startError;  // why it could not start; empty when it started
    QString lastLine;    // the last line it wrote to its standard error, where bex could read it
};

// Whether `end` shows a korva that cannot run on this machine: it could not
// start, exited 126 or 127 (cannot execute; a library or interpreter missing),
// or crashed (SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE, SIGSYS, SIGTRAP).
// Anything else stands: still running, any other exit status, or a signal that
// is not a crash (a user's SIGTERM or SIGKILL).
bool unableToRun(const KorvaEnd &end);

// The end in a few words: "still running", "exit code 127", "killed by signal
// 11", "not started: <why>".
QString describeEnd(const KorvaEnd &end);
