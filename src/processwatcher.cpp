#include "updatehelper.h"

#include "childprocess.h"
#include "trace/trace.h"
#include "wildcard.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QRegularExpression>

namespace {

// A listing that has not ended by then is taken as failed: bex cannot tell
// whether korva still runs, and must not unpack over it.
constexpr qint64 listingTimeLimitMs = 30000;

const QString listingFailedMessage = QStringLiteral("Unable to list processes");

// The command-name column of a "ps -e" line of a running process: whatever
// follows the PID, TTY and TIME columns, blanks included. Lines that do not begin
// with a PID (the header, warnings) give a null string, and so do zombies
// ("korva <defunct>"): they have exited, and one whose parent never reaps it
// would otherwise hold the update back for good.
QString runningCommandName(const QString &line)
{
    static const QRegularExpression processLine(
        QStringLiteral("^\\s*\\d+\\s+\\S+\\s+\\S+\\s+(.*)$"));
    const QRegularExpressionMatch match = processLine.match(line);
    if (!match.hasMatch() || match.capturedView(1).endsWith(QLatin1String("<defunct>")))
        return QString();
    return match.captured(1);
}

} // namespace

bool UpdateHelper::waitForProcessShutdown()
{
    QLX_DBG_TRACE("Checking for korva process shutdown");
    QString found = findProcess(processPattern);
    while (!found.isEmpty()) {
        waitWithEvents(1000);
        found = findProcess(processPattern);
    }
    return true;
}

QString UpdateHelper::findProcess(const QString &pattern)
{
    QLX_DBG_TRACE(QStringLiteral("Looking for [%1] in process list").arg(pattern));
    const QStringList lines = getProcessList();
    const QRegularExpression expression = wildcardExpression(pattern, Qt::CaseInsensitive);
    for (const QString &line : lines) {
        const QString command = runningCommandName(line);
        if (!command.isNull() && expression.match(command).hasMatch())
            return line;
    }
    QLX_DBG_TRACE(QStringLiteral("Process [%1] not in process list").arg(pattern));
    return QString();
}

QStringList UpdateHelper::getProcessList()
{
    startListing();
    waitForListing();
    appendListingLines(true);
    const bool succeeded = listingSucceeded();
    releaseListing();
    if (!succeeded) {
        QLX_DBG_TRACE(listingFailedMessage);
        throw listingFailedMessage;
    }
    return processList;
}

void UpdateHelper::startListing()
{
    listFinished = false;
    processList.clear();
    listProcess = new QProcess;
    prepareChildProcess(*listProcess);
    listProcess->setProcessChannelMode(QProcess::MergedChannels);
    connect(listProcess, &QProcess::readyReadStandardOutput, this,
            &UpdateHelper::readProcessList);
    // A listing is complete when ps has ended, or when it never could start.
    connect(listProcess, &QProcess::finished, this, &UpdateHelper::readProcessListComplete);
    connect(listProcess, &QProcess::errorOccurred, this,
            &UpdateHelper::readProcessListComplete);
    listProcess->start(QStringLiteral("ps"), {QStringLiteral("-e")});
}

void UpdateHelper::waitForListing()
{
    QElapsedTimer timer;
    timer.start();
    while (!listFinished && !timer.hasExpired(listingTimeLimitMs))
        waitWithEvents(1000);
}

bool UpdateHelper::listingSucceeded() const
{
    return listFinished && listProcess->state() == QProcess::NotRunning
        && listProcess->error() == QProcess::UnknownError
        && listProcess->exitStatus() == QProcess::NormalExit && listProcess->exitCode() == 0;
}

// A long wait makes a listing every two seconds; nothing of one may outlive it.
void UpdateHelper::releaseListing()
{
    disconnect(listProcess, nullptr, this, nullptr);
    if (listProcess->state() != QProcess::NotRunning) {
        listProcess->kill();
        listProcess->waitForFinished(1000);
    }
    delete listProcess;
    listProcess = nullptr;
}

void UpdateHelper::readProcessList()
{
    appendListingLines(false);
}

void UpdateHelper::readProcessListFinished()
{
    listFinished = true;
}

void UpdateHelper::appendListingLines(bool includeUnfinishedLine)
{
    while (listProcess->canReadLine()
           || (includeUnfinishedLine && listProcess->bytesAvailable() > 0)) {
        const QByteArray bytes = listProcess->readLine();
        QString line = QString::fromLatin1(bytes.constData());
        line.remove(QLatin1Char('\n'));
        processList.append(line);
        qDebug().noquote() << line;
    }
}
