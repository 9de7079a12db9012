#include "bex/client.h"

#include "systeminstall.h"
#include "updatelock.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDeadlineTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bex {

namespace {

const char statusFileName[] = "/BEX.status.json";
// The finished stamp of the last outcome the application has told.
const char seenFileName[] = "/BEX.status.seen";
// bex's status file is a few hundred bytes; anything far larger is not one.
constexpr qint64 largestStatusFile = 1024 * 1024;

// The trace folder HandOver uses unless told otherwise.
QString defaultTraceFolder()
{
    const QString installDirectory = QCoreApplication::applicationDirPath();
    return updatesAsRoot(installDirectory) ? userTraceFolder() : installDirectory + QStringLiteral("/logs");
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Where this user remembers the outcomes told: beside the status file, or,
// where this user cannot write there (root ran the update, and wrote the
// status file in a folder of root's), in this user's own state folder, one
// file per status file, named after its path. Otherwise markSeen() would fail,
// and the outcome be told at every start.
QString seenFilePath(const QString &folder)
{
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) == 0)
        return folder + QLatin1String(seenFileName);
    QString stateHome = qEnvironmentVariable("XDG_STATE_HOME");
    if (!QDir::isAbsolutePath(stateHome))
        stateHome = QDir::homePath() + QStringLiteral("/.local/state");
    const QString own = stateHome + QStringLiteral("/bex");
    if (QDir().mkpath(own))
        QFile::setPermissions(own, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray statusFile = QFile::encodeName(QDir(folder).absolutePath() + QLatin1String(statusFileName));
    return own + QLatin1Char('/')
        + QString::fromLatin1(QCryptographicHash::hash(statusFile, QCryptographicHash::Sha256).toHex().left(32))
        + QStringLiteral(".seen");
}

// Who may have written a file the application trusts: this user, and for the
// status file also root, who updates an installation of root's for the user.
enum class Writers { ThisUser, ThisUserOrRoot };

// Opens `path` as a regular file of `writers`, never following a link and never
// blocking on a FIFO: a trace folder may be shared, and anybody may have put
// something there. A file it creates is this user's alone. -1, with `problem`
// set, otherwise.
int openOwnFile(const QString &path, int flags, QString *problem, Writers writers = Writers::ThisUser)
{
    const int descriptor =
        ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        *problem = errno == ELOOP ? QStringLiteral("%1 is a symbolic link").arg(path)
                                  : QStringLiteral("%1 cannot be read: %2").arg(path, systemError());
        return -1;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))
        *problem = QStringLiteral("%1 is not a regular file").arg(path);
    else if (status.st_uid != ::geteuid() && !(writers == Writers::ThisUserOrRoot && status.st_uid == 0))
        *problem = QStringLiteral("%1 belongs to another user").arg(path);
    else
        return descriptor;
    ::close(descriptor);
    return -1;
}

QByteArray readAll(int descriptor)
{
    QByteArray content;
    char buffer[4096];
    ssize_t size;
    while (content.size() < largestStatusFile && (size = ::read(descriptor, buffer, sizeof buffer)) > 0)
        content.append(buffer, size);
    return content;
}

QByteArray readOwnFile(const QString &path, QString *problem, Writers writers = Writers::ThisUser)
{
    const int descriptor = openOwnFile(path, O_RDONLY, problem, writers);
    if (descriptor < 0)
        return QByteArray();
    const QByteArray content = readAll(descriptor);
    ::close(descriptor);
    return content;
}

bool replaceContent(int descriptor, const QByteArray &content)
{
    return ::ftruncate(descriptor, 0) == 0 && ::pwrite(descriptor, content.constData(), content.size(), 0) == content.size()
        && ::fsync(descriptor) == 0;
}

// Instances of the application hold the seen file's lock for a moment each;
// anybody else who could open it (an older file that others may read) could
// hold it for ever, so the wait has an end.
constexpr int seenLockTries = 100;
constexpr int seenLockPauseMs = 10;

bool lockBriefly(int descriptor)
{
    for (int attempt = 0; attempt < seenLockTries; ++attempt) {
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        QThread::msleep(seenLockPauseMs);
    }
    return false;
}

} // namespace

LastUpdate LastUpdate::read()
{
    return read(defaultTraceFolder());
}

