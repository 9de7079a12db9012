/*
 * Launches one child process with a hand-built environment and reports how it ended. start()
 * connects its handlers before launching, and the child completes its own setup between fork and
 * exec. Standard error is fed into `lastLine` as it arrives, and that text goes out with the exit
 * status in finished().
 */
#include "enginerun.h"

#include "descriptors.h"

#include <QProcessEnvironment>

#include <csignal>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

EngineRun::EngineRun(QObject *parent)
    : QObject(parent)
{
}

void EngineRun::start(const QByteArray &runPath, int copy, int installDirectory, const QString &argument,
                      qint64 callerPid)
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QLatin1String(fixedPath));
    // PID 0 stands for no known caller and 1 is init: for both the variable is left out.
    if (callerPid > 1)
        environment.insert(QStringLiteral("BEX_UPDATE_PID"), QString::number(callerPid));
    process.setProcessEnvironment(environment);
    process.setProgram(QString::fromLocal8Bit(runPath));
    process.setArguments({argument});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    // Runs in the child between fork and exec: only async-signal-safe calls,
    // and a child that cannot be set up as it must ends before exec.
    process.setChildProcessModifier([copy, installDirectory] {
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL);
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::fchdir(installDirectory) != 0 || ::setsid() < 0)
            ::_exit(127);
        markDescriptorsCloseOnExec();
        // Comes after the marking, which would otherwise close the copy at exec too; `runPath`
        // reaches it through /proc/self/fd.
        if (::fcntl(copy, F_SETFD, 0) != 0)
            ::_exit(127);
    });
    connect(&process, &QProcess::readyReadStandardError, this, [this] {
        const QByteArray bytes = process.readAllStandardError();
        lastLine.add(bytes.constData(), bytes.size());
    });
    connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            [this](int exitCode, QProcess::ExitStatus exitStatus) {
                // Bytes that came after the last read are taken first, or the last line could be
                // lost or cut short.
                const QByteArray rest = process.readAllStandardError();
                lastLine.add(rest.constData(), rest.size());
                // A crash on signal 11 goes out as 139.
                Q_EMIT finished(exitStatus == QProcess::CrashExit ? 128 + exitCode : exitCode, lastLine.text(), true);
            });
    connect(&process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // QProcess sends its own finished() after a crash but not after a failed start, so passing
        // on other errors would report one run twice.
        if (error == QProcess::FailedToStart)
            Q_EMIT finished(127, QStringLiteral("the component could not start"), false);
    });
    process.start();
}
