/*
 * Keeps one JSON record of a run and replaces its file whenever the run changes state. begin()
 * fixes the path and the first fields; later calls add fields or move the step, and enter() sets
 * the state and has write() put the record on disk. A field added without a change of state stays
 * in memory until the next write, so it must come before the call that is to carry it. step and
 * detail live beside the record until finish() turns them into the failed step and its cause.
 */
#include "statusfile.h"

#include "buildsettings.h"
#include "fileutils.h"
#include "standardstreams.h"
#include "trace/trace.h"
#include "updatelock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>

#include <unistd.h>

namespace {

QString now()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

const char *stepName(StatusFile::Step step)
{
    switch (step) {
    case StatusFile::Step::Listing: return "listing";
    case StatusFile::Step::Directory: return "directory";
    case StatusFile::Step::Signature: return "signature";
    case StatusFile::Step::Authorization: return "authorization";
    case StatusFile::Step::Unpack: return "unpack";
    case StatusFile::Step::Relaunch: return "relaunch";
    case StatusFile::Step::Rollback: return "rollback";
    case StatusFile::Step::Restored: return "restored";
    }
    return "";
}

// Why a program could not be started, as far as the file system tells.
QString startFailure(const QString &what, const QString &path)
{
    const QFileInfo program(path);
    // QFileInfo follows links, so a link to nothing counts as not found; a directory passes here
    // and is told as not executable.
    if (!program.exists())
        return QStringLiteral("%1 not found: %2").arg(what, path);
    if (!program.isFile() || !program.isExecutable())
        return QStringLiteral("%1 not executable: %2").arg(what, path);
    return QStringLiteral("%1 could not be started: %2").arg(what, path);
}

} // namespace

void StatusFile::begin(const QString &folder, const QString &componentPath, const QString &targetPath)
{
    // path stays empty here, which makes write() and finish() return at once. Later calls still
    // fill the record, so componentExitCode() answers without a file too.
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return;
    // Absolute: bex works inside the install directory for a while.
    path = QDir(folder).absoluteFilePath(QStringLiteral("BEX.status.json"));
    component = componentPath;
    target = QDir(targetPath).absolutePath();
    record = QJsonObject{
        {QStringLiteral("component"), component},
        {QStringLiteral("target"), target},
        {QStringLiteral("pid"), QCoreApplication::applicationPid()},
        {QStringLiteral("version"), QLatin1String(bexVersion)},
        {QStringLiteral("started"), now()},
    };
    enter("waiting", Step::Listing);
}

void StatusFile::waitingFor(const QString &pid, const QString &command)
{
    QJsonObject process{{QStringLiteral("pid"), pid.toLongLong()}, {QStringLiteral("command"), command}};
    // Whose it is: korva of another user's holds the wait too.
    const QString user = processUser(pid.toLongLong());
    if (!user.isEmpty())
        process.insert(QStringLiteral("user"), user);
    // The whole object is compared, user included: the same process reported again costs no write,
    // while a PID that now shows another command does.
    if (record.value(QStringLiteral("waitingFor")).toObject() == process)
        return;
    record.insert(QStringLiteral("waitingFor"), process);
    write();
}

void StatusFile::unpacking()
{
    enter("unpacking", Step::Directory);
}

void StatusFile::verifying()
{
    // Moves the step in memory and leaves the file's state alone; the step reaches the file as
    // failedStep if finish() records a failure.
    step = Step::Signature;
}

void StatusFile::targetEntered()
{
    step = Step::Unpack;
}

void StatusFile::authorizing()
{
    enter("authorizing", Step::Authorization);
}

void StatusFile::unpackedAsRoot()
{
    record.insert(QStringLiteral("unpackedAsRoot"), true);
    enter("unpacking", Step::Unpack);
}

void StatusFile::componentEnded(int exitCode, bool crashed, const QString &lastWords)
{
    noteEnd(QStringLiteral("component"), exitCode, crashed, lastWords);
}

