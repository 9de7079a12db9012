#pragma once

#include "buildsettings.h"
#include "childprocess.h"
#include "exitstatus.h"
#include "healthwatch.h"
#include "statusfile.h"
#include "updatelock.h"

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class SignedUpdate;

struct ListingSearch;

// The managed application's executable, and the wildcards that find it in the
// process list and its arguments in the environment.
const QString applicationName = QStringLiteral("korva");
const QString environmentPattern = QStringLiteral("KORVA_CMDLINE*");
const QString processPattern = QStringLiteral("korva*");

// Waits at least `msec` milliseconds: pending events (and with them the signals of
// child processes) are handled once, at the start, then the calling thread sleeps
// the whole interval, on every version of Qt. A stop signal ends the wait early.
void waitWithEvents(int msec);

// The value of the first entry of `environment` ("NAME=value" entries up to a
// null pointer, in their own order) that `pattern` matches; null when none.
QString environmentValue(const char *const *environment, const QString &pattern);
// The arguments korva is relaunched with, from the text that carries them.
QStringList relaunchArgumentList(const QString &arguments);

// Runs the whole update once the event loop has started: wait for korva to leave
// the process list, unpack the update component into the target directory,
// relaunch korva from there, and quit with a status that tells how it went.
// Every step is traced; a step that fails traces its message and throws it as a
// QString, which Start() traces once more before the exit line.
class UpdateHelper : public QObject, private WatchedUpdate
{
    Q_OBJECT

public:
    explicit UpdateHelper(QObject *parent = nullptr);
    ~UpdateHelper() override;

    // Traces the exit line and makes the event loop return `status`.
    static void exitUpdateHelper(ExitStatus status = exitUpdated);

Q_SIGNALS:
    // The current listing's command has ended (or could not start).
    void readProcessListComplete();

public Q_SLOTS:
    void Start();
    void readProcessList();
    void readProcessListFinished();

private:
    // Thrown where a run may stop once a stop signal has come.
    struct StopRequested {};

    ExitStatus runUpdate();
    void stopIfAsked() override;
    // Traces a stop signal that came during the run; the status the run ends with.
    ExitStatus noteStop(ExitStatus status);
    // False when another bex is updating the same directory (traced); true when
    // the lock is held, or could not be made at all (traced, and bex goes on).
    bool takeUpdateLock();
    // A build with a system install directory, updating it as root: waits while
    // another user's bex holds the lock of that directory, then takes it.
    void waitForSystemUpdateLock();
    // That version is installed already (another user's update installed it):
    // korva is relaunched at once, as updated, with nothing unpacked.
    ExitStatus relaunchInstalledAlready(const QString &version);

    // Process-list watcher.
    bool waitForProcessShutdown();
    // The first line of a fresh listing that shows a running process named
    // `pattern`, or a null string. Throws (traced) when the listing fails.
    QString findProcess(const QString &pattern);
    // Records the process that holds the wait and returns its line.
    QString holdingProcess(const ListingSearch &search);
    // Traces and throws the listing failure; `cause` in plain words goes to the
    // status file.
    [[noreturn]] void failListing(const QString &cause);
    QStringList getProcessList();
    void startListing();
    void waitForListing();
    // Why the listing that just ended failed, in plain words; empty when it did not.
    QString listingFailure() const;
    void releaseListing();
    void appendListingLines(bool includeUnfinishedLine);

    // Extraction.
    bool extractSetupComponent(const QString &componentPath);
    // Tells the status file when the component starts and how it ends, with
    // the last line it wrote to its standard error.
    void watchComponent(QProcess &process, const LastLine &lastWords);
    bool extractComponent(const QString &componentPath);
    bool runUnpackProcess(const QString &componentPath, const QString &unpackPath);
    // A component's process as every run of it starts: bex's rules for
    // children, its output relayed (the last line of its errors kept in
    // `lastWords`), a session of its own, and the update lock shared.
    void prepareComponentRun(ChildProcess &process, LastLine &lastWords) override;
    // A build with an update key: the component, checked against the vendor's
    // signature, becomes signedUpdate; throws (traced) when it must not run.
    void checkComponent(const QString &componentPath, const QString &installDirectory);
    // A build with a system install directory: bex-installer unpacks the
    // checked component as root (see SignedUpdate::runsThroughInstaller).
    bool unpackThroughInstaller(const QString &componentPath);

    // Relaunch.
    QString relaunchArguments(const QString &pattern) const;
    void startProcess(const QString &arguments);
    QProcess &startKorva(const QString &arguments) override;

    ChildProcess *listProcess = nullptr;
    bool listFinished = false;
    QStringList processList;
    QByteArray unfinishedLine; // of the current listing, until its line feed arrives
    bool readingListing = false;

    // Never destroyed while bex runs: destroying a QProcess stops its child, and
    // the relaunched korva must outlive bex.
    QProcess *relaunchProcess = nullptr;
    // Handed to the component too: the lock lasts as long as the unpack, even
    // when bex itself is killed.
    UpdateLock updateLock;
    // Every user's bex takes this one too for the system install directory:
    // held until bex exits.
    UpdateLock systemUpdateLock;
    StatusFile statusFile;
    QString failureMessage; // of a failed run, as traced
    QString startDirectory; // where bex started: a relative -t is relative to it
    QString korvaArguments; // as korva left them, once korva has gone
    // A build with an update key: the checked component, open for as long as
    // bex runs (a rollback runs the very bytes that were checked), and its
    // version record. Empty in other builds.
    // Its deleter comes with it (checkComponent): a build without an update key
    // has no SignedUpdate to destroy, nor the code to.
    std::unique_ptr<SignedUpdate, void (*)(SignedUpdate *)> signedUpdate{nullptr, nullptr};
};
