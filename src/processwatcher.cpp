#include "updatehelper.h"

#include "childprocess.h"
#include "processlisting.h"
#include "stopsignals.h"
#include "trace/trace.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QStandardPaths>

namespace {

// A listing that has not ended by then is taken as failed: bex cannot tell
// whether korva still runs, and must not unpack over it.
constexpr qint64 listingTimeLimitMs = 30000;
const QString listingFailedMessage = QStringLiteral("Unable to list processes");
// A pause in ps's output longer than this ends a read of it.
constexpr int listingPauseMs = 10;
QProcessEnvironment listingEnvironment();

} // namespace

bool UpdateHelper::waitForProcessShutdown()
{
    QLX_DBG_TRACE("Checking for korva process shutdown");
    QString found = findProcess(processPattern);
    while (!found.isEmpty()) {
        waitWithEvents(1000);
        stopIfAsked();
        found = findProcess(processPattern);
    }
    return true;
}

QString UpdateHelper::findProcess(const QString &pattern)
{
    QLX_DBG_TRACE(QStringLiteral("Looking for [%1] in process list").arg(pattern));
    static const ListingReader self = ListingReader::self();
    const ListingSearch search =
        searchListing(getProcessList(), WildcardPattern(pattern, Qt::CaseInsensitive), self);
    // Without a header the columns are unknown, and a listing that lacks bex's
    // own line whole shows only some processes, or cut names: "not listed"
    // would be a guess.
    if (!search.readable)
        failListing(QStringLiteral("the ps listing has no PID and CMD or COMMAND columns"));
    if (!search.showsReader)
        failListing(QStringLiteral("the ps listing does not show bex itself (PID %1) with its name whole")
                        .arg(self.pid));
    if (!search.line.isNull())
        return holdingProcess(search);
    QLX_DBG_TRACE(QStringLiteral("Process [%1] not in process list").arg(pattern));
    return QString();
}

QStringList UpdateHelper::getProcessList()
{
    startListing();
    waitForListing();
    appendListingLines(true);
    const QString failure = listingFailure();
    releaseListing();
    // Ctrl-C reaches ps too: its failure is then the stop's.
    stopIfAsked();
    if (!failure.isEmpty())
        failListing(failure);
    return processList;
}

void UpdateHelper::startListing()
{
    listFinished = false;
    processList.clear();
    unfinishedLine.clear();
    listProcess = new ChildProcess;
    prepareChildProcess(*listProcess);
    listProcess->setProcessChannelMode(QProcess::MergedChannels);
    listProcess->setProcessEnvironment(listingEnvironment());
    connect(listProcess, &QProcess::readyReadStandardOutput, this,
            &UpdateHelper::readProcessList);
    // A listing is complete when ps has ended, or when it never could start.
    connect(listProcess, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            &UpdateHelper::readProcessListComplete);
    connect(listProcess, &QProcess::errorOccurred, this,
            &UpdateHelper::readProcessListComplete);
    listProcess->start(QStringLiteral("ps"), {QStringLiteral("-e")});
    // The news that ps has started is taken here, not by the first interval's
    // events: handled there, it is all that interval reads (the output and the
    // end of ps are watched only from then on), and whenever ps had not started
    // before that pass the listing took a third interval.
    listProcess->waitForStarted(childStartTimeLimitMs);
}

// A listing takes two intervals, never fewer, however soon ps ends: the first
// starts it, the second reads it. One that cannot start ends at once.
void UpdateHelper::waitForListing()
{
    QElapsedTimer timer;
    timer.start();
    int intervals = 0;
    const auto wanted = [&] { return !listFinished || (intervals < 2 && listProcess->error() != QProcess::FailedToStart); };
    while (wanted() && !timer.hasExpired(listingTimeLimitMs) && stopSignal() == 0) {
        waitWithEvents(1000);
        ++intervals;
    }
}

QString UpdateHelper::listingFailure() const
{
    if (!listFinished)
        return QStringLiteral("ps did not finish within %1 s").arg(listingTimeLimitMs / 1000);
    if (listProcess->error() == QProcess::FailedToStart) {
        return QStandardPaths::findExecutable(QStringLiteral("ps")).isEmpty()
            ? QStringLiteral("ps not found on PATH")
            : QStringLiteral("ps could not be started: %1").arg(listProcess->errorString());
    }
    if (listProcess->exitStatus() != QProcess::NormalExit)
        return QStringLiteral("ps was killed by signal %1").arg(listProcess->exitCode());
    if (listProcess->exitCode() != 0)
        return QStringLiteral("ps exited with code %1").arg(listProcess->exitCode());
    return QString();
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

// Events are handled once per wait, so once ps has begun to write, its output
// is read here for as long as it keeps coming: a listing of 100 000 processes
// must not come in one pipe's worth a second. The read emits readyRead again,
// which finds this call already at work.
void UpdateHelper::readProcessList()
{
    if (readingListing)
        return;
    readingListing = true;
    do
        appendListingLines(false);
    while (listProcess->waitForReadyRead(listingPauseMs));
    readingListing = false;
}

void UpdateHelper::readProcessListFinished()
{
    listFinished = true;
}

void UpdateHelper::appendListingLines(bool includeUnfinishedLine)
{
    const qsizetype firstNewLine = processList.size();
    unfinishedLine += listProcess->readAll();
    takeListingLines(unfinishedLine, includeUnfinishedLine, processList);
    // The lines go to standard error as they arrive, one debug message for all
    // that arrived together: a message per line costs Qt's handler more than all
    // the rest of reading a long listing.
    if (processList.size() > firstNewLine)
        qDebug().noquote() << processList.mid(firstNewLine).join(QLatin1Char('\n'));
}

QString UpdateHelper::holdingProcess(const ListingSearch &search)
{
    statusFile.waitingFor(search.pid, search.name);
    return search.line;
}

void UpdateHelper::failListing(const QString &cause)
{
    QLX_DBG_TRACE(listingFailedMessage);
    statusFile.setDetail(cause);
    throw listingFailedMessage;
}

namespace {

// procps lets these variables choose other columns (PS_FORMAT), another
// personality's layout (PS_PERSONALITY, CMD_ENV), a width that cuts names
// (COLUMNS, LINES) or BSD's meaning of -e, which lists only the terminal's
// processes (I_WANT_A_BROKEN_PS); ps gets bex's environment without them, so
// that the listing shows every process in a layout bex reads.
QProcessEnvironment listingEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *variable :
         {"PS_FORMAT", "PS_PERSONALITY", "CMD_ENV", "COLUMNS", "LINES", "I_WANT_A_BROKEN_PS"})
        environment.remove(QLatin1String(variable));
    return environment;
}

} // namespace
