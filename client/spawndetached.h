#pragma once

#include <QString>
#include <QStringList>

namespace bex {

// Starts `program` as a daemon: the child of a child that has exited (so
// neither the application's child nor the leader of a session), in a session
// of its own, with the default signal mask, standard input from the null device,
// standard output and error into `outputFile` (begun afresh, never through a
// symbolic link), and no other descriptor of the application's. `environment`
// holds "NAME=value" entries. Returns its process ID, or -1 with `error` set.
// Opens `path` to capture bex's output: this user's regular file, begun afresh,
// never through a link and never blocking; anything else there is replaced by
// a fresh file where this user may remove it. -1 when neither can be had.
int openCaptureFile(const QString &path);

qint64 spawnDetached(const QString &program, const QStringList &arguments, const QStringList &environment,
                     const QString &outputFile, QString *error);

} // namespace bex
