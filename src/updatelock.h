#pragma once

#include <QString>

// One update per install directory and user. The lock is a kernel lock (flock)
// on a file in a folder of the user's own: the kernel drops it when the last
// descriptor of its open file is closed, so it is held for as long as bex, or
// the component that inherited it, runs, and a lock whose holders have all gone
// never blocks. This unit needs only QtCore, so that an application can tell
// whether an update is still going on in the same way.

// Where the update locks of this user live. It depends on the user alone, never
// on the environment: a bex started from a desktop session, from cron or through
// su must meet every other bex of the same user at the same lock.
struct LockPlace {
    QString directory;
    bool safe; // false: the private folder was made by somebody else, or is open to others
};

// `<runtimeRoot>/<user ID>` when that is a directory of this user that nobody
// else can enter (systemd's runtime directory), else `<temporaryRoot>/bex-<user
// ID>`, created with access for its owner only when missing and `create` is
// set. The roots are parameters for tests only.
LockPlace userLockPlace(const QString &runtimeRoot = QStringLiteral("/run/user"),
                        const QString &temporaryRoot = QStringLiteral("/tmp"), bool create = true);

// The lock's file name for an install directory: every spelling of one directory
// gives the same name.
QString lockFileName(const QString &targetDirectory);

// The lock file of this user's updates of `targetDirectory`; empty when the
// user has no safe place for locks (nothing is created when `create` is false).
QString updateLockPath(const QString &targetDirectory, bool create = true);

// Whether some process holds the lock at `lockPath`: a bex, or a component it
// started, is still updating. False when nobody does, or there is no such file.
bool isUpdateLockHeld(const QString &lockPath);

// The process that holds the lock at `lockPath`, as the kernel's table of locks
// (/proc/locks) tells: its PID (0 when it cannot be told), its program's name
// and the name of the user it runs as.
struct LockHolder {
    qint64 pid = 0;
    QString program;
    QString user;
};
LockHolder lockHolder(const QString &lockPath);
// The name of user `uid`, or its number when it has none; the name of the
// user that process `pid` runs as, empty when it cannot be told. Holders and
// waits are told by the user behind them: on a shared installation, another
// user's korva or bex may hold them.
QString userName(uint uid);
QString processUser(qint64 pid);

// The lock of the system install directory (a build with
// BEX_SYSTEM_INSTALL_DIR), which every user's bex takes besides its own, so
// that one update of that directory runs at a time, whoever started it. It is
// a file of root's in /run, which bex-installer makes when it starts: any
// user may lock it (flock needs no more than a descriptor open for reading),
// nobody else can make, replace or remove it, so nobody can take it before
// the first update and keep it without a process that holds it.
inline constexpr char systemUpdateLockPath[] = "/run/bex-korva-update.lock";

// The lock as its holder sees it. The descriptor is close-on-exec: only a child
// that is given it on purpose (the component) holds the lock with bex.
class UpdateLock
{
public:
    enum class Result { Taken, Busy, Failed };

    UpdateLock() = default;
    UpdateLock(const UpdateLock &) = delete;
    UpdateLock &operator=(const UpdateLock &) = delete;
    ~UpdateLock();

    // Takes the lock at `lockPath` without waiting. Busy: another process holds it.
    Result take(const QString &lockPath);
    // Takes the system-wide lock at `lockPath`, which must be root's regular
    // file that nobody else may write (Failed otherwise, or when it is missing).
    Result takeRootsLock(const QString &lockPath);
    // The open descriptor that holds the lock; -1 when not taken.
    int descriptor() const { return lockDescriptor; }
    // Lets go of the lock here; a child that inherited it still holds it.
    void release();

private:
    Result lock(int descriptor);

    int lockDescriptor = -1;
};
