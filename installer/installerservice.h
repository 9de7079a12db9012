#pragma once

#include "authorization.h"
#include "enginerun.h"
#include "stagedcomponent.h"
#include "trusteddirectory.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <memory>

class QDBusServiceWatcher;

// bex-installer's interface on the system bus. Update() takes a component and
// its signature as descriptors, never paths; everything else it works on comes
// from the build: the install directory, the key, the product. Each request
// runs these checks in this order, and the first that fails ends it with an
// error and nothing changed: the install directory and every folder above it
// are root's alone; the component is a regular file within the size limit,
// copied where only root can reach it; the copy's signature and version pass
// as root; polkit authorizes the caller's bus name for that version. Then the
// copy runs. One request at a time.
class InstallerService : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.bex.korva.Installer")

public:
    // `watchSeconds`: how long after an update its caller may roll it back
    // (0: never).
    InstallerService(const QDBusConnection &bus, int watchSeconds, QObject *parent = nullptr);
    ~InstallerService() override;

public Q_SLOTS:
    // Installs the component; returns its exit status and its last line.
    int Update(const QDBusUnixFileDescriptor &component, const QDBusUnixFileDescriptor &signature,
               QString &lastLine);
    // Undoes the last update, for the connection that made it, within the
    // watch; returns the rollback's exit status and last line.
    int Rollback(QString &lastLine);

Q_SIGNALS:
    // No request has come for a while: the bus starts the installer again when one does.
    void idle();

private:
    struct Request;
    struct Installed;

    // Ends the current request with a D-Bus error.
    void refuse(const char *error, const QString &message);
    void authorized(bool yes, const QString &why);
    void run(const QString &argument);
    void ran(int exitStatus, const QString &lastLine, bool started);
    void done();

    QDBusConnection bus;
    int watchSeconds;
    std::unique_ptr<Request> request;
    std::unique_ptr<Installed> installed; // the last update, while it may be rolled back
    QTimer idleTimer;
};
