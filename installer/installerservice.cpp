/*
 * Takes update and rollback calls off the bus, holds each as a Request and answers it later. An
 * update goes from Update() through polkit's answer in authorized() to the queue, then through
 * runNext(), stage(), staged(), run() and ran(); a rollback joins at the queue with the copy kept
 * from the last update. `running` is the slot that lets one request at a time be copied and run. A
 * request ends in done(), which frees it and starts the next. The copy and its check have a thread
 * of their own; the lists stay on the service's thread and need no lock.
 */
#include "installerservice.h"

#include "buildsettings.h"
#include "installerinterface.h"
#include "rootversionrecord.h"
#include "recovery.h"
#include "updatehelper.h"

#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QThread>

#include <cstdio>

namespace {

// A caller's watch has ended this long after its update's reply at the latest:
// korva has to start before the watch begins.
constexpr int watchStartAllowanceSeconds = 30;
// An installer with nothing to do leaves; the bus starts it again.
constexpr int idleSeconds = 60;
// Requests open at once, all users together: each holds a descriptor of its
// caller's and a question to polkit, never a copy.
constexpr std::size_t mostOpenRequests = 64;

UpdateKey builtInKey()
{
    return {QByteArray(updateKey), applicationName};
}

} // namespace

// One open call, from its message to its reply. `requests` owns it; the queue, `running`, the
// worker and the signal handlers hold bare pointers, so nothing may use one after done().
struct InstallerService::Request {
    QDBusMessage message;
    uint user = 0;
    bool rollback = false;
    QDBusUnixFileDescriptor callersComponent; // the caller's, until it is copied
    QByteArray signature;
    QString version;
    std::unique_ptr<TrustedDirectory> directory;
    std::shared_ptr<StagedComponent> component;
    // The record as runNext() found it, which ran() writes back when the engine changed nothing.
    InstalledVersion recordBefore;
    SignatureCheck copyCheck;
    // Set on the main thread while the worker may be reading it during the copy, hence atomic.
    std::atomic<bool> callerLeft{false};
    // These three are children of the service, not of the request, so done() has to disconnect and
    // delete them. Those a request did not need stay null.
    Authorization *authorization = nullptr;
    EngineRun *engine = nullptr;
    QDBusServiceWatcher *callerWatch = nullptr;
};

// What Rollback() needs of the last successful update. Its share in the component keeps the copy
// open after the update's request is gone, so the same bytes can run again.
struct InstallerService::Installed {
    QString caller;
    std::shared_ptr<StagedComponent> component;
    QString version;
};

InstallerService::InstallerService(const QDBusConnection &bus, int watchSeconds, QObject *parent)
    : QObject(parent)
    , bus(bus)
    , watchSeconds(watchSeconds)
{
    rollbackWindow.setSingleShot(true);
    rollbackWindow.setInterval((watchSeconds + watchStartAllowanceSeconds) * 1000);
    connect(&rollbackWindow, &QTimer::timeout, this, [this] { installed.reset(); });
    idleTimer.setSingleShot(true);
    // Longer than the rollback window by `idleSeconds`, so the process does not leave while a
    // rollback is still on offer: with a watch of 60 seconds, 150 seconds against 90.
    idleTimer.setInterval((idleSeconds + watchSeconds + watchStartAllowanceSeconds) * 1000);
    connect(&idleTimer, &QTimer::timeout, this, [this] {
        // With a request open the timeout has no effect; done() starts the timer again when that
        // request ends.
        if (requests.empty())
            Q_EMIT idle();
    });
    idleTimer.start();
}

// Defined here because the unique_ptr members need Request and Installed to be complete types when
// they delete them.
InstallerService::~InstallerService() = default;

