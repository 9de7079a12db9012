#include "trace/trace.h"
#include "trace/tracestate.h"

#include "buildsettings.h"

#include <QDate>
#include <QFile>
#include <QMutexLocker>
#include <QTime>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Appending keeps what earlier runs wrote and puts every write at the end of the
// file, also when another run appends to it meanwhile. The trace folder may be
// somebody else's: a symbolic link is never followed, and only a regular file of
// this user's is written, so that the trace cannot be turned into a write to
// another file. Opening never blocks (a FIFO). Returns why the file could not be
// opened; empty when it is open. Without a file, nothing is written.
QString openTraceFile(QFile &file, const QByteArray &path)
{
    const int descriptor = ::open(path.constData(),
                                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                                  0666);
    // ELOOP: a link that O_NOFOLLOW refused; ENXIO: a FIFO without a reader, or a socket.
    if (descriptor < 0 && errno == ELOOP)
        return QStringLiteral("a symbolic link");
    if (descriptor < 0 && errno == ENXIO)
        return QStringLiteral("not a regular file");
    if (descriptor < 0)
        return systemError(errno);
    struct stat status {};
    QString refusal;
    if (::fstat(descriptor, &status) != 0)
        refusal = systemError(errno);
    else if (!S_ISREG(status.st_mode))
        refusal = QStringLiteral("not a regular file");
    else if (status.st_uid != ::geteuid())
        refusal = QStringLiteral("owned by another user");
    if (!refusal.isEmpty()) {
        ::close(descriptor);
        return refusal;
    }
    ::fcntl(descriptor, F_SETFL, O_WRONLY | O_APPEND);
    file.open(descriptor, QIODevice::Append | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle);
    return QString();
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

        state.file = new QFile;
        state.openError = openTraceFile(*state.file, state.fileName);
        state.sessionActive = true;
    }
    writeBanner(baseName, date, time);
}

QString __QlxDbgTraceOpenError()
{
    TraceState &state = traceState();
    QMutexLocker locker(&state.mutex);
    return state.sessionActive ? state.openError : QString();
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