LastUpdate LastUpdate::read(const QString &traceFolder)
{
    LastUpdate last;
    last.problem.clear();
    last.folder = traceFolder;
    const QString path = traceFolder + QLatin1String(statusFileName);
    const QByteArray bytes = readOwnFile(path, &last.problem, Writers::ThisUserOrRoot);
    if (!last.problem.isEmpty())
        return last;
    if (bytes.trimmed().isEmpty()) {
        last.problem = QStringLiteral("%1 is empty").arg(path);
        return last;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        last.problem = QStringLiteral("%1 is not a status file of bex: %2").arg(path, parseError.errorString());
        return last;
    }
    const QJsonObject record = document.object();
    const QJsonValue state = record.value(QStringLiteral("state"));
    if (!state.isString() || state.toString().isEmpty()) {
        last.problem = QStringLiteral("%1 is not a status file of bex: it has no state").arg(path);
        return last;
    }
    last.stateName = state.toString();
    last.status = record.value(QStringLiteral("exitStatus")).toInt(-1);
    last.step = record.value(QStringLiteral("failedStep")).toString();
    last.failureMessage = record.value(QStringLiteral("message")).toString();
    last.failureDetail = record.value(QStringLiteral("detail")).toString();
    last.finishStamp = record.value(QStringLiteral("finished")).toString();
    last.changeStamp = record.value(QStringLiteral("changed")).toString();
    last.finishTime = QDateTime::fromString(last.finishStamp, Qt::ISODateWithMs);
    last.targetPath = record.value(QStringLiteral("target")).toString();
    last.componentCode = record.value(QStringLiteral("componentExitCode")).toInt(-1);
    last.signalNumber = record.value(QStringLiteral("signal")).toInt(0);
    last.componentCrash = record.value(QStringLiteral("componentCrashed")).toBool();
    // A PID is a positive number far below 2^31; anything else is no PID.
    const double pid = record.value(QStringLiteral("relaunchedPid")).toDouble(0);
    last.relaunchPid = pid >= 1 && pid < 2147483648.0 ? qint64(pid) : 0;
    if (last.stateName == QLatin1String("waiting")) {
        const QJsonObject holder = record.value(QStringLiteral("waitingFor")).toObject();
        const double waitPid = holder.value(QStringLiteral("pid")).toDouble(0);
        last.waitPid = waitPid >= 1 && waitPid < 2147483648.0 ? qint64(waitPid) : 0;
        last.waitCommand = last.waitPid > 0 ? holder.value(QStringLiteral("command")).toString() : QString();
        last.waitUser = last.waitPid > 0 ? holder.value(QStringLiteral("user")).toString() : QString();
    }
    const QJsonObject broken = record.value(QStringLiteral("unableToRun")).toObject();
    last.brokenVersion = record.value(QStringLiteral("rolledBackVersion")).toString();
    last.brokenExitCode = broken.value(QStringLiteral("exitCode")).toInt(-1);
    last.brokenSignal = broken.value(QStringLiteral("signal")).toInt(0);
    last.brokenError = broken.value(QStringLiteral("error")).toString();
    last.brokenLastLine = broken.value(QStringLiteral("lastLine")).toString();
    last.rollbackCode = record.value(QStringLiteral("rollbackExitCode")).toInt(-1);
    last.korvaRelaunchedLastCannotRun = record.value(QStringLiteral("relaunchedUnableToRun")).isObject();
    last.refusalKind = record.value(QStringLiteral("refusal")).toString();
    return last;
}

namespace {

// A component's failure, by the exit status the component contract gives.
LastUpdate::Failure componentFailure(int exitCode, bool crashed)
{
    if (exitCode < 0)
        return LastUpdate::Failure::ComponentMissing;
    if (crashed)
        return LastUpdate::Failure::ComponentCrashed;
    if (exitCode == 1)
        return LastUpdate::Failure::NothingChanged;
    if (exitCode == 3)
        return LastUpdate::Failure::HalfInPlace;
    return LastUpdate::Failure::ComponentFailed;
}

} // namespace

