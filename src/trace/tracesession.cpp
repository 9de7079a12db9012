#include "trace/trace.h"
#include "trace/tracestate.h"

#include "buildsettings.h"

#include <QDate>
#include <QFile>
#include <QMutexLocker>
#include <QTime>

namespace {

const char separatorLine[] =
    "//////////////////////////////////////////////////////////////////////\r\n";

void writeBanner(const char *baseName, const QByteArray &date, const QByteArray &time)
{
    const QByteArray applicationLine =
        QStringLiteral("Application Version: %1 (Linux), Build: %2 \r\n")
            .arg(QLatin1String(applicationNameAndVersion), QLatin1String(buildDescription))
            .toLatin1();
    __QlxDbgTrace("%s", separatorLine);
    __QlxDbgTrace("%s: TRACE session beginning %s, %s\r\n", baseName, date.constData(),
                  time.constData());
    __QlxDbgTrace("%s", applicationLine.constData());
    __QlxDbgTrace("%s", separatorLine);
}

} // namespace

void __QlxDbgTraceBegin(const QByteArray &path, const QByteArray &sourceFile)
{
    TraceState &state = traceState();
    char baseName[traceBaseNameSize];
    QByteArray time;
    QByteArray date;
    {
        QMutexLocker locker(&state.mutex);
        if (state.file && state.file->isOpen()) {
            state.sessionActive = true;
            return;
        }
        delete state.file;
        state.file = nullptr;

        __QlxDbgTraceBaseName(sourceFile.constData(), baseName);
        // The time is read before the date, as the banner has always done.
        time = QTime::currentTime().toString(QStringLiteral("hh:mm:ss ap")).toLatin1();
        date = QDate::currentDate().toString(QStringLiteral("MM\\dd\\yyyy")).toLatin1();
        if (!path.isNull())
            state.fileName = path;

        state.file = new QFile(QFile::decodeName(state.fileName));
        // Appending keeps what earlier runs wrote and puts every write at the end
        // of the file, also when another run appends to it meanwhile. A file that
        // cannot be opened leaves the session without one: nothing is written.
        state.file->open(QIODevice::Append | QIODevice::Unbuffered);
        state.sessionActive = true;
    }
    writeBanner(baseName, date, time);
}

QString __QlxDbgTraceOpenError()
{
    TraceState &state = traceState();
    QMutexLocker locker(&state.mutex);
    if (!state.sessionActive || !state.file || state.file->isOpen())
        return QString();
    return state.file->errorString();
}

void __QlxDbgTraceEnd()
{
    TraceState &state = traceState();
    if (!state.sessionActive)
        return;
    __QlxDbgTrace("%s", separatorLine);
    __QlxDbgTrace("TRACE session ending\r\n");
    __QlxDbgTrace("%s", separatorLine);

    QMutexLocker locker(&state.mutex);
    state.file->close();
    state.sessionActive = false;
    delete state.file;
    state.file = nullptr;
}
