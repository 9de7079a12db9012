#pragma once

#include <QDir>
#include <QFile>

// Creates every missing directory along the path of `directory`, exactly as named
// (no white space trimmed, ':' an ordinary character). Returns true when the
// directory exists at the end, following symbolic links; false at the first
// element that exists but is not a directory, or cannot be created.
bool makePath(const QDir &directory);

// Copies `source` into `destination` under the same file name, with owner-only
// read, write and execute permissions. Returns true when the copy was made, or was
// not needed because the source already lies in `destination`; false when a read
// or write fails, in which case an existing target is left as it was. The source
// is left closed.
bool copyToDirectory(QFile &source, const QDir &destination);

// Replaces the directory entry `path` with a new regular file holding `content`:
// written beside it, flushed to disk and renamed over it, so that a reader sees
// the old or the new content whole, and a symbolic link at `path` is replaced
// rather than written through. Whatever the old file's owner or mode, the
// folder's permissions decide. Returns why it failed, leaving nothing new
// behind; empty on success.
QString replaceFile(const QString &path, const QByteArray &content);
