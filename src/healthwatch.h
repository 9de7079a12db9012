#pragma once

#include "childprocess.h"
#include "exitstatus.h"

#include <QString>

#include <functional>

// How the korva that bex relaunched after an update fared while bex watched it.
struct KorvaEnd {
    bool ended = false;  // it ended within the watch, or could not start
    int exitCode = -1;   // when it exited
    int signal = 0;      // when a signal ended it
    QString startError;  // why it could not start; empty when it started
    QString lastLine;    // the last line it wrote to its standard error, where bex could read it
};

// Whether `end` shows a korva that cannot run on this machine: it could not
// start, exited 126 or 127 (cannot execute; a library or interpreter missing),
// or crashed (SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE, SIGSYS, SIGTRAP).
// Anything else stands: still running, any other exit status, or a signal that
// is not a crash (a user's SIGTERM or SIGKILL).
bool unableToRun(const KorvaEnd &end);

// The end in a few words: "still running", "exit code 127", "killed by signal
// 11", "not started: <why>".
QString describeEnd(const KorvaEnd &end);

class SignedUpdate;
class StatusFile;

// What the watch needs of the update that relaunched korva, and nothing more.
class WatchedUpdate
{
public:
    // Starts korva from the install directory with `arguments`, to run on when
    // bex exits; throws (traced) when it cannot start. A korva started before
    // and ended since is let go.
    virtual QProcess &startKorva(const QString &arguments) = 0;
    // A run of the component, set up as the unpack's was.
    virtual void prepareComponentRun(ChildProcess &process, LastLine &lastWords) = 0;
    // Throws when a stop signal has come.
    virtual void stopIfAsked() = 0;

protected:
    ~WatchedUpdate() = default;
};

// The watch of the korva that bex relaunched (BEX_HEALTH_SECONDS): one that
// cannot run within the window is rolled back with the component's
// --rollback, and the old korva, put back, is relaunched and watched in turn.
// After a failure that changed nothing (BEX_RELAUNCH_ON_FAILURE), the
// installed korva is watched the same way. Failures are traced and thrown as
// the QString of their message, as every step of an update does.
class KorvaWatch
{
public:
    // `signedUpdate`: the checked component in a build with an update key,
    // which a rollback runs again; null otherwise.
    KorvaWatch(WatchedUpdate &update, StatusFile &status, SignedUpdate *signedUpdate,
               const QString &componentPath, const QString &installDirectory);

    // Relaunches the new korva and watches it: exitUpdated, or exitRolledBack
    // with rolledBackMessage().
    ExitStatus relaunchAndWatch(const QString &arguments);
    QString rolledBackMessage() const { return rollbackMessage; }
    // Relaunches the installed korva after a failure (`failureMessage`, the
    // outcome written before the watch) and watches it.
    void relaunchInstalled(const QString &arguments, const QString &failureMessage, int stopSignal);

private:
    KorvaEnd startAndWatch(const QString &arguments, qint64 *pid, const std::function<void()> &beforeWatch);
    KorvaEnd watchKorva();
    // `pid`: the new korva's, 0 when it did not start.
    void rollBack(const KorvaEnd &end, qint64 pid);
    bool rollBackThroughInstaller();
    bool runRollback();
    void relaunchRestored(const QString &arguments);

    WatchedUpdate &update;
    StatusFile &status;
    SignedUpdate *signedUpdate;
    QString componentPath;
    QString installDirectory;
    QProcess *korva = nullptr; // the last one started, never destroyed here: korva outlives bex
    QString rollbackMessage;
};