// A run of the component ("component": the unpack, "rollback") has ended: its
// result in the record, and on failure the detail with its last words.
void StatusFile::noteEnd(const QString &run, int exitCode, bool crashed, const QString &lastWords)
{
    // The run's name forms the keys: "rollback" gives "rollbackExitCode" and "rollbackCrashed", so
    // the unpack's result stays beside them for componentExitCode().
    record.insert(run + QStringLiteral("ExitCode"), exitCode);
    record.insert(run + QStringLiteral("Crashed"), crashed);
    // After a crash exitCode is the signal's number: 9 gives "component killed by signal 9: " and
    // the path. The path is filled in last, so a "%1" inside it is not replaced. A clean end
    // leaves detail as it was.
    if (crashed)
        detail = QStringLiteral("%1 killed by signal %2: %3").arg(run).arg(exitCode).arg(component);
    else if (exitCode != 0)
        detail = QStringLiteral("%1 exited with code %2: %3").arg(run).arg(exitCode).arg(component);
    if ((crashed || exitCode != 0) && !lastWords.isEmpty())
        detail += QStringLiteral("; it said: ") + lastWords;
}

void StatusFile::versionRefused(VersionRefusal refusal)
{
    if (refusal == VersionRefusal::Older)
        record.insert(QStringLiteral("refusal"), QStringLiteral("olderVersion"));
    else if (refusal == VersionRefusal::RolledBack)
        record.insert(QStringLiteral("refusal"), QStringLiteral("rolledBackVersion"));
}

void StatusFile::authorizationRefused(const QString &how)
{
    record.insert(QStringLiteral("refusal"), how);
}

void StatusFile::installedAlready()
{
    record.insert(QStringLiteral("installedAlready"), true);
}

void StatusFile::relaunching()
{
    // Without this, finish() would give words about an earlier step as the cause of a failed
    // relaunch.
    detail.clear();
    enter("relaunching", Step::Relaunch);
}

void StatusFile::relaunchingAfterFailure()
{
    // Passing the current step back in, and keeping detail, lets finish() still name the step that
    // failed before this relaunch.
    enter("relaunching", step);
}

void StatusFile::watching(int seconds)
{
    // Kept outside the record as well, because finish() takes it as the stamp for exitUpdated
    // however long the watch lasted.
    updateFinished = now();
    record.insert(QStringLiteral("finished"), updateFinished);
    record.insert(QStringLiteral("watchSeconds"), seconds);
    enter("watching", Step::Relaunch);
}

namespace {

QJsonObject korvaEnd(qint64 pid, const KorvaEnd &how)
{
    // One of error, signal and exitCode goes in, tested in that order: a korva ended by signal 11
    // gets "signal": 11 and no exit code.
    QJsonObject end{{QStringLiteral("pid"), pid}};
    if (!how.startError.isEmpty())
        end.insert(QStringLiteral("error"), how.startError);
    else if (how.signal != 0)
        end.insert(QStringLiteral("signal"), how.signal);
    else
        end.insert(QStringLiteral("exitCode"), how.exitCode);
    if (!how.lastLine.isEmpty())
        end.insert(QStringLiteral("lastLine"), how.lastLine);
    return end;
}

} // namespace

// A korva that cannot run is no longer the relaunched one.
void StatusFile::unableToRun(qint64 pid, const KorvaEnd &end)
{
    record.remove(QStringLiteral("relaunchedPid"));
    record.insert(QStringLiteral("unableToRun"), korvaEnd(pid, end));
}

void StatusFile::relaunchedUnableToRun(qint64 pid, const KorvaEnd &end)
{
    record.remove(QStringLiteral("relaunchedPid"));
    record.insert(QStringLiteral("relaunchedUnableToRun"), korvaEnd(pid, end));
    finishedStamp.clear(); // a new outcome
}

void StatusFile::rollingBack(const QString &version)
{
    // The update no longer stands, so its time goes from the member and from the record; the file
    // written below has no finished stamp until finish() sets one.
    updateFinished.clear();
    record.remove(QStringLiteral("finished"));
    record.remove(QStringLiteral("relaunchedPid"));
    if (!version.isEmpty())
        record.insert(QStringLiteral("rolledBackVersion"), version);
    enter("rollingBack", Step::Rollback);
}

void StatusFile::rollbackEnded(int exitCode, bool crashed, const QString &lastWords)
{
    noteEnd(QStringLiteral("rollback"), exitCode, crashed, lastWords);
}

void StatusFile::relaunchingAfterRollback()
{
    detail.clear();
    enter("relaunching", Step::Restored);
}

int StatusFile::componentExitCode() const
{
    return record.value(QStringLiteral("componentExitCode")).toInt(-1);
}

