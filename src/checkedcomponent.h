#pragma once

#include "signature.h"

#include <QString>

// An update component as it will run: an open descriptor whose bytes were
// checked against the vendor's signature, run as /proc/self/fd/<N>. Another
// process that replaces the file afterwards changes nothing of it; one that
// could change the file's content in place (it belongs to another user, or is
// writable by others) finds that bex runs a private copy instead.
class CheckedComponent
{
public:
    // Opens `path` as exec would find it (a bare name on PATH), copies it into
    // an unnamed file of this user's in `copyFolder` when somebody else could
    // change it, and checks it. Empty `copyFolder`: never copied (a check only).
    // Anything but a regular file is refused before a byte of it is read.
    // `stopped`, when given, can cut a long check short (see checkSignature).
    CheckedComponent(const QString &path, const UpdateKey &key, const QString &installDirectory,
                     const QString &copyFolder, bool (*stopped)() = nullptr);
    ~CheckedComponent();
    CheckedComponent(const CheckedComponent &) = delete;
    CheckedComponent &operator=(const CheckedComponent &) = delete;

    // Why the component must not run; empty when it may.
    QString refusal() const { return reason; }
    // Of a refusal for the signed version alone (older than the installed one,
    // or one that was rolled back): shipping a newer version is the remedy.
    VersionRefusal versionRefusal() const { return versionRefused; }
    QString version() const { return signedVersion; }
    // The signature file it was checked against: beside the component.
    QString signaturePath() const { return signature; }
    int descriptor() const { return file; }
    // The path that runs exactly these bytes, in a child that inherits descriptor().
    QString runPath() const;
    // Whether the file behind descriptor() still holds the bytes that were
    // checked: its owner, this user, can write new ones into it in place.
    bool unchanged() const;

private:
    void open(const QString &path);
    void copyPrivately(const QString &folder);

    int file = -1;
    QString reason;
    QString signedVersion;
    QString signature;
    QByteArray checkedHash;
    VersionRefusal versionRefused = VersionRefusal::None;
};
