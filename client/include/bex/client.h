#pragma once

// korva's side of a self-update through bex, for applications on QtCore (Qt 6 or
// Qt 5.15): hand over to bex, then, on the next start, read how the update went.
//
//   bex::HandOver update(componentPath);
//   if (!update.start())
//       showError(update.errorString());   // nothing was started: korva goes on
//   else
//       quit();                            // bex waits until korva has exited
//
//   const bex::LastUpdate last = bex::LastUpdate::read(traceFolder);
//   if (last.isNew()) { tell(last); last.markSeen(); }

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
    // folder, and the application's arguments without its name.
    explicit HandOver(const QString &component);

    void setHelper(const QString &helper);
    void setInstallDirectory(const QString &installDirectory);
    // Unless set, the trace folder follows the install directory: <it>/logs.
    void setTraceFolder(const QString &traceFolder);
    // The arguments the application is relaunched with.
    void setArguments(const QStringList &arguments);

    QString helper() const { return helperPath; }
    QString installDirectory() const { return installPath; }
    QString traceFolder() const;
    QStringList arguments() const { return relaunchArguments; }

    // Empty when the update can go ahead; otherwise one plain sentence naming the
    // first problem found: the helper, the component (missing, not an executable
    // file, on a file system mounted noexec), the install directory or the trace
    // folder (not writable by this user), or an argument that KORVA_CMDLINE
    // cannot carry. Changes nothing.
    QString check() const;

    // Runs check(), creates the trace folder and starts bex detached: in a session
    // of its own, with standard input from the null device and its standard
    // output and error appended to <trace folder>/bex.out, the access word this
    // library was built with, and the arguments in KORVA_CMDLINE of bex's
    // environment only. False, with errorString() saying why, when nothing was
    // started. After true, the application should exit.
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
// Reading never fails: a missing, empty, half-written or foreign file gives an
// invalid LastUpdate whose errorString() says what was wrong.
class LastUpdate
{
public:
    static LastUpdate read(const QString &traceFolder);

    bool isValid() const { return problem.isEmpty(); }
    QString errorString() const { return problem; }

    // The state as bex wrote it: "waiting", "unpacking", "relaunching" while bex
    // works, "updated", "failed" or "stopped" once it has finished, or any other
    // word a newer bex may write, reported as it is.
    QString state() const { return stateName; }
    int exitStatus() const { return status; } // -1 until bex has finished
    QString failedStep() const { return step; }
    QString message() const { return failureMessage; }
    QString detail() const { return failureDetail; }
    QDateTime finished() const { return finishTime; } // invalid until bex has finished

    // Only the state "updated" is a success.
    bool isUpdated() const { return stateName == QLatin1String("updated"); }
    // "updated", "failed" or "stopped": the bex that wrote it has finished.
    bool isFinal() const;
    // Not final, and the bex that wrote it still runs.
    bool isInProgress() const;
    // Not final, and the bex that wrote it is gone (killed, power loss): after
    // "unpacking" the installation may be half updated.
    bool isCutOff() const;

    // Whether this outcome has not been marked seen yet: an application tells
    // each finished update once. A state that is not final is always new.
    bool isNew() const;
    // Remembers this outcome as told, in the trace folder.
    bool markSeen() const;

private:
    QString folder;
    QString problem;
    QString stateName;
    int status = -1;
    QString step;
    QString failureMessage;
    QString failureDetail;
    QDateTime finishTime;
    QString finishStamp;
    qint64 bexPid = 0;
};

} // namespace bex