LastUpdate::Failure LastUpdate::failure() const
{
    if (!isValid() || isUpdated() || isInProgress())
        return Failure::None;
    if (isCutOff())
        return Failure::CutOff;
    if (korvaRelaunchedLastCannotRun)
        return Failure::NoWorkingKorva;
    if (stateName == QLatin1String("stopped"))
        return Failure::Stopped;
    if (stateName == QLatin1String("rolledBack"))
        return Failure::RolledBack;
    if (stateName != QLatin1String("failed"))
        return Failure::Other;
    static const QHash<QString, Failure> byStep{
        {QStringLiteral("signature"), Failure::SignatureRefused},
        {QStringLiteral("authorization"), Failure::NotAuthorized},
        {QStringLiteral("listing"), Failure::ProcessList},
        {QStringLiteral("directory"), Failure::InstallDirectory},
        {QStringLiteral("relaunch"), Failure::RelaunchFailed},
        {QStringLiteral("rollback"), Failure::RollbackFailed},
        {QStringLiteral("restored"), Failure::NoWorkingKorva}};
    if (step == QLatin1String("unpack"))
        return componentFailure(componentCode, componentCrash);
    if (step == QLatin1String("signature") && refusalKind == QLatin1String("olderVersion"))
        return Failure::OlderVersion;
    if (step == QLatin1String("signature") && refusalKind == QLatin1String("rolledBackVersion"))
        return Failure::RolledBackVersion;
    if (step == QLatin1String("authorization") && refusalKind == QLatin1String("dismissed"))
        return Failure::AuthorizationDismissed;
    if (step == QLatin1String("authorization") && refusalKind == QLatin1String("noAgent"))
        return Failure::NoAuthenticationAgent;
    return byStep.value(step, Failure::Other);
}

bool LastUpdate::relaunchedAfterFailure() const
{
    return stateName == QLatin1String("failed") && relaunchPid > 0;
}

bool LastUpdate::isFinal() const
{
    return stateName == QLatin1String("updated") || stateName == QLatin1String("failed")
        || stateName == QLatin1String("stopped") || stateName == QLatin1String("rolledBack")
        || stateName == QLatin1String("watching");
}

namespace {

bool targetLockHeld(const QString &targetPath)
{
    const QString lockPath = targetPath.isEmpty() ? QString() : updateLockPath(targetPath, false);
    return !lockPath.isEmpty() && isUpdateLockHeld(lockPath);
}

} // namespace

bool LastUpdate::isWatching() const
{
    return isValid() && stateName == QLatin1String("watching") && targetLockHeld(targetPath);
}

bool LastUpdate::isWatchCutOff() const
{
    return isValid() && stateName == QLatin1String("watching") && !targetLockHeld(targetPath);
}

// bex holds the update lock of the install directory, and the component it
// started holds it with bex, for as long as either runs: a PID would tell
// neither a component that outlived bex nor a PID taken by another program.
bool LastUpdate::isInProgress() const
{
    return isValid() && !isFinal() && targetLockHeld(targetPath);
}

bool LastUpdate::isCutOff() const
{
    return isValid() && !isFinal() && !isInProgress();
}

// The wait follows the lock of the update it began with, not each read: a
// status file missing or unreadable for a moment while that update goes on
// (replaced by other means than bex's rename, or removed by hand) ends no wait.
bool LastUpdate::waitUntilFinal(int msecs)
{
    QDeadlineTimer deadline(msecs);
    const QString lockPath = isInProgress() ? updateLockPath(targetPath, false) : QString();
    while (!isFinal() && !lockPath.isEmpty() && isUpdateLockHeld(lockPath) && !deadline.hasExpired()) {
        QThread::msleep(20);
        *this = read(folder);
    }
    return isFinal();
}

// What the seen file remembers of an outcome: the finished stamp of a final
// one (its state and last change where a file holds no stamp, which bex's
// never lacks); for one cut off, the state it was cut off in and when it got
// there. Empty while the update goes on: that is told at every start.
QByteArray LastUpdate::outcomeStamp() const
{
    if (isFinal() && finishStamp.isEmpty())
        return QStringLiteral("%1 %2").arg(stateName, changeStamp).toUtf8();
    if (isFinal())
        return finishStamp.toUtf8();
    if (isCutOff())
        return QStringLiteral("cut off %1 %2").arg(stateName, changeStamp).toUtf8();
    return QByteArray();
}

bool LastUpdate::isNew() const
{
    if (!isValid())
        return false;
    const QByteArray stamp = outcomeStamp();
    if (stamp.isEmpty())
        return true;
    QString problem;
    return readOwnFile(seenFilePath(folder), &problem) != stamp;
}

// Test and set under a lock on the seen file itself, so that of two instances
// of the application only one tells the user.
bool LastUpdate::markSeen() const
{
    if (!isValid())
        return false;
    const QByteArray stamp = outcomeStamp();
    if (stamp.isEmpty())
        return true; // told at every start while it goes on: nothing to remember
    QString problem;
    const int descriptor = openOwnFile(seenFilePath(folder), O_RDWR | O_CREAT, &problem);
    if (descriptor < 0)
        return false;
    // A file from before it was private stops being readable by others.
    ::fchmod(descriptor, S_IRUSR | S_IWUSR);
    const bool marked = lockBriefly(descriptor) && readAll(descriptor) != stamp && replaceContent(descriptor, stamp);
    ::close(descriptor);
    return marked;
}

} // namespace bex
