#include "updatehelper.h"

#include "runsettings.h"
#include "stopsignals.h"
#include "trace/trace.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLockFile>
#include <QTimer>

#include <exception>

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
            runUpdate();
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
    statusFile.finish(status, failureMessage, stopSignal());
    updateLock.reset();
    exitUpdateHelper(status);
}

// A stop that came while korva was being relaunched leaves a completed update;
// one that came earlier leaves a stopped run, whatever the step it cut short.
ExitStatus UpdateHelper::noteStop(ExitStatus status)
{
    if (stopSignal() == 0 || status == exitUpdateInProgress)
        return status;
    const QString message = QStringLiteral("Stopped by signal %1").arg(stopSignal());
    QLX_DBG_TRACE(message);
    if (status == exitUpdated)
        return status;
    failureMessage = message;
    return exitStopped;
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
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, msec);
        const timespec interval{msec / 1000, (msec % 1000) * 1000000L};
        ::nanosleep(&interval, nullptr);
    } while (timer.elapsed() < msec && stopSignal() == 0);
}

void UpdateHelper::runUpdate()
{
    statusFile.begin(runSettings.outputLocation, runSettings.updateComponentPath,
                     runSettings.targetInstallDirectory);
    waitForProcessShutdown();
    const QString arguments = relaunchArguments(environmentPattern);
    stopIfAsked();
    statusFile.unpacking();
    // A stop asked for from here on waits for the component: an unpack cut
    // short would leave the installation half updated.
    extractSetupComponent(runSettings.updateComponentPath);
    stopIfAsked();
    statusFile.relaunching();
    startProcess(arguments);
    statusFile.relaunched(relaunchProcess->processId());
}
