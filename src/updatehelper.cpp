#include "updatehelper.h"

#include "recovery.h"
#include "runsettings.h"
#include "stopsignals.h"
#include "trace/trace.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QTimer>

#include <exception>
#if BEX_CHECKS_SIGNATURES
#include "signedupdate.h" // the signed update's end, with the helper's
#endif
#if BEX_INSTALLS_AS_ROOT
#include "installerclient.h"
#endif

#include <time.h>

UpdateHelper::UpdateHelper(QObject *parent)
    : QObject(parent)
{
    connect(this, &UpdateHelper::readProcessListComplete, this,
            &UpdateHelper::readProcessListFinished);
    QTimer::singleShot(0, this, &UpdateHelper::Start);
}

// Whatever fails, bex ends through the exit line; the run that holds the lock
// also leaves its outcome in the status file.
void UpdateHelper::Start()
{
    catchStopSignals();
    ExitStatus status = exitUpdated;
    try {
        if (takeUpdateLock())
            status = runUpdate();
        else
            status = exitUpdateInProgress;
    } catch (const StopRequested &) {
        status = exitStopped;
    } catch (const QString &message) {
        QLX_DBG_TRACE(message);
        failureMessage = message;
        status = exitUpdateFailed;
    } catch (const std::exception &error) {
        failureMessage = QStringLiteral("Unexpected failure [%1]").arg(QString::fromLocal8Bit(error.what()));
        QLX_DBG_TRACE(failureMessage);
        status = exitUpdateFailed;
    } catch (...) {
        failureMessage = QStringLiteral("Unexpected failure");
        QLX_DBG_TRACE(failureMessage);
        status = exitUpdateFailed;
    }
    status = noteStop(status);
#if BEX_RELAUNCH_ON_FAILURE
    if (status == exitUpdateFailed) {
        const FailedUpdate failure{statusFile.currentStep(), statusFile.componentExitCode(),
                                   statusFile.componentCrashed(), stopSignal()};
        relaunchAfterFailure(*this, statusFile, {failure, failureMessage, korvaArguments, startDirectory});
    }
#endif
    statusFile.finish(status, failureMessage, stopSignal());
    updateLock.release();
    exitUpdateHelper(status);
}

// A stop ends the run only where bex stopped for it. A step that was already
// running goes on: korva relaunched leaves a completed update, and a step
// that failed on its own leaves that failure, which the stop must not hide.
ExitStatus UpdateHelper::noteStop(ExitStatus status)
{
    if (stopSignal() == 0 || status == exitUpdateInProgress)
        return status;
    const QString message = QStringLiteral("Stopped by signal %1").arg(stopSignal());
    QLX_DBG_TRACE(message);
    if (status == exitStopped)
        failureMessage = message;
    return status;
}

void UpdateHelper::stopIfAsked()
{
    if (stopSignal() != 0)
        throw StopRequested();
}

UpdateHelper::~UpdateHelper() = default;

// The one way out of a run that reached the event loop: the exit line, then the
// event loop returns `status`.
void UpdateHelper::exitUpdateHelper(ExitStatus status)
{
    QLX_DBG_TRACE("Exiting KORVA Update Helper");
    QCoreApplication::exit(status);
}

void waitWithEvents(int msec)
{
    QElapsedTimer timer;
    timer.start();
    // One pass over what is pending, without a time limit: given one, Qt 5
    // goes on handling a child's notifications until its output arrives, and
    // a listing would no longer take two intervals.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // Then the whole interval, whatever signal cuts the sleep short (Qt 5's
    // handler of SIGCHLD does whenever a child ends), but a stop.
    for (qint64 left = msec; left > 0 && stopSignal() == 0; left = msec - timer.elapsed()) {
        const timespec interval{time_t(left / 1000), long(left % 1000) * 1000000L};
        ::nanosleep(&interval, nullptr);
    }
}

