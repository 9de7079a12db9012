// The update component's engine run as bex runs it, for its end-to-end tests:
// components made by make-component from the engine's test build, run inside
// their install directory, as root or as an ordinary user, with a fault rule of
// BEX_ENGINE_FAULT (component/syscalls.h); and snapshots of an installation.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

// Every entry under `root`: content (a link's target, a folder's "/") and mode,
// and with `inodes` the inode of each entry but a folder, so that an entry put
// back is the very file. The engine's staging and unrestored folders are left out.
QMap<QString, QByteArray> installationSnapshot(const QString &root, bool inodes);

// The snapshot without the kept previous version.
QMap<QString, QByteArray> withoutPrevious(QMap<QString, QByteArray> entries);

// The engine's staging and unrestored folders in `root`.
QStringList engineLeftovers(const QString &root);

// What is untrue in a run's outcome (empty when all of it is true): exit 0 with
// `after` in `target` (the previous version aside), nothing left over; exit 1
// with `target` exactly as `before` (inodes included), nothing left over, and
// "; nothing was changed"; exit 3 naming exactly the entries not as they were,
// and any folder named as holding their old versions there.
QString untruthOf(int status, const QByteArray &said, const QString &target, const QMap<QString, QByteArray> &before,
                  const QMap<QString, QByteArray> &after);

class ComponentRunner
{
public:
    // Makes `component` from the folder `payload` with the engine's test build
    // (`options` go to make-component first).
    static bool make(const QString &payload, const QString &component, const QStringList &options = {});

    // Runs `component --<action>=<target>` inside `target`, with `fault` as
    // BEX_ENGINE_FAULT when given. Its exit status; -2 when a signal ended it,
    // -1 when it did not end within a minute. What it said is in standardError.
    int run(const QString &component, const QString &action, const QString &target, const QString &fault = QString());

    // Runs as run() does, held before the engine's call `call`: there
    // `atTheCall` runs (a test cuts the power, say), and the engine is then
    // killed (-2). The exit status when the run ended before that call.
    int runHeld(const QString &component, const QString &action, const QString &target, long call,
                const std::function<void()> &atTheCall);

    // From here on the runs are the user nobody's, who gets `folder` (when the
    // test runs as root; any other user is ordinary already).
    bool becomeOrdinaryUser(const QString &folder);
    void becomeTheTestsUser() { prefix.clear(); }

    QByteArray standardError;
    QString callsFile; // where the engine writes how many calls it made, when set

private:
    QStringList prefix; // setpriv and its options
};
