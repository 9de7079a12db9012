#pragma once

#include <QString>

// Where the update locks of this user live. It depends on the user alone, never
// on the environment: a bex started from a desktop session, from cron or through
// su must meet every other bex of the same user at the same lock.
struct LockPlace {
    QString directory;
    bool safe; // false: the private folder was made by somebody else, or is open to others
};

// `<runtimeRoot>/<user ID>` when that is a directory of this user that nobody
// else can enter (systemd's runtime directory), else `<temporaryRoot>/bex-<user
// ID>`, created with access for its owner only when missing. The roots are
// parameters for tests only.
LockPlace userLockPlace(const QString &runtimeRoot = QStringLiteral("/run/user"),
                        const QString &temporaryRoot = QStringLiteral("/tmp"));

// The lock's file name for an install directory: every spelling of one directory
// gives the same name.
QString lockFileName(const QString &targetDirectory);
