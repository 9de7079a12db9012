#include "trace/trace.h"
#include "trace/tracestate.h"

#include <QMutexLocker>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

TraceState &traceState()
{
    static TraceState state;
    return state;
}

namespace {

constexpr int firstFormatBufferSize = 1024;
constexpr int fallbackGrowthFactor = 32;

// Caller holds the mutex. The file is unbuffered and appends: one call is one
// write at the end of the file, whoever else appends to it.
void writeLocked(TraceState &state, const char *data, qint64 size)
{
    if (state.file && state.file->isOpen())
        state.file->write(data, size);
}

// Formats into a 1024-byte buffer and, when that is too small, once more into one
// of the reported size (or 32 times larger when the C library cannot say).
std::unique_ptr<char[]> formatText(const char *format, va_list values)
{
    va_list secondPass;
    va_copy(secondPass, values);
    int size = firstFormatBufferSize;
    auto buffer = std::make_unique<char[]>(size);
    const int needed = std::vsnprintf(buffer.get(), size, format, values);
    if (needed < 0 || needed >= size) {
        size = needed < 0 ? size * fallbackGrowthFactor : needed + 1;
        buffer = std::make_unique<char[]>(size);
        std::vsnprintf(buffer.get(), size, format, secondPass);
        buffer[size - 1] = '\0';
    }
    va_end(secondPass);
    return buffer;
}

// Set while the exception notice is written, so that a failure to write it
// cannot lead to another notice, and so on without end.
bool writingExceptionNotice = false;

} // namespace

void __QlxDbgTrace(const char *format, ...)
{
    TraceState &state = traceState();
    state.mutex.lock();
    if (!state.sessionActive) {
        state.mutex.unlock();
        return;
    }
    va_list values;
    va_start(values, format);
    try {
        const auto text = formatText(format, values);
        writeLocked(state, text.get(), qint64(std::strlen(text.get())));
    } catch (...) {
        state.mutex.unlock();
        if (!writingExceptionNotice) {
            writingExceptionNotice = true;
            __QlxDbgTrace("Exception occurred in __QlxDbgTrace");
            writingExceptionNotice = false;
        }
        state.mutex.lock();
    }
    va_end(values);
    state.mutex.unlock();
}

void __QlxDbgTraceBytes(const QByteArray &bytes)
{
    TraceState &state = traceState();
    QMutexLocker locker(&state.mutex);
    if (!state.sessionActive)
        return;
    try {
        writeLocked(state, bytes.constData(), bytes.size());
    } catch (...) {
    }
}

void __QlxDbgTraceText(const QString &message)
{
    __QlxDbgTraceBytes(message.toLatin1());
}

void __QlxDbgTraceText(const char *message)
{
    __QlxDbgTraceBytes(QByteArray(message));
}

void __QlxDbgTraceLocation(const QByteArray &sourceFile, int line)
{
    char baseName[traceBaseNameSize];
    {
        QMutexLocker locker(&traceState().mutex);
        __QlxDbgTraceBaseName(sourceFile.constData(), baseName);
    }
    __QlxDbgTrace("%s[%d]", baseName, line);
}

namespace {

void writeLine(const QByteArray &sourceFile, int line, const QByteArray &message)
{
    char baseName[traceBaseNameSize];
    __QlxDbgTraceBaseName(sourceFile.constData(), baseName);
    TraceState &state = traceState();
    QMutexLocker locker(&state.mutex);
    if (!state.sessionActive)
        return;
    try {
        QByteArray text = baseName;
        text += '[' + QByteArray::number(line) + QByteArrayLiteral("]: ") + message + QByteArrayLiteral("\r\n");
        writeLocked(state, text.constData(), text.size());
    } catch (...) {
    }
}

} // namespace

void __QlxDbgTraceLine(const QByteArray &sourceFile, int line, const QString &message)
{
    writeLine(sourceFile, line, message.toLatin1());
}

void __QlxDbgTraceLine(const QByteArray &sourceFile, int line, const char *message)
{
    writeLine(sourceFile, line, QByteArray(message));
}

void __QlxDbgTraceBaseName(const char *path, char (&baseName)[traceBaseNameSize])
{
    const char *component = path;
    std::size_t length = 0;
    for (const char *cursor = path; *cursor != '\0';) {
        const std::size_t run = std::strcspn(cursor, "/");
        if (run > 0) {
            component = cursor;
            length = run;
        }
        cursor += run;
        cursor += std::strspn(cursor, "/");
    }
    length = std::min(length, std::size_t(traceBaseNameSize - 1));
    std::memcpy(baseName, component, length);
    baseName[length] = '\0';
}