bool StatusFile::componentCrashed() const
{
    return record.value(QStringLiteral("componentCrashed")).toBool();
}

void StatusFile::relaunched(qint64 pid)
{
    record.insert(QStringLiteral("relaunchedPid"), pid);
}

void StatusFile::setDetail(const QString &cause)
{
    detail = cause;
}

void StatusFile::finish(ExitStatus exitStatus, const QString &failureMessage, int stopSignal)
{
    if (path.isEmpty())
        return;
    record.insert(QStringLiteral("exitStatus"), int(exitStatus));
    // A watched update that stands was done when the watch began.
    QString stamp = now();
    // A watch begun at 10:00:00 that ends well at 10:00:30 is stamped 10:00:00. Otherwise a repeat
    // of the last status keeps its earlier stamp, unless relaunchedUnableToRun() has cleared it,
    // and a different status takes the current time.
    if (exitStatus == exitUpdated && !updateFinished.isEmpty())
        stamp = updateFinished;
    else if (int(exitStatus) == finishedStatus && !finishedStamp.isEmpty())
        stamp = finishedStamp;
    finishedStatus = int(exitStatus);
    finishedStamp = stamp;
    record.insert(QStringLiteral("finished"), stamp);
    if (stopSignal != 0)
        record.insert(QStringLiteral("signal"), stopSignal);
    if (exitStatus == exitUpdated) {
        enter("updated", step);
    } else if (exitStatus == exitRolledBack) {
        record.insert(QStringLiteral("message"), failureMessage);
        enter("rolledBack", step);
    } else if (exitStatus == exitStopped) {
        record.insert(QStringLiteral("message"), failureMessage);
        enter("stopped", step);
    } else {
        record.insert(QStringLiteral("failedStep"), QLatin1String(stepName(step)));
        record.insert(QStringLiteral("message"), failureMessage);
        // A cause noted during the run wins over the one inferred here, which rests on the file
        // system as it is now and may be empty.
        record.insert(QStringLiteral("detail"), detail.isEmpty() ? inferredDetail() : detail);
        enter("failed", step);
    }
}

void StatusFile::enter(const char *state, Step newStep)
{
    step = newStep;
    // The process waited for belongs to the waiting state alone, so entering another state drops
    // it.
    if (qstrcmp(state, "waiting") != 0)
        record.remove(QStringLiteral("waitingFor"));
    record.insert(QStringLiteral("state"), QLatin1String(state));
    write();
}

// The failure's cause as the file system shows it after the fact.
QString StatusFile::inferredDetail() const
{
    switch (step) {
    case Step::Listing:
        return QString();
    case Step::Directory:
        // A directory that is there now is taken as one that could not be entered, a missing one
        // as one that could not be made.
        return QFileInfo(target).isDir()
            ? QStringLiteral("install directory cannot be entered: %1").arg(target)
            : QStringLiteral("install directory cannot be created: %1").arg(target);
    case Step::Signature:
    case Step::Authorization:
        return QString();
    case Step::Unpack:
        // A component that ran and failed has left its detail through noteEnd(), so an empty
        // detail points to one that did not start.
        return startFailure(QStringLiteral("component"), component);
    case Step::Relaunch:
        return startFailure(QStringLiteral("korva"), target + QStringLiteral("/korva"));
    case Step::Rollback:
        return startFailure(QStringLiteral("component"), component);
    case Step::Restored:
        return startFailure(QStringLiteral("korva"), target + QStringLiteral("/korva"));
    }
    return QString();
}

void StatusFile::write()
{
    if (path.isEmpty())
        return;
    record.insert(QStringLiteral("changed"), now());
    const QString failure = replaceFile(path, QJsonDocument(record).toJson());
    if (!failure.isEmpty())
        writeFailed(failure);
}

// korva must not read an earlier run's outcome as this run's.
void StatusFile::writeFailed(const QString &reason)
{
    ::unlink(QFile::encodeName(path).constData());
    // The removal above is repeated at each failure, while the message is given once per object;
    // the next write() tries the file again.
    if (writeFailureTold)
        return;
    writeFailureTold = true;
    QLX_DBG_TRACE(QStringLiteral("Unable to write the status file [%1]").arg(path));
    printToStandardError(QStringLiteral("bex: unable to write the status file %1 (%2)\n").arg(path, reason));
}
