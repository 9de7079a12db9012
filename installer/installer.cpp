/*
 * Brings the process up and serves one D-Bus object until it goes idle. The order matters: the
 * clean start comes before Qt's application object, then the lock file is made, the bus joined,
 * the service object registered and, last, the name claimed. A step that fails prints one line to
 * standard error and ends the run with status 1.
 */
#include "installer.h"

#include "buildsettings.h"
#include "cleanstart.h"
#include "installerinterface.h"
#include "installerservice.h"
#include "updatelock.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int fail(const QString &message)
{
    std::fprintf(stderr, "bex-installer: %s\n", message.toLocal8Bit().constData());
    return 1;
}

} // namespace

int runInstaller(int argc, char **argv)
{
    const QString refusal = startCleanly();
    if (!refusal.isEmpty())
        return fail(refusal);
    if (argc > 1)
        return fail(QStringLiteral("takes no arguments"));
    // The lock every user's bex takes for the install directory: root's, in
    // /run, readable by all (a read-only descriptor is all flock needs).
    const int lock = ::open(systemUpdateLockPath, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    struct stat lockFile {};
    // The mode given to open() is narrowed by the umask and ignored for a file that exists, so
    // fchmod() sets 0644 in both cases. Another kind of file or another owner's ends the run.
    if (lock < 0 || ::fstat(lock, &lockFile) != 0 || !S_ISREG(lockFile.st_mode) || lockFile.st_uid != 0
        || ::fchmod(lock, 0644) != 0) {
        if (lock >= 0)
            ::close(lock);
        return fail(QStringLiteral("the update lock %1 cannot be made").arg(QLatin1String(systemUpdateLockPath)));
    }
    ::close(lock);
    QCoreApplication application(argc, argv);
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return fail(QStringLiteral("no system bus: %1").arg(bus.lastError().message()));
    InstallerService service(bus, BEX_HEALTH_SECONDS);
    QObject::connect(&service, &InstallerService::idle, &application, &QCoreApplication::quit);
    // Registered before the name is claimed, so that a call arriving as soon as the name appears
    // finds the object there.
    if (!bus.registerObject(QLatin1String(installerObjectPath), &service, QDBusConnection::ExportAllSlots))
        return fail(QStringLiteral("cannot serve %1").arg(QLatin1String(installerObjectPath)));
    // Only root may own the name (the bus's policy); a second installer cannot.
    if (!bus.registerService(QLatin1String(installerBusName)))
        return fail(QStringLiteral("cannot own %1: %2").arg(QLatin1String(installerBusName), bus.lastError().message()));
    // idle() ends this loop through quit(), which makes the exit status 0.
    return application.exec();
}
