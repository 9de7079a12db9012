/*
 * Has bex-installer unpack or roll back an update over the system bus, and turns its reply or
 * D-Bus error into an InstallerAnswer. Both calls are built by one helper and sent by another,
 * over one shared connection. The remaining functions serve the time before such a call: they
 * decide whether the installer is needed, wait for root's update lock, and tell whether the signed
 * version is already installed.
 */
#include "installerclient.h"

#include "buildsettings.h"
#include "installerinterface.h"
#include "signature.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusUnixFileDescriptor>
#include <QFile>
#include <QFileInfo>

#include <climits>

#include <unistd.h>

namespace {

// The one connection of this bex to the system bus: the installer lets only
// the connection that made an update roll it back.
QDBusConnection systemBus()
{
    return QDBusConnection::systemBus();
}

InstallerAnswer ask(QDBusMessage request)
{
    InstallerAnswer answer;
    QDBusConnection bus = systemBus();
    if (!bus.isConnected()) {
        answer.why = QStringLiteral("no system bus to reach bex-installer");
        return answer;
    }
    // An authentication prompt stays open as long as the user leaves it; the
    // installer itself gives up on one after a while, and its end (or the
    // bus's) always answers.
    QDBusPendingCall pending = bus.asyncCall(request, INT_MAX);
    pending.waitForFinished();
    const QDBusMessage reply = pending.reply();
    // A reply counts only with exactly two arguments, the exit status and the last line; one of
    // another shape has no error name and ends in the last branch below. ran does not mean
    // success: a status of 1 sets it too, so callers must also test exitStatus. They read a status
    // above 128 as a crash, 139 being signal 11.
    if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2) {
        answer.ran = true;
        answer.exitStatus = reply.arguments().at(0).toInt();
        answer.lastLine = reply.arguments().at(1).toString();
        return answer;
    }
    const QString error = reply.errorName();
    answer.refusedByCheck = error == QLatin1String(installerRefused);
    answer.alreadyInstalled = error == QLatin1String(installerAlreadyInstalled);
    if (error == QLatin1String(installerNotAuthorized))
        answer.authorizationRefusal = QStringLiteral("notAuthorized");
    else if (error == QLatin1String(installerDismissed))
        answer.authorizationRefusal = QStringLiteral("dismissed");
    else if (error == QLatin1String(installerNoAgent))
        answer.authorizationRefusal = QStringLiteral("noAgent");
    if (!answer.authorizationRefusal.isEmpty())
        answer.why = QStringLiteral("no administrator authorized the update: %1").arg(reply.errorMessage());
    else if (reply.type() == QDBusMessage::ErrorMessage)
        answer.why = reply.errorMessage();
    else
        answer.why = QStringLiteral("bex-installer gave an answer bex does not know");
    return answer;
}

QDBusMessage request(const char *method)
{
    return QDBusMessage::createMethodCall(QLatin1String(installerBusName), QLatin1String(installerObjectPath),
                                          QLatin1String(installerInterface), QLatin1String(method));
}

} // namespace

bool updatesThroughInstaller(const QString &targetDirectory)
{
    // The canonical path resolves symbolic links, so a link to the system directory counts as that
    // directory, and it is empty for a directory that does not exist, which gives false. A user
    // who can write there, such as root, updates without the installer.
    const QFileInfo target(targetDirectory);
    return target.canonicalFilePath() == QLatin1String(systemInstallDirectory)
        && ::access(QFile::encodeName(QLatin1String(systemInstallDirectory)).constData(), W_OK) != 0;
}

InstallerAnswer unpackThroughInstaller(int component, int signature)
{
    // QDBusUnixFileDescriptor duplicates the descriptor it is given, so the caller still owns both
    // and closes them itself.
    QDBusMessage unpack = request("Update");
    unpack << QVariant::fromValue(QDBusUnixFileDescriptor(component))
           << QVariant::fromValue(QDBusUnixFileDescriptor(signature));
    return ask(unpack);
}

InstallerAnswer rollBackThroughInstaller()
{
    return ask(request("Rollback"));
}

bool takeSystemUpdateLock(UpdateLock &lock, const std::function<void(const LockHolder &)> &waiting,
                          const std::function<void()> &pause)
{
    const QString path = QLatin1String(systemUpdateLockPath);
    if (!QFileInfo::exists(path)) {
        QDBusConnection bus = systemBus();
        if (bus.isConnected())
            bus.interface()->startService(QLatin1String(installerBusName));
    }
    // There is no limit on the attempts: a busy lock calls waiting with its holder and then pause,
    // round after round, until the lock is taken or fails, or a callback throws. The delay between
    // attempts has to come from pause, or the loop would spin.
    for (;;) {
        switch (lock.takeRootsLock(path)) {
        case UpdateLock::Result::Taken:
            return true;
        case UpdateLock::Result::Failed:
            return false;
        case UpdateLock::Result::Busy:
            waiting(lockHolder(path));
            pause();
            break;
        }
    }
}

QString versionInstalledAlready(const QString &componentPath, const QString &installDirectory)
{
    QFile signature(componentPath + QStringLiteral(".minisig"));
    if (!signature.open(QIODevice::ReadOnly) || signature.size() > 8192)
        return QString();
    const InstalledVersion installed = readInstalledVersion(installDirectory);
    // Only the signature's content is handed over; componentPath just serves to find the file
    // beside it. An empty result covers every other case: no readable signature, one over 8192
    // bytes, a refusal, or a version not yet installed.
    const SignatureCheck check =
        checkSignatureAlone(signature.read(8192), UpdateKey{QByteArray(updateKey), QStringLiteral("korva")}, installed);
    return check.refusal.isEmpty() && isInstalledAlready(check.version, installed) ? check.version : QString();
}
