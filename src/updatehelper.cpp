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

UpdateHelper::~UpdateHelper() = default;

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
        status = exitUpdateFailed;
    } catch (const std::exception &error) {
        QLX_DBG_TRACE(QStringLiteral("Unexpected failure [%1]").arg(QString::fromLocal8Bit(error.what())));
        status = exitUpdateFailed;
    } catch (...) {
        QLX_DBG_TRACE("Unexpected failure");
        status = exitUpdateFailed;
    }
    updateLock.reset();
    exitUpdateHelper(status);
}

void UpdateHelper::runUpdate()
{
    waitForProcessShutdown();
    const QString arguments = relaunchArguments(environmentPattern);
    extractSetupComponent(runSettings.updateComponentPath);
    startProcess(arguments);
}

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
