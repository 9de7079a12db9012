#include "updatehelper.h"

#include "runsettings.h"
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
    ExitStatus status = exitUpdated;
    try {
        if (takeUpdateLock())
            runUpdate();
        else
            status = exitUpdateInProgress;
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
    statusFile.finish(status, failureMessage);
    updateLock.reset();
    exitUpdateHelper(status);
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
    } while (timer.elapsed() < msec);
}

void UpdateHelper::runUpdate()
{
    statusFile.begin(runSettings.outputLocation, runSettings.updateComponentPath,
                     runSettings.targetInstallDirectory);
    waitForProcessShutdown();
    const QString arguments = relaunchArguments(environmentPattern);
    statusFile.unpacking();
    extractSetupComponent(runSettings.updateComponentPath);
    statusFile.relaunching();
    startProcess(arguments);
    statusFile.relaunched(relaunchProcess->processId());
}
