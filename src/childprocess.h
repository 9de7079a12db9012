#pragma once

#include <QProcess>

#include <functional>

// Every child of bex is a ChildProcess, which runs a function of bex's in the
// child between fork and exec: QProcess itself, or with Qt 5, which lacks
// setChildProcessModifier, a QProcess that does it in setupChildProcess.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
using ChildProcess = QProcess;
#else
class ChildProcess : public QProcess
{
public:
    using QProcess::QProcess;

    void setChildProcessModifier(const std::function<void()> &modifier) { childModifier = modifier; }
    std::function<void()> childProcessModifier() const { return childModifier; }

protected:
    void setupChildProcess() override
    {
        if (childModifier)
            childModifier();
    }

private:
    std::function<void()> childModifier;
};
#endif

// How long a child may take to start before bex gives up on it.
inline constexpr int childStartTimeLimitMs = 30000;

// Every child of bex is prepared here: it starts with the default SIGPIPE and
// SIGHUP dispositions (bex itself ignores both, and an ignored signal would
// otherwise stay ignored across exec), reads its standard input from the null
// device, and inherits no descriptor beyond standard input, output and error.
void prepareChildProcess(ChildProcess &process);

// The last line a child wrote to an output, cut to a few hundred bytes: a
// component's last words on failure, for the status file.
class LastLine
{
public:
    void add(const char *bytes, qint64 size);
    QString text() const;

private:
    QByteArray current;
    QByteArray last;
};

// Passes what `process` prints on to bex's standard output and error as it comes.
// bex keeps the process's pipes drained and holds nothing beyond a read buffer,
// so a process that prints without end runs in constant memory. `errorTail`,
// when given, keeps the last line of its standard error.
void relayOutputOf(ChildProcess &process, LastLine *errorTail = nullptr);

// Starts `process` in a session of its own, without a terminal: a signal to
// bex's process group (Ctrl-C, a kill of the group) or a terminal's hang-up
// does not reach it, and no terminal's job control can stop it.
void runInOwnSession(ChildProcess &process);

// Leaves `descriptor` open in `process`, which shares it with bex on purpose
// (the update lock); every other descriptor stays closed there. Call after
// prepareChildProcess.
void handDescriptorTo(ChildProcess &process, int descriptor);



// Waits until `process` has ended, however long it takes, handling events
// (the signals of other children) every second.
void waitUntilFinished(QProcess &process);

// Gives `process`, which outlives bex, bex's own standard output and error, or the
// null device in place of one that has no reader left.
void forwardLiveOutputsTo(QProcess &process);

// Makes bex survive writes to a standard output or error that nobody reads any
// more, as happens once the application that started it has exited, and the
// hang-up of a terminal it was started from.
void ignoreBrokenPipesAndHangups();

