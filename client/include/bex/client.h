#pragma once

// korva's side of a self-update through bex, for applications on QtCore (Qt 6 or
// Qt 5.15): hand over to bex, then, on the next start, read how the update went.
//
//   bex::HandOver update(componentPath);
//   update.setArguments(argumentsWithoutTheUpdateOption);
//   if (!update.start())
//       showError(update.errorString());   // nothing was started: korva goes on
//   else                                   // bex waits until korva has exited;
//       QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
//
//   bex::LastUpdate last = bex::LastUpdate::read();
//   last.waitUntilFinal(10000);            // through bex's last moments
//   if (last.isNew() && last.markSeen())
//       tell(last);

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace bex {

// Starts bex to replace the running application with the update component:
// bex waits until the application has exited, runs the component in the install
// directory, and relaunches the application from there with its arguments.
class HandOver
{
public:
    // Defaults: bex beside the application (applicationDirPath() + "/bex"), the
    // application's own folder as install directory, its "logs" folder as trace
    // folder, and the application's arguments without its name: all of them,
    // so an option that asked for the update would ask again after the
    // relaunch. Call setArguments() without it.
    explicit HandOver(const QString &component);

    void setHelper(const QString &helper);
    void setInstallDirectory(const QString &installDirectory);
    // Unless set, the trace folder follows the install directory: <it>/logs; in
    // a build with BEX_SYSTEM_INSTALL_DIR, for that directory when this user
    // cannot write to it, a folder of this user's: <XDG_STATE_HOME>/korva/bex.
    void setTraceFolder(const QString &traceFolder);
    // The arguments the application is relaunched with.
    void setArguments(const QStringList &arguments);

    QString helper() const { return helperPath; }
    QString installDirectory() const { return installPath; }
    QString traceFolder() const;
    QStringList arguments() const { return relaunchArguments; }

    // Empty when the update can go ahead; otherwise one plain sentence naming the
    // first problem found and what to do about it: the helper, the component
    // (missing, not an executable file, on a file system mounted noexec), no ps
    // on the PATH that bex inherits, an update of the install directory already
    // in progress (its holder and the holder's user named where they can be
    // told; also while bex watches the new version; for the system install
    // directory, another user's update too), the install
    // directory or the trace folder (not writable by this user), an entry of the
    // install directory that this user cannot replace (a folder it cannot write
    // into; the first few thousand entries are looked at), a bex.out in the trace
    // folder that this user can neither use nor replace, or an argument that
    // cannot be passed on. Changes nothing.
    QString check() const;
    // In a build with BEX_SYSTEM_INSTALL_DIR, when the install directory is that
    // one and this user cannot write to it, check() does not refuse: the update
    // goes to bex-installer, which installs it as root after an administrator's
    // password (polkit asks). This sentence says so, to show before korva
    // exits; empty for every other update.
    QString authorizationNotice() const;

    // Whether the bex this library was built with relaunches the installed
    // application after a failed update that changed nothing (the build setting
    // BEX_RELAUNCH_ON_FAILURE): then the application comes back after any
    // failure that left it as it was, and LastUpdate tells it why.
    static bool relaunchesOnFailure();
    // How many seconds the bex this library was built with watches the new
    // version it relaunched (the build setting BEX_HEALTH_SECONDS; 0: no
    // watch): a new version that cannot run within that time (it cannot start,
    // exits 126 or 127, or crashes) is rolled back, and the old one relaunched.
    static int healthSeconds();

    // Runs check(), creates the trace folder and starts bex detached: in a session
    // of its own, with standard input from the null device, its standard output
    // and error in <trace folder>/bex.out (this user's file, begun afresh), no other descriptor of
    // the application's, the access word this library was built with, and the
    // arguments in bex's environment only. False, with errorString() saying why,
    // when nothing was started. After true, the application should exit.
    bool start(qint64 *pid = nullptr);
    QString errorString() const { return error; }

private:
    QString componentPath;
    QString helperPath;
    QString installPath;
    QString traceFolderPath; // empty: follows the install directory
    QStringList relaunchArguments;
    QString error;
};

// How the last update went, from the status file bex leaves in the trace folder.
// Reading never fails: a missing, empty, half-written or foreign file, one that
// is not a regular file of this user's or root's (root may have run the update
// of an installation of root's), or a LastUpdate that was never read, is
// invalid, and errorString() says what was wrong.
class LastUpdate
{
public:
    // Why an update did not succeed, in codes that stay the same across
    // versions of bex, for the application's own words.
    enum class Failure {
        None,             // updated, still in progress, or nothing valid was read
        SignatureRefused, // the component was refused before it ran: its signature, another product
        ComponentMissing, // the component was missing or could not be started: nothing was changed
        NothingChanged,   // the component failed and changed nothing (it exited 1)
        HalfInPlace,      // the component failed half way (it exited 3): the installation is half updated
        ComponentFailed,  // the component exited with another status: the installation's state is unknown
        ComponentCrashed, // the component was killed by a signal: the installation's state is unknown
        Stopped,          // a stop signal ended bex before it relaunched the new version
        CutOff,           // bex was killed or the machine went down: after unpacking began, unknown
        ProcessList,      // the process list could not be read: nothing was changed
        InstallDirectory, // the install directory could not be created or entered: nothing was changed
        RelaunchFailed,   // the new version is in place but could not be started
        RolledBack,       // the new version could not run and was rolled back: the old one runs again
        RollbackFailed,   // the new version could not run, and its rollback failed: the installation's state is unknown
        NoWorkingKorva,   // the korva bex relaunched last (the version put back, or the installed one after a
                          // failure) cannot run either: nothing runs; reinstall
        OlderVersion,     // the component was refused before it ran: its signed version is older than the
                          // installed one. Nothing changed; ship a newer version
        RolledBackVersion, // the component was refused before it ran: its signed version is not newer than one
                           // that could not run here and was rolled back. Nothing changed; ship a newer version
        NotAuthorized,    // the install directory is root's, and no administrator authorized the update (a
                          // wrong password, polkit's rules, or polkit could not be asked): nothing changed
        Other,            // a failure this library does not know (a newer bex's)
        AuthorizationDismissed, // as NotAuthorized, but the password prompt was dismissed: nothing changed
        NoAuthenticationAgent,  // as NotAuthorized, but no password prompt could be shown (no polkit
                                // authentication agent runs in the user's session): nothing changed
    };

    // From HandOver's default trace folder: applicationDirPath() + "/logs" (or, for an
    // update that goes through bex-installer, the user's folder; see HandOver).
    static LastUpdate read();
    static LastUpdate read(const QString &traceFolder);

    bool isValid() const { return problem.isEmpty(); }
    QString errorString() const { return problem; }

    // The state as bex wrote it: "waiting", "unpacking", "relaunching" while bex
    // works ("rollingBack" while it undoes an update whose new version could not
    // run), "watching" while it watches the new version, "updated", "failed",
    // "stopped" or "rolledBack" once it has finished, or any other word a newer
    // bex may write, reported as it is.
    QString state() const { return stateName; }
    int exitStatus() const { return status; } // -1 until bex has finished
    QString failedStep() const { return step; }
    QString message() const { return failureMessage; }
    QString detail() const { return failureDetail; }
    QDateTime finished() const { return finishTime; } // invalid until bex has finished
    int componentExitCode() const { return componentCode; } // -1 when no component ran
    int stopSignal() const { return signalNumber; }          // 0 when no stop came
    bool componentCrashed() const { return componentCrash; }
    // The process bex relaunched (the new version, or after a failure the
    // installed one); 0 when it relaunched nothing.
    qint64 relaunchedPid() const { return relaunchPid; }

    // Why the update did not succeed; None when it did or is still going on.
    Failure failure() const;
    // The update failed without changing the installation, and bex relaunched
    // the installed application itself (a build with BEX_RELAUNCH_ON_FAILURE):
    // this start of the application may be that relaunch.
    bool relaunchedAfterFailure() const;

    // Only the states "updated" and "watching" are a success.
    bool isUpdated() const
    {
        return stateName == QLatin1String("updated") || stateName == QLatin1String("watching");
    }
    // The update is done, and bex still watches the new version for a moment
    // (BEX_HEALTH_SECONDS): it would roll it back should it prove unable to run.
    // bex holds the update lock while it watches.
    bool isWatching() const;
    // The update is done, but bex stopped watching it before the end (it was
    // killed, the machine went down): nothing holds the update lock any more.
    // The new version stands, unwatched; it is updated and final.
    bool isWatchCutOff() const;
    // While bex waits (state "waiting"): the listed process that holds the
    // wait, by PID and program name ("korva"; any user's korva* holds it);
    // 0 and empty when none was listed. korva can say "close korva in the
    // other window".
    qint64 waitingForPid() const { return waitPid; }
    // The install directory of that update, absolute (the status file's target).
    QString target() const { return targetPath; }
    QString waitingForCommand() const { return waitCommand; }
    // The name of the user that process runs as (korva of another user's holds
    // the wait too); empty when bex could not tell.
    QString waitingForUser() const { return waitUser; }
    // "updated", "failed", "stopped" or "rolledBack", or "watching": the update
    // has an outcome, which the application may tell.
    bool isFinal() const;

    // A rolled-back update (state "rolledBack"): the version that could not run
    // (where bex knew it: a build with an update key), how it ended, and the
    // rollback's exit code (-1 when none ran).
    QString rolledBackVersion() const { return brokenVersion; }
    int unableToRunExitCode() const { return brokenExitCode; } // -1 unless it exited
    int unableToRunSignal() const { return brokenSignal; }     // 0 unless a signal ended it
    QString unableToRunError() const { return brokenError; }   // why it could not start; empty when it started
    // The last line the new version wrote to its standard error before it
    // proved unable to run ("error while loading shared libraries: …"), where
    // bex could read it back (its standard error a file, as HandOver's bex.out).
    QString unableToRunLastLine() const { return brokenLastLine; }
    int rollbackExitCode() const { return rollbackCode; }
    // Not final, and the update still goes on: the update lock of its install
    // directory is held (by bex, or by the component it started).
    bool isInProgress() const;
    // Not final, and nothing holds the update lock any more (bex was killed,
    // power loss): after "unpacking" the installation may be half updated.
    bool isCutOff() const;
    // Reads the status file again while the update is in progress, for at most
    // `msecs` milliseconds: a korva that bex has just relaunched sees the
    // outcome that bex writes a moment later. The wait lasts as long as the
    // update lock it began with is held, even while the status file cannot be
    // read. Returns isFinal().
    bool waitUntilFinal(int msecs);

    // Whether this outcome has not been marked seen yet: an application tells
    // each finished or cut-off update once. An update in progress is always new.
    bool isNew() const;
    // Remembers this outcome as told, in the trace folder (a file of this
    // user's alone). True only for the caller that marked it first, across
    // processes: tell the user when isNew() && markSeen(). An update in
    // progress is not remembered, and markSeen() is true for it: it is told at
    // every start. Never waits long: false when the seen file stays locked.
    bool markSeen() const;

private:
    QByteArray outcomeStamp() const;

    QString folder;
    QString problem = QStringLiteral("no status file was read");
    QString stateName;
    int status = -1;
    QString step;
    QString failureMessage;
    QString failureDetail;
    QDateTime finishTime;
    QString finishStamp;
    QString changeStamp;
    QString targetPath;
    int componentCode = -1;
    int signalNumber = 0;
    bool componentCrash = false;
    qint64 relaunchPid = 0;
    QString brokenVersion;
    int brokenExitCode = -1;
    int brokenSignal = 0;
    QString brokenError;
    QString brokenLastLine;
    int rollbackCode = -1;
    bool korvaRelaunchedLastCannotRun = false;
    qint64 waitPid = 0;
    QString waitCommand;
    QString waitUser;
    QString refusalKind;
};

} // namespace bex