ExitStatus UpdateHelper::runUpdate()
{
    startDirectory = QDir::currentPath();
    statusFile.begin(runSettings.outputLocation, runSettings.updateComponentPath,
                     runSettings.targetInstallDirectory);
#if BEX_INSTALLS_AS_ROOT
    if (updatesThroughInstaller(runSettings.targetInstallDirectory)) {
        waitForSystemUpdateLock();
        const QString installed =
            versionInstalledAlready(runSettings.updateComponentPath, runSettings.targetInstallDirectory);
        if (!installed.isEmpty())
            return relaunchInstalledAlready(installed);
    }
#endif
    waitForProcessShutdown();
    const QString arguments = relaunchArguments(environmentPattern);
    korvaArguments = arguments;
    stopIfAsked();
    statusFile.unpacking();
    // A stop asked for from here on waits for the component: an unpack cut
    // short would leave the installation half updated.
    extractSetupComponent(runSettings.updateComponentPath);
    stopIfAsked();
    statusFile.relaunching();
#if BEX_HEALTH_SECONDS > 0
    KorvaWatch watch(*this, statusFile, signedUpdate.get(), runSettings.updateComponentPath,
                     runSettings.targetInstallDirectory);
    const ExitStatus status = watch.relaunchAndWatch(arguments);
    if (status == exitRolledBack)
        failureMessage = watch.rolledBackMessage();
    return status;
#else
    startProcess(arguments);
    statusFile.relaunched(relaunchProcess->processId());
    return exitUpdated;
#endif
}

namespace {

// Without a safe place for the lock, updating unguarded beats not updating at all.
bool updateUnguarded(const QString &lockPath)
{
    QLX_DBG_TRACE(QStringLiteral("Unable to create the update lock [%1]").arg(lockPath));
    return true;
}

} // namespace

bool UpdateHelper::takeUpdateLock()
{
    const QString targetDirectory = runSettings.targetInstallDirectory;
    const LockPlace place = userLockPlace();
    if (!place.safe)
        return updateUnguarded(place.directory);
    const QString lockPath = place.directory + QLatin1Char('/') + lockFileName(targetDirectory);
    switch (updateLock.take(lockPath)) {
    case UpdateLock::Result::Taken:
        return true;
    case UpdateLock::Result::Busy:
        QLX_DBG_TRACE(QStringLiteral("Another update is in progress for [%1]")
                          .arg(QDir(targetDirectory).absolutePath()));
        return false;
    case UpdateLock::Result::Failed:
        break;
    }
    return updateUnguarded(lockPath);
}

#if BEX_INSTALLS_AS_ROOT
void UpdateHelper::waitForSystemUpdateLock()
{
    qint64 toldPid = 0;
    const bool taken = takeSystemUpdateLock(
        systemUpdateLock,
        [this, &toldPid](const LockHolder &holder) {
            statusFile.waitingFor(QString::number(holder.pid), holder.program);
            if (holder.pid == toldPid)
                return;
            toldPid = holder.pid;
            QLX_DBG_TRACE(QStringLiteral("Waiting for the update of [%1] that PID [%2] ([%3]) of user [%4] holds")
                              .arg(runSettings.targetInstallDirectory)
                              .arg(holder.pid)
                              .arg(holder.program, holder.user));
        },
        [this] {
            waitWithEvents(1000);
            stopIfAsked();
        });
    if (!taken)
        QLX_DBG_TRACE(QStringLiteral("Unable to take the update lock of every user [%1]")
                          .arg(QLatin1String(systemUpdateLockPath)));
}

ExitStatus UpdateHelper::relaunchInstalledAlready(const QString &version)
{
    QLX_DBG_TRACE(QStringLiteral("[%1 %2] is installed already: nothing to unpack").arg(applicationName, version));
    statusFile.installedAlready();
    korvaArguments = relaunchArguments(environmentPattern);
    stopIfAsked();
    statusFile.relaunching();
    startProcess(korvaArguments);
    statusFile.relaunched(relaunchProcess->processId());
    return exitUpdated;
}
#endif
