#pragma once

#include "childprocess.h"

#include <QByteArray>
#include <QObject>
#include <QString>

// One run of the staged component, as root, in the install directory: a clean
// environment (a fixed PATH and the caller's PID, BEX_UPDATE_PID), no new privileges for anything
// it starts (PR_SET_NO_NEW_PRIVS), the null device for its input and output,
// and no descriptor of the installer's but the copy it runs from. Its standard
// error is kept for its last line. finished() comes once.
class EngineRun : public QObject
{
    Q_OBJECT

public:
    explicit EngineRun(QObject *parent = nullptr);

    // Runs `runPath` (the copy, open at `copy`) with `argument` in the folder
    // open at `installDirectory`, for the bex at `callerPid` (0: none known):
    // the engine leaves that bex and what it started out of its check that
    // nothing runs from the installation (bex may live there).
    void start(const QByteArray &runPath, int copy, int installDirectory, const QString &argument,
               qint64 callerPid = 0);

Q_SIGNALS:
    // `exitStatus` as the component ended (128 + the signal when it crashed);
    // `started` false when it could not start at all (exitStatus 127): then
    // nothing of it ran.
    void finished(int exitStatus, const QString &lastLine, bool started);

private:
    ChildProcess process;
    LastLine lastLine;
};

// The only environment the engine gets.
inline constexpr char fixedPath[] = "/usr/sbin:/usr/bin:/sbin:/bin";
