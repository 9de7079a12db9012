#include "bex/client.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cerrno>
#include <csignal>

namespace bex {

namespace {

const char statusFileName[] = "/BEX.status.json";
// The finished stamp of the last outcome the application has told.
const char seenFileName[] = "/BEX.status.seen";

bool isRunning(qint64 pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

QByteArray readSmallFile(const QString &path, QString *problem)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString());
        return QByteArray();
    }
    // bex's status file is a few hundred bytes; anything far larger is not one.
    return file.read(1024 * 1024);
}

} // namespace

LastUpdate LastUpdate::read(const QString &traceFolder)
{
    LastUpdate last;
    last.folder = traceFolder;
    const QString path = traceFolder + QLatin1String(statusFileName);
    const QByteArray bytes = readSmallFile(path, &last.problem);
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
    last.finishTime = QDateTime::fromString(last.finishStamp, Qt::ISODateWithMs);
    last.bexPid = qint64(record.value(QStringLiteral("pid")).toDouble());
    return last;
}

bool LastUpdate::isFinal() const
{
    return stateName == QLatin1String("updated") || stateName == QLatin1String("failed")
        || stateName == QLatin1String("stopped");
}

bool LastUpdate::isInProgress() const
{
    return isValid() && !isFinal() && isRunning(bexPid);
}

bool LastUpdate::isCutOff() const
{
    return isValid() && !isFinal() && !isRunning(bexPid);
}

bool LastUpdate::isNew() const
{
    if (!isValid())
        return false;
    if (!isFinal())
        return true;
    QString problem;
    return readSmallFile(folder + QLatin1String(seenFileName), &problem) != finishStamp.toUtf8();
}

bool LastUpdate::markSeen() const
{
    if (!isValid() || !isFinal())
        return false;
    QSaveFile seen(folder + QLatin1String(seenFileName));
    return seen.open(QIODevice::WriteOnly) && seen.write(finishStamp.toUtf8()) == finishStamp.toUtf8().size()
        && seen.commit();
}

} // namespace bex