// Makes the checks that need no authorization, puts the question to polkit and returns without
// waiting. With the reply delayed, the 0 returned here reaches nobody: the caller's answer is a
// message sent explicitly, from here, from refuse() or from ran().
int InstallerService::Update(const QDBusUnixFileDescriptor &component, const QDBusUnixFileDescriptor &signature,
                             QString &)
{
    setDelayedReply(true);
    // The bus tells the user ID, not the caller. No valid answer means the name is no longer on
    // the bus.
    const QDBusReply<uint> user = bus.interface()->serviceUid(message().service());
    if (!user.isValid()) {
        bus.send(message().createErrorReply(QLatin1String(installerRefused), QStringLiteral("the caller left")));
        return 0;
    }
    for (const auto &open : requests) {
        if (open->user == user.value()) {
            bus.send(message().createErrorReply(QLatin1String(installerBusy),
                                                QStringLiteral("an update of this user's is waiting for "
                                                               "authorization or running already")));
            return 0;
        }
    }
    if (requests.size() >= mostOpenRequests) {
        bus.send(message().createErrorReply(QLatin1String(installerBusy),
                                            QStringLiteral("too many updates are waiting: try again later")));
        return 0;
    }
    // Entered in the list before the remaining checks, so that one that fails can end it through
    // refuse() like a later failure.
    requests.push_back(std::make_unique<Request>());
    Request *request = requests.back().get();
    request->message = message();
    request->user = user.value();
    request->directory = std::make_unique<TrustedDirectory>(QByteArray(systemInstallDirectory));
    if (!request->directory->refusal().isEmpty())
        return refuse(request, installerRefused, request->directory->refusal()), 0;
    const QString unfit = unfitComponent(component.fileDescriptor());
    if (!unfit.isEmpty())
        return refuse(request, installerRefused, unfit), 0;
    QString signatureRefusal;
    request->signature = readHandedSignature(signature.fileDescriptor(), &signatureRefusal);
    if (!signatureRefusal.isEmpty())
        return refuse(request, installerRefused, signatureRefusal), 0;
    // A version that may not be installed ends the request here, before anybody is prompted for
    // it.
    if (!passesRecord(request, RootVersionRecord(request->directory->descriptor()).read()))
        return 0;
    // Keeps the caller's file open after this call has returned, for the copy that may come much
    // later.
    request->callersComponent = component;
    request->authorization = new Authorization(bus, message().service(), this);
    connect(request->authorization, &Authorization::answered, this,
            [this, request](Authorization::Answer answer, const QString &why) { authorized(request, answer, why); });
    // A caller that leaves gets no installation: its question is withdrawn,
    // and its copy, if it is being made, stopped.
    request->callerWatch = new QDBusServiceWatcher(message().service(), bus,
                                                   QDBusServiceWatcher::WatchForUnregistration, this);
    // The flag works past the prompt too: runNext() drops a queued request, and staged() drops one
    // whose copy was stopped or had just finished. An engine that has started is left to finish.
    connect(request->callerWatch, &QDBusServiceWatcher::serviceUnregistered, this, [request] {
        request->callerLeft = true;
        request->authorization->cancel();
    });
    request->authorization->ask(QLatin1String(installerActionId), request->version);
    return 0;
}

// Asks polkit nothing: the right to roll back comes from being the same bus connection whose
// update just succeeded. The request goes straight to the queue, and runNext() opens its
// directory.
int InstallerService::Rollback(QString &)
{
    setDelayedReply(true);
    // Also refuses when the window has run out, since its timer empties `installed`.
    if (!installed || installed->caller != message().service()) {
        bus.send(message().createErrorReply(QLatin1String(installerNothingToRollBack),
                                            QStringLiteral("no update of this caller's may be rolled back now")));
        return 0;
    }
    requests.push_back(std::make_unique<Request>());
    Request *request = requests.back().get();
    request->message = message();
    request->rollback = true;
    // Takes a share of the copy before `installed` is emptied below, which would otherwise close
    // the file.
    request->component = installed->component;
    request->version = installed->version;
    installed.reset(); // once
    rollbackWindow.stop();
    authorizedRequests.push_back(request);
    runNext();
    return 0;
}

// The request is freed when this returns, so a caller has to return at once and not touch it
// again.
void InstallerService::refuse(Request *request, const char *error, const QString &message)
{
    bus.send(request->message.createErrorReply(QLatin1String(error), message));
    done(request);
}

