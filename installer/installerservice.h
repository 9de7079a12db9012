#pragma once

#include "authorization.h"
#include "enginerun.h"
#include "signature.h"
#include "stagedcomponent.h"
#include "trusteddirectory.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <deque>
#include <list>
#include <memory>

// bex-installer's interface on the system bus. Update() takes a component and
// its signature as descriptors, never paths; everything else it works on comes
// from the build: the install directory, the key, the product. Nothing is
// copied or written as root for a caller that polkit has not authorized. Each
// request runs these checks in this order, and the first that fails ends it
// with an error and nothing changed:
//   1. the caller has no other request open (one per user);
//   2. the install directory and every folder above it are root's alone;
//   3. the component is a regular file within the size limit (looked at, not read);
//   4. the signature's bytes pass as root against the built-in key and the
//      root's version record: form, key, trusted comment, product, version;
//      a version installed already ends the request with AlreadyInstalled;
//   5. polkit authorizes the caller's bus name for that version.
// Authorizations wait side by side: a prompt left open holds back nobody else.
// Runs go one at a time, in the order they were authorized; right before its
// run, a request passes 2 and 4 again (another run may have moved the floor),
// then its component is copied where only root can reach it, off the main
// thread (a caller that leaves stops the copy), the copy's bytes are checked
// against the signature, and the copy runs.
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

    // Ends `request` with a D-Bus error.
    void refuse(Request *request, const char *error, const QString &message);
    // The signature's bytes against the version record `record` (the version
    // becomes the request's): false, with the request refused, when that
    // version may not be installed, or is installed already.
    bool passesRecord(Request *request, const InstalledVersion &record);
    void authorized(Request *request, Authorization::Answer answer, const QString &why);
    // Starts the next authorized request, when none runs.
    void runNext();
    void stage(Request *request);
    void staged(Request *request);
    void run(Request *request, const QString &argument);
    void ran(Request *request, int exitStatus, const QString &lastLine, bool started);
    void done(Request *request);

    QDBusConnection bus;
    int watchSeconds;
    std::list<std::unique_ptr<Request>> requests; // every open request
    std::deque<Request *> authorizedRequests;     // waiting for their run
    Request *running = nullptr;                   // copied, checked or run now
    std::unique_ptr<Installed> installed;         // the last update, while it may be rolled back
    QTimer rollbackWindow;                        // its end lets the copy go
    QTimer idleTimer;
};
