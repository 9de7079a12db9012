#pragma once

#include <QProcess>

// How long a child may take to start before bex gives up on it.
inline constexpr int childStartTimeLimitMs = 30000;

// Every child of bex is prepared here: it starts with the default SIGPIPE
// disposition (bex itself ignores SIGPIPE, and an ignored signal would otherwise
// stay ignored across exec), reads its standard input from the null device, and
// inherits no descriptor beyond standard input, output and error.
void prepareChildProcess(QProcess &process);

// Makes bex survive writes to a standard output or error that nobody reads any
// more, as happens once the application that started it has exited.
void ignoreBrokenPipes();