// Needs the signature but none of the component's bytes, so it can run twice: before the prompt
// and again right before the copy. After false the request no longer exists.
bool InstallerService::passesRecord(Request *request, const InstalledVersion &record)
{
    const SignatureCheck check = checkSignatureAlone(request->signature, builtInKey(), record);
    if (!check.refusal.isEmpty())
        return refuse(request, installerRefused, check.refusal), false;
    request->version = check.version;
    if (isInstalledAlready(request->version, record))
        return refuse(request, installerAlreadyInstalled,
                      QStringLiteral("%1 %2 is installed already").arg(applicationName, request->version)),
               false;
    return true;
}

// Yes puts the request at the end of the queue. The other answers end it, each with its own error
// name, so a caller can tell a dismissed prompt from a missing agent.
void InstallerService::authorized(Request *request, Authorization::Answer answer, const QString &why)
{
    switch (answer) {
    case Authorization::Answer::Yes:
        authorizedRequests.push_back(request);
        return runNext();
    case Authorization::Answer::Dismissed:
        return refuse(request, installerDismissed, why);
    case Authorization::Answer::NoAgent:
        return refuse(request, installerNoAgent, why);
    case Authorization::Answer::No:
        break;
    }
    refuse(request, installerNotAuthorized, why);
}

// Called when the queue has grown or the slot has come free. It does nothing while a request is
// under way, so calling it once too often does no harm.
void InstallerService::runNext()
{
    if (running || authorizedRequests.empty())
        return;
    Request *request = authorizedRequests.front();
    authorizedRequests.pop_front();
    // Taken before the checks: when one fails, done() sees that this request held the slot, frees
    // it and goes on to the next.
    running = request;
    // The directory is walked again: it may have been replaced since the request came.
    request->directory = std::make_unique<TrustedDirectory>(QByteArray(systemInstallDirectory));
    if (!request->directory->refusal().isEmpty())
        return refuse(request, installerRefused, request->directory->refusal());
    // No signature or record check for a rollback: its copy passed both for the update it undoes,
    // and the version floor would stand in its way.
    if (request->rollback)
        return run(request, QStringLiteral("--rollback=") + QLatin1String(systemInstallDirectory));
    if (request->callerLeft)
        return done(request); // nobody to tell
    // The run before may have installed this version, or a newer one.
    request->recordBefore = RootVersionRecord(request->directory->descriptor()).read();
    // On false the request is gone, and the next one may already have been started from within
    // done().
    if (passesRecord(request, request->recordBefore))
        stage(request);
}

// The copy and its check read up to 4 GiB: off the main thread, which goes on
// answering the bus (other callers, polkit, a caller that leaves).
void InstallerService::stage(Request *request)
{
    // The worker fills `component` and `copyCheck`, which the main thread reads after finished()
    // has come. `running` stays set meanwhile, so no second copy starts.
    QThread *worker = QThread::create([request] {
        request->component = std::make_shared<StagedComponent>(
            request->directory->descriptor(), request->callersComponent.fileDescriptor(), &request->callerLeft);
        if (request->component->refusal().isEmpty())
            request->copyCheck = checkSignatureContent(request->component->descriptor(), request->signature,
                                                       builtInKey(), request->recordBefore);
    });
    // `this` as the context brings the call back to the service's thread, where the lists and the
    // bus are used.
    connect(worker, &QThread::finished, this, [this, worker, request] {
        worker->deleteLater();
        staged(request);
    });
    worker->start();
}

// Decides whether the finished copy may run. The caller's leaving is looked at first, because a
// copy stopped for that reason also carries a refusal, and nobody is left to read it.
void InstallerService::staged(Request *request)
{
    request->callersComponent = QDBusUnixFileDescriptor(); // the caller's file is the caller's again
    if (request->callerLeft)
        return done(request);
    if (!request->component->refusal().isEmpty())
        return refuse(request, installerRefused, request->component->refusal());
    // What was authorized is what runs: the copy, whose bytes were just checked.
    if (!request->copyCheck.refusal.isEmpty())
        return refuse(request, installerRefused, request->copyCheck.refusal);
    // The user was asked about `request->version`, so a signature that passes but names another
    // version is not enough.
    if (request->copyCheck.version != request->version)
        return refuse(request, installerRefused, QStringLiteral("the signature changed during the copy"));
    // Written before the engine starts: should the engine or the installer die midway, the record
    // on disk already names the version that may be partly installed. When it cannot be written,
    // the engine is not run.
    const QString recordFailure = RootVersionRecord(request->directory->descriptor())
                                      .write(withPending(request->recordBefore, request->version));
    if (!recordFailure.isEmpty())
        return refuse(request, installerRefused,
                      QStringLiteral("the version record cannot be written: %1").arg(recordFailure));
    run(request, QStringLiteral("--unpack=") + QLatin1String(systemInstallDirectory));
}

