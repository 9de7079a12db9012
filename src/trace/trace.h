#pragma once

// The trace log: one plain-text file per installation, to which every run appends
// a banner and then one line per step. Lines are written only while a session is
// active; every piece is flushed as soon as it is written, so a crash loses nothing
// that was traced before it.

#include <QByteArray>
#include <QString>

inline constexpr int traceBaseNameSize = 512;

// Opens the trace file at `path` (file-name encoding; a null path reuses the last
// path, initially /tmp/qlxsprt.trace), appends to it and writes the session banner.
// A second call while the file is open changes nothing.
void __QlxDbgTraceBegin(const QByteArray &path, const QByteArray &sourceFile);

// Writes the closing banner and closes the file; does nothing without a session.
void __QlxDbgTraceEnd();

// printf-style piece. Only for fixed formats: messages go through __QlxDbgTraceText.
void __QlxDbgTrace(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Writes the message unchanged ('%' included); text beyond Latin-1 becomes '?'.
void __QlxDbgTraceText(const QString &message);
void __QlxDbgTraceText(const char *message);
void __QlxDbgTraceBytes(const QByteArray &bytes);

// Writes "<base name of sourceFile>[<line>]".
void __QlxDbgTraceLocation(const QByteArray &sourceFile, int line);

// Copies the last non-empty '/'-separated component of `path` into `baseName`,
// cut to fit with its terminating NUL; a path without any component gives "".
void __QlxDbgTraceBaseName(const char *path, char (&baseName)[traceBaseNameSize]);

// One trace line: "<file>[<line>]: <message>\r\n".
#define QLX_DBG_TRACE(message)                                   \
    do {                                                         \
        __QlxDbgTraceLocation(QByteArray(__FILE__), __LINE__);   \
        __QlxDbgTrace(": ");                                     \
        __QlxDbgTraceText(message);                              \
        __QlxDbgTrace("\r\n");                                   \
    } while (false)
