#include "healthwatch.h"

#include "buildsettings.h"
#include "errorfiletail.h"
#include "runsettings.h"
#include "stopsignals.h"
#include "trace/trace.h"
#include "statusfile.h"
#include "updatehelper.h" // applicationName

#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <functional>
#include <initializer_list>

#if BEX_CHECKS_SIGNATURES
#include "signedupdate.h"
#endif

bool unableToRun(const KorvaEnd &end)
{
    if (!end.ended)
        return false;
    if (!end.startError.isEmpty())
        return true;
    if (end.signal != 0) {
        for (int crash : {SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE, SIGSYS, SIGTRAP}) {
            if (end.signal == crash)
                return true;
        }
        return false;
    }
    return end.exitCode == 126 || end.exitCode == 127;
}

QString describeEnd(const KorvaEnd &end)
{
    if (!end.ended)
        return QStringLiteral("still running");
    if (!end.startError.isEmpty())
        return QStringLiteral("not started: %1").arg(end.startError);
    if (end.signal != 0)
        return QStringLiteral("killed by signal %1").arg(end.signal);
    return QStringLiteral("exit code %1").arg(end.exitCode);
}

#if BEX_HEALTH_SECONDS > 0
KorvaWatch::KorvaWatch(WatchedUpdate &update, StatusFile &status, SignedUpdate *signedUpdate,
                       const QString &componentPath, const QString &installDirectory)
    : update(update)
    , status(status)
    , signedUpdate(signedUpdate)
    , componentPath(componentPath)
    , installDirectory(installDirectory)
{
}

ExitStatus KorvaWatch::relaunchAndWatch(const QString &arguments)
{
    qint64 pid = 0; // of the new korva, which an ended process no longer tells
    const KorvaEnd end = startAndWatch(arguments, &pid, [this] {
        status.watching(BEX_HEALTH_SECONDS);
        QLX_DBG_TRACE(QStringLiteral("Watching KORVA for %1 seconds").arg(BEX_HEALTH_SECONDS));
    });
    if (!unableToRun(end)) {
        if (end.ended || stopSignal() == 0)
            QLX_DBG_TRACE(QStringLiteral("KORVA stood the watch [%1]").arg(describeEnd(end)));
        return exitUpdated;
    }
    rollBack(end, pid);
    relaunchRestored(arguments);
    return exitRolledBack;
}

// Starts korva from the install directory and, once `beforeWatch` has told
// where things stand, watches it. A korva that cannot be started at all has
// ended at once: it cannot run.
KorvaEnd KorvaWatch::startAndWatch(const QString &arguments, qint64 *pid, const std::function<void()> &beforeWatch)
{
    ErrorFileTail errors;
    errors.mark();
    try {
        korva = &update.startKorva(arguments);
        *pid = korva->processId();
        status.relaunched(*pid);
        beforeWatch();
        KorvaEnd end = watchKorva();
        if (end.ended)
            end.lastLine = errors.lastLine(); // why it could not run, in its own words
        return end;
    } catch (const QString &) {
        // Traced by startKorva.
        KorvaEnd end;
        end.ended = true;
        end.startError = QStringLiteral("%1/%2 could not be started").arg(installDirectory, applicationName);
        return end;
    }
}