void InstallerService::run(Request *request, const QString &argument)
{
    request->engine = new EngineRun(this);
    // Connected before start(), so that a start that fails at once is heard too.
    connect(request->engine, &EngineRun::finished, this,
            [this, request](int exitStatus, const QString &lastLine, bool started) {
                ran(request, exitStatus, lastLine, started);
            });
    // The bus tells who the caller is: its bex may run from the installation.
    const QDBusReply<uint> callerPid = bus.interface()->servicePid(request->message.service());
    // A caller that has left has no PID to give; the 0 then leaves BEX_UPDATE_PID out of the
    // engine's environment.
    request->engine->start(request->component->runPath(), request->component->descriptor(),
                           request->directory->descriptor(), argument, callerPid.isValid() ? callerPid.value() : 0);
}

// Brings the record in line with how the engine ended, then replies. For an update from 1.4 to
// 1.5, exit status 0 records 1.5 as installed; an engine that did not start or changed nothing
// gets the earlier record put back; another ending, such as 139 after a crash, leaves 1.5 pending.
void InstallerService::ran(Request *request, int exitStatus, const QString &lastLine, bool started)
{
    const RootVersionRecord record(request->directory->descriptor());
    QString recordFailure;
    // A rollback that fails leaves the record as it is, and cannot be asked for again, since
    // Rollback() has already emptied `installed`.
    if (request->rollback) {
        if (exitStatus == 0)
            recordFailure = record.write(withRolledBack(record.read(), request->version));
    } else if (exitStatus == 0) {
        recordFailure = record.write(withInstalled(record.read(), request->version));
        // Takes the place of an offer still open to an earlier caller: just the latest update can
        // be undone. With a watch of 0 no copy is kept.
        if (watchSeconds > 0) {
            installed = std::make_unique<Installed>();
            installed->caller = request->message.service();
            installed->component = request->component;
            installed->version = request->version;
            rollbackWindow.start();
        }
    } else if (!started || exitStatus == componentExitNothingChanged) {
        recordFailure = record.write(request->recordBefore); // nothing changed: nothing pending
    }
    // The pending version written before the run still counts as the floor;
    // the system's log (the bus keeps the installer's standard error) tells.
    if (!recordFailure.isEmpty())
        std::fprintf(stderr, "bex-installer: the version record could not be written: %s\n",
                     recordFailure.toLocal8Bit().constData());
    // A record that could not be written does not alter the reply, which tells how the engine
    // ended.
    bus.send(request->message.createReply({exitStatus, lastLine}));
    done(request);
}

// Takes a request off the list, however it ended, and frees it. Sends no reply itself: one that is
// due has to be sent before.
void InstallerService::done(Request *request)
{
    // Nothing of the request's may call back once it is gone.
    for (QObject *part : std::initializer_list<QObject *>{request->authorization, request->engine, request->callerWatch}) {
        if (part) {
            QObject::disconnect(part, nullptr, this, nullptr);
            // Deleted later, not here: this call may have come from a signal of that very object.
            part->deleteLater();
        }
    }
    const bool wasRunning = running == request;
    for (auto it = authorizedRequests.begin(); it != authorizedRequests.end();)
        it = *it == request ? authorizedRequests.erase(it) : it + 1;
    requests.remove_if([request](const std::unique_ptr<Request> &open) { return open.get() == request; });
    idleTimer.start();
    if (wasRunning) {
        // Cleared first, as runNext() returns at once while the slot is taken. If the next request
        // fails its checks, this function is entered again for that one.
        running = nullptr;
        runNext();
    }
}
