#pragma once

// The trace log: one plain-text file per installation, to which every run appends
// a banner and then one line per step. Lines are written only while a session is
// active. The file is opened for appending and every line goes out in one write
// as soon as it is traced: a crash loses nothing traced before it, and two runs
// sharing the file never overwrite each other's lines or split one.

#include <QByteArray>
#include <QString>

inline constexpr int traceBaseNameSize = 512;

// Opens the trace file at `path` (file-name encoding; a null path reuses the last
// path, initially /tmp/qlxsprt.trace), appends to it and writes the session banner.
// A second call while the file is open changes nothing.
void __QlxDbgTraceBegin(const QByteArray &path, const QByteArray &sourceFile);

// Why the file of the active session could not be opened (the operating system's
// reason); empty when it is open or no session is active. Without a file, every
// writer does nothing.
QString __QlxDbgTraceOpenError();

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

// Writes "<base name of sourceFile>[<line>]: <message>\r\n" in one piece; the
// message is written unchanged, text beyond Latin-1 as '?'.
void __QlxDbgTraceLine(const QByteArray &sourceFile, int line, const QString &message);
void __QlxDbgTraceLine(const QByteArray &sourceFile, int line, const char *message);

// One trace line, located at the call site.
#define QLX_DBG_TRACE(message) __QlxDbgTraceLine(QByteArray(__FILE__), __LINE__, message)
