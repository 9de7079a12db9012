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

// "<temporary directory>/<prefix>-<user ID>": a folder for files of this user
// that others must not be able to create or replace first.
QString privateTemporaryDirectoryPath(const QString &prefix);

// Creates `path` with access for its owner only when missing. Returns true when
// it is then a real directory (not a symbolic link) owned by this user, with no
// access for anybody else; false otherwise, and nothing is changed.
bool makePrivateDirectory(const QString &path);
