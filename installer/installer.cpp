#include "installer.h"

#include "buildsettings.h"
#include "cleanstart.h"
#include "installerinterface.h"
#include "installerservice.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>

#include <cstdio>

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
    QCoreApplication application(argc, argv);
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return fail(QStringLiteral("no system bus: %1").arg(bus.lastError().message()));
    InstallerService service(bus, BEX_HEALTH_SECONDS);
    QObject::connect(&service, &InstallerService::idle, &application, &QCoreApplication::quit);
    if (!bus.registerObject(QLatin1String(installerObjectPath), &service, QDBusConnection::ExportAllSlots))
        return fail(QStringLiteral("cannot serve %1").arg(QLatin1String(installerObjectPath)));
    // Only root may own the name (the bus's policy); a second installer cannot.
    if (!bus.registerService(QLatin1String(installerBusName)))
        return fail(QStringLiteral("cannot own %1: %2").arg(QLatin1String(installerBusName), bus.lastError().message()));
    return application.exec();
}
