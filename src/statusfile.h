#pragma once

#include "exitstatus.h"
#include "healthwatch.h"
#include "signature.h"

#include <QJsonObject>
#include <QString>

// BEX.status.json beside the trace: how this run is going, or how it ended, for
// korva to read on its next start. Only the run that holds the update lock
// writes it; it is replaced whole and atomically at every change of state, so a
// reader sees either the previous or the new version, and a run cut off (power
// loss, SIGKILL) leaves the state it had reached with the PID of a dead bex.
// A file that cannot be written is traced and told on standard error once, and
// the old one is removed where possible, so that an earlier run's outcome never
// passes for this run's. Without a usable trace folder there is no file, and
// nothing else changes.
class StatusFile
{
public:
    // What bex was doing when a step failed.
    enum class Step { Listing, Directory, Signature, Authorization, Unpack, Relaunch, Rollback, Restored };

    // Starts the record in `folder` in the state "waiting".
    void begin(const QString &folder, const QString &component, const QString &target);
    // The listed process that holds the wait; written only when it changes.
    void waitingFor(const QString &pid, const QString &command);
    void unpacking();
    // bex checks the component's signature: a failure now is the signature's.
    void verifying();
    // The component was refused for its signed version alone: the field
    // "refusal" says which way ("olderVersion", "rolledBackVersion").
    void versionRefused(VersionRefusal refusal);
    // No administrator authorized the update: "refusal" says how the
    // authorization ended ("notAuthorized", "dismissed", "noAgent").
    void authorizationRefused(const QString &how);
    // The version was installed already, by another update: nothing ran.
    void installedAlready();
    // bex is in the install directory: a failure from now on is the unpack's.
    void targetEntered();
    // bex has handed the component to bex-installer, which asks polkit (an
    // administrator's password, maybe) before it runs it as root: the state
    // "authorizing"; a failure now is the authorization's.
    void authorizing();
    // bex-installer ran the component as root: "unpackedAsRoot" says so, and
    // a failure from now on is the unpack's.
    void unpackedAsRoot();
    // `lastWords`: the last line the component wrote to its standard error,
    // which says why it failed.
    void componentEnded(int exitCode, bool crashed, const QString &lastWords = QString());
    void relaunching();
    // bex relaunches the installed korva after a failure: the state says so
    // until finish(), which still records the failure of the step that failed.
    void relaunchingAfterFailure();
    void relaunched(qint64 pid);
    // The relaunched korva is watched for `seconds`: the update is done (its
    // finished stamp is now, and stays when the watch ends well).
    void watching(int seconds);
    // The watched korva cannot run: how it ended (an exit code or a signal), or
    // why it could not start, and the last line it wrote to its standard error.
    void unableToRun(qint64 pid, const KorvaEnd &end);
    // The component undoes the update; its end, with the last line it wrote to
    // its standard error; the version undone, where bex knows it.
    void rollingBack(const QString &version);
    void rollbackEnded(int exitCode, bool crashed, const QString &lastWords);
    // The old korva, put back, is relaunched: a failure from now on is the
    // restored version's.
    void relaunchingAfterRollback();
    // The korva bex relaunched last (the version put back, or the installed one
    // after a failure) cannot run either: how it ended, or why it could not
    // start. No korva is left running.
    void relaunchedUnableToRun(qint64 pid, const KorvaEnd &end);
    // The cause of a failure in plain words, where the step knows it better than
    // bex can tell afterwards (a listing that failed).
    void setDetail(const QString &detail);
    // The final state: "updated" for exitUpdated, "stopped" for exitStopped,
    // else "failed" with the step, the failure message as traced and its cause.
    // `stopSignal`, when not 0, is the stop signal that came during the run.
    // Written again with the same status, it keeps its finished stamp: an
    // outcome written before bex watches the korva it relaunched is the same
    // outcome when that korva runs.
    void finish(ExitStatus exitStatus, const QString &failureMessage, int stopSignal = 0);

    Step currentStep() const { return step; }
    // The component's exit code, or the signal's number when it crashed; -1
    // while no end of a component was seen.
    int componentExitCode() const;
    bool componentCrashed() const;

private:
    void enter(const char *state, Step step);
    void noteEnd(const QString &run, int exitCode, bool crashed, const QString &lastWords);
    QString inferredDetail() const;
    void write();
    void writeFailed(const QString &reason);

    QString path; // empty: no file
    QJsonObject record;
    Step step = Step::Listing;
    QString component;
    QString target;
    QString detail;
    QString updateFinished; // when the update was done, once a watch began
    // The last outcome written, and when: the same outcome written again keeps it.
    int finishedStatus = -1;
    QString finishedStamp;
    bool writeFailureTold = false;
};
