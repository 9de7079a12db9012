#include "installerservice.h"

#include "buildsettings.h"
#include "installerinterface.h"
#include "rootversionrecord.h"
#include "signature.h"
#include "recovery.h"
#include "updatehelper.h"

#include <QDBusServiceWatcher>

#include <cstdio>

namespace {

// A caller's watch has ended this long after its update's reply at the latest:
// korva has to start before the watch begins.
constexpr int watchStartAllowanceSeconds = 30;
// An installer with nothing to do leaves; the bus starts it again.
constexpr int idleSeconds = 60;

UpdateKey builtInKey()
{
    return {QByteArray(updateKey), applicationName};
}

} // namespace

struct InstallerService::Request {
    QDBusMessage message;
    bool rollback = false;
    std::unique_ptr<TrustedDirectory> directory;
    std::shared_ptr<StagedComponent> component;
    QString version;
    InstalledVersion recordBefore;
    Authorization *authorization = nullptr;
    EngineRun *engine = nullptr;
    QDBusServiceWatcher *callerWatch = nullptr;
};

struct InstallerService::Installed {
    QString caller;
    std::shared_ptr<StagedComponent> component;
    QString version;
    QElapsedTimer since;
};

InstallerService::InstallerService(const QDBusConnection &bus, int watchSeconds, QObject *parent)
    : QObject(parent)
    , bus(bus)
    , watchSeconds(watchSeconds)
{
    idleTimer.setSingleShot(true);
    idleTimer.setInterval((idleSeconds + watchSeconds + watchStartAllowanceSeconds) * 1000);
    connect(&idleTimer, &QTimer::timeout, this, [this] {
        if (!request)
            Q_EMIT idle();
    });
    idleTimer.start();
}

InstallerService::~InstallerService() = default;

int InstallerService::Update(const QDBusUnixFileDescriptor &component, const QDBusUnixFileDescriptor &signature,
                             QString &)
{
    setDelayedReply(true);
    if (request) {
        bus.send(message().createErrorReply(QLatin1String(installerBusy), QStringLiteral("another update is running")));
        return 0;
    }
    request = std::make_unique<Request>();
    request->message = message();
    request->directory = std::make_unique<TrustedDirectory>(QByteArray(systemInstallDirectory));
    if (!request->directory->refusal().isEmpty())
        return refuse(installerRefused, request->directory->refusal()), 0;
    request->component = std::make_shared<StagedComponent>(request->directory->descriptor(), component.fileDescriptor());
    if (!request->component->refusal().isEmpty())
        return refuse(installerRefused, request->component->refusal()), 0;
    QString signatureRefusal;
    const QByteArray signatureContent = readHandedSignature(signature.fileDescriptor(), &signatureRefusal);
    if (!signatureRefusal.isEmpty())
        return refuse(installerRefused, signatureRefusal), 0;
    request->recordBefore = RootVersionRecord(request->directory->descriptor()).read();
    const SignatureCheck check = checkSignatureContent(request->component->descriptor(), signatureContent,
                                                       builtInKey(), request->recordBefore);
    if (!check.refusal.isEmpty())
        return refuse(installerRefused, check.refusal), 0;
    request->version = check.version;
    request->authorization = new Authorization(bus, message().service(), this);
    connect(request->authorization, &Authorization::answered, this, &InstallerService::authorized);
    // A caller that leaves while polkit is asked gets no installation.
    request->callerWatch = new QDBusServiceWatcher(message().service(), bus,
                                                   QDBusServiceWatcher::WatchForUnregistration, this);
    connect(request->callerWatch, &QDBusServiceWatcher::serviceUnregistered, request->authorization,
            &Authorization::cancel);
    request->authorization->ask(QLatin1String(installerActionId), request->version);
    return 0;
}

int InstallerService::Rollback(QString &)
{
    setDelayedReply(true);
    if (request) {
        bus.send(message().createErrorReply(QLatin1String(installerBusy), QStringLiteral("another update is running")));
        return 0;
    }
    if (!installed || installed->caller != message().service()
        || installed->since.elapsed() > qint64(watchSeconds + watchStartAllowanceSeconds) * 1000) {
        bus.send(message().createErrorReply(QLatin1String(installerNothingToRollBack),
                                            QStringLiteral("no update of this caller's may be rolled back now")));
        return 0;
    }
    request = std::make_unique<Request>();
    request->message = message();
    request->rollback = true;
    request->component = installed->component;
    request->version = installed->version;
    installed.reset(); // once
    request->directory = std::make_unique<TrustedDirectory>(QByteArray(systemInstallDirectory));
    if (!request->directory->refusal().isEmpty())
        return refuse(installerRefused, request->directory->refusal()), 0;
    run(QStringLiteral("--rollback=") + QLatin1String(systemInstallDirectory));
    return 0;
}

void InstallerService::refuse(const char *error, const QString &message)
{
    bus.send(request->message.createErrorReply(QLatin1String(error), message));
    done();
}

void InstallerService::authorized(bool yes, const QString &why)
{
    if (!yes)
        return refuse(installerNotAuthorized, why);
    // What was authorized is what runs: the copy that was checked.
    const QString recordFailure = RootVersionRecord(request->directory->descriptor())
                                      .write(withPending(request->recordBefore, request->version));
    if (!recordFailure.isEmpty())
        return refuse(installerRefused, QStringLiteral("the version record cannot be written: %1").arg(recordFailure));
    run(QStringLiteral("--unpack=") + QLatin1String(systemInstallDirectory));
}

void InstallerService::run(const QString &argument)
{
    request->engine = new EngineRun(this);
    connect(request->engine, &EngineRun::finished, this, &InstallerService::ran);
    request->engine->start(request->component->runPath(), request->component->descriptor(),
                           request->directory->descriptor(), argument);
}

void InstallerService::ran(int exitStatus, const QString &lastLine, bool started)
{
    const RootVersionRecord record(request->directory->descriptor());
    QString recordFailure;
    if (request->rollback) {
        if (exitStatus == 0)
            recordFailure = record.write(withRolledBack(record.read(), request->version));
    } else if (exitStatus == 0) {
        recordFailure = record.write(withInstalled(record.read(), request->version));
        if (watchSeconds > 0) {
            installed = std::make_unique<Installed>();
            installed->caller = request->message.service();
            installed->component = request->component;
            installed->version = request->version;
            installed->since.start();
        }
    } else if (!started || exitStatus == componentExitNothingChanged) {
        recordFailure = record.write(request->recordBefore); // nothing changed: nothing pending
    }
    // The pending version written before the run still counts as the floor;
    // the system's log (the bus keeps the installer's standard error) tells.
    if (!recordFailure.isEmpty())
        std::fprintf(stderr, "bex-installer: the version record could not be written: %s\n",
                     recordFailure.toLocal8Bit().constData());
    bus.send(request->message.createReply({exitStatus, lastLine}));
    done();
}

void InstallerService::done()
{
    if (request->authorization)
        request->authorization->deleteLater();
    if (request->engine)
        request->engine->deleteLater();
    if (request->callerWatch)
        request->callerWatch->deleteLater();
    request.reset();
    idleTimer.start();
}