// Waits, without polling, until korva ends, the watch is over or a stop comes:
// korva's end, the timer or the stop signal's pipe wakes the event loop.
KorvaEnd KorvaWatch::watchKorva()
{
    QEventLoop loop;
    QTimer window;
    window.setSingleShot(true);
    QObject::connect(&window, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(korva, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &loop, &QEventLoop::quit);
    std::unique_ptr<QSocketNotifier> stop;
    if (stopSignalNotifier() >= 0) {
        stop = std::make_unique<QSocketNotifier>(stopSignalNotifier(), QSocketNotifier::Read);
        QObject::connect(stop.get(), &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    }
    if (korva->state() != QProcess::NotRunning && stopSignal() == 0) {
        window.start(BEX_HEALTH_SECONDS * 1000);
        loop.exec();
    }
    KorvaEnd end;
    if (korva->state() != QProcess::NotRunning)
        return end;
    end.ended = true;
    if (korva->exitStatus() == QProcess::CrashExit)
        end.signal = korva->exitCode();
    else
        end.exitCode = korva->exitCode();
    return end;
}

// The component puts the old version back. A rollback that fails leaves korva
// closed.
void KorvaWatch::rollBack(const KorvaEnd &end, qint64 pid)
{
    QLX_DBG_TRACE(QStringLiteral("KORVA cannot run [%1]: rolling the update back").arg(describeEnd(end)));
    status.unableToRun(pid, end);
#if BEX_CHECKS_SIGNATURES
    status.rollingBack(signedUpdate->version());
#else
    status.rollingBack(QString());
#endif
    if (!runRollback()) {
        const QString message = QStringLiteral("Unable to roll back the update");
        QLX_DBG_TRACE(message);
        throw message;
    }
#if BEX_CHECKS_SIGNATURES
    signedUpdate->recordRolledBack();
#endif
    update.stopIfAsked();
    rollbackMessage = QStringLiteral("Rolled back: KORVA could not run [%1]").arg(describeEnd(end));
}

// The old korva, put back, is relaunched with the same arguments and watched
// like the new one: the rolled-back outcome is written before the watch (the
// old korva reads it at its start), and stands unless that korva cannot run
// either. Then nothing is rolled back again: no working korva is left, and
// the outcome says so.
void KorvaWatch::relaunchRestored(const QString &arguments)
{
    status.relaunchingAfterRollback();
    qint64 pid = 0;
    const KorvaEnd end = startAndWatch(arguments, &pid, [this] {
        status.finish(exitRolledBack, rollbackMessage);
        QLX_DBG_TRACE(QStringLiteral("Watching the restored KORVA for %1 seconds").arg(BEX_HEALTH_SECONDS));
    });
    if (!unableToRun(end))
        return;
    status.relaunchedUnableToRun(pid, end);
    const QString said = end.lastLine.isEmpty() ? QString() : QStringLiteral("; it said: ") + end.lastLine;
    status.setDetail(QStringLiteral("the version put back cannot run either (%1%2): no working korva is left; "
                                    "reinstall korva")
                         .arg(describeEnd(end), said));
    const QString message = QStringLiteral("Unable to run the restored KORVA [%1]").arg(describeEnd(end));
    QLX_DBG_TRACE(message);
    throw message;
}

// After a failure that changed nothing: the installed korva is watched like a
// new one, with the failure written before the watch. One that cannot run
// either is told, and left: there is nothing to roll back to.
void KorvaWatch::relaunchInstalled(const QString &arguments, const QString &failureMessage, int stopSignal)
{
    qint64 pid = 0;
    const KorvaEnd end = startAndWatch(arguments, &pid, [&] {
        status.finish(exitUpdateFailed, failureMessage, stopSignal);
        QLX_DBG_TRACE(QStringLiteral("Watching the installed KORVA for %1 seconds").arg(BEX_HEALTH_SECONDS));
    });
    if (!unableToRun(end))
        return;
    QLX_DBG_TRACE(QStringLiteral("The installed KORVA cannot run either [%1]: no working KORVA is left")
                      .arg(describeEnd(end)));
    status.relaunchedUnableToRun(pid, end);
}

bool KorvaWatch::runRollback()
{
#if BEX_INSTALLS_AS_ROOT
    if (signedUpdate->runsThroughInstaller())
        return rollBackThroughInstaller();
#endif
    const QString argument = QStringLiteral("--rollback=") + installDirectory;
    LastLine lastWords;
    ChildProcess process;
    update.prepareComponentRun(process, lastWords);
    process.setProgram(componentPath);
#if BEX_CHECKS_SIGNATURES
    signedUpdate->runCheckedBytes(process);
#endif
    process.setArguments({argument});
    process.setWorkingDirectory(installDirectory);
#if BEX_CHECKS_SIGNATURES
    // Its owner could have written other bytes into it since the check.
    if (!signedUpdate->unchanged()) {
        QLX_DBG_TRACE("The component has changed since it was checked: it does not run again");
        status.setDetail(QStringLiteral("the component has changed since it was checked, and was not run "
                                        "again: %1")
                             .arg(componentPath));
        return false;
    }
#endif
    QObject::connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &process,
                     [this, &lastWords](int exitCode, QProcess::ExitStatus exitStatus) {
                         status.rollbackEnded(exitCode, exitStatus == QProcess::CrashExit, lastWords.text());
                     });
    QLX_DBG_TRACE(QStringLiteral("Starting [%1] %2").arg(componentPath, argument));
    process.start();
    if (!process.waitForStarted(childStartTimeLimitMs))
        return false;
    waitUntilFinished(process);
    QLX_DBG_TRACE(QStringLiteral("The rollback ended with exit status [%1] and exit code [%2]")
                      .arg(int(process.exitStatus()))
                      .arg(process.exitCode()));
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

#if BEX_INSTALLS_AS_ROOT
// The installer rolls back what it installed, from its own copy of the
// checked bytes, for this connection alone.
bool KorvaWatch::rollBackThroughInstaller()
{
    QLX_DBG_TRACE(QStringLiteral("Asking bex-installer to roll back [%1] as root").arg(installDirectory));
    const InstallerAnswer answer = signedUpdate->rollBackAsRoot();
    if (!answer.ran) {
        QLX_DBG_TRACE(QStringLiteral("bex-installer did not roll it back [%1]").arg(answer.why));
        status.setDetail(answer.why);
        return false;
    }
    const bool crashed = answer.exitStatus > 128;
    status.rollbackEnded(crashed ? answer.exitStatus - 128 : answer.exitStatus, crashed, answer.lastLine);
    QLX_DBG_TRACE(QStringLiteral("The rollback as root ended with exit code [%1]").arg(answer.exitStatus));
    return answer.exitStatus == 0;
}
#endif
#endif
