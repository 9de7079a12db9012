#pragma once

#include <QByteArray>
#include <QString>

// Signed updates: a component runs only with a signature that minisign made with
// the vendor's secret key, for this product, and not for a version older than
// the one installed. Cryptography comes from libsodium; this unit reads the
// formats and decides. QtCore and libsodium only: the client library makes the
// same check before the application exits.

// What the vendor's build trusts, and for which product.
struct UpdateKey {
    QByteArray publicKey; // the base64 line that `minisign -G` prints
    QString product;      // the trusted comment's name:
};

// Whether `text` is a minisign public key line (Ed25519).
bool isPublicKey(const QByteArray &text);

// Versions are numbers separated by dots; they compare number by number, so
// 1.10 is newer than 1.9 and 1.2 the same as 1.2.0.
bool isVersion(const QString &text);
int compareVersions(const QString &left, const QString &right);

// The newest version bex has installed into an install directory, as recorded
// there, and the one a component may be installing now; empty when none is.
// A pending version is recorded before its component starts: should bex be
// killed while the component goes on, it already counts.
struct InstalledVersion {
    QString version;
    QString installed; // when, ISO 8601
    QString pending;
    QString pendingSince; // ISO 8601
    // A version that could not run here and was rolled back: neither it nor an
    // older one is accepted again.
    QString rolledBack;
    QString rolledBackOn; // ISO 8601

    // No version older than this may be installed: the higher of the two.
    QString floor() const;
};
// The record's file, inside the install directory: it survives reboots and
// does not depend on the trace folder or the environment.
QString installedVersionPath(const QString &installDirectory);
InstalledVersion readInstalledVersion(const QString &installDirectory);
InstalledVersion parseInstalledVersion(const QByteArray &content);
QByteArray installedVersionRecord(const InstalledVersion &record);
// The record's steps around a component's run, as every writer keeps them:
// the version counts as the floor before the component starts, becomes the
// installed one when it succeeds (unless a newer one is recorded), and is
// refused from then on when it is rolled back.
InstalledVersion withPending(const InstalledVersion &before, const QString &version);
InstalledVersion withInstalled(const InstalledVersion &now, const QString &version);
InstalledVersion withRolledBack(const InstalledVersion &now, const QString &version);

// Why a version may not be installed into an install directory, by the
// version record there: None when it may.
enum class VersionRefusal {
    None,
    Malformed,  // not numbers separated by dots
    Older,      // older than the version installed, or than one being installed
    RolledBack, // not newer than a version that could not run there and was rolled back
};
VersionRefusal versionRefusal(const QString &version, const QString &installDirectory);
VersionRefusal versionRefusal(const QString &version, const InstalledVersion &installed);
// Whether `version` is the one installed, with nothing pending: a second
// update to it would only push the version before out of the rollback's
// keeping (another user's update of a shared installation installed it).
bool isInstalledAlready(const QString &version, const InstalledVersion &installed);

// The outcome of a check.
struct SignatureCheck {
    QString refusal; // why the component must not run, in plain words; empty when it may
    QString version; // the version it was signed as
};

// A minisign signature file, parsed but not yet checked.
struct SignatureFile {
    // "ED" (or the legacy "Ed") | key ID | signature of the file's BLAKE2b hash
    struct {
        unsigned char algorithm[2];
        unsigned char keyId[8];
        unsigned char signature[64];
    } fileSignature;
    QByteArray trustedComment;
    unsigned char globalSignature[64]; // of the file's signature and the trusted comment
};
// False unless `content` has minisign's four lines, each base64 part exactly
// as long as its kind.
bool parseSignatureFile(const QByteArray &content, SignatureFile *parsed);

// The value of the word "key:value" in a trusted comment; empty when none.
QString trustedWord(const QString &comment, const QString &key);

// What an authenticated trusted comment allows: the component must be for
// `product`, and not older than the version installed in `installDirectory`.
SignatureCheck checkTrustedComment(const QByteArray &trustedComment, const QString &product,
                                   const QString &installDirectory);
SignatureCheck checkTrustedComment(const QByteArray &trustedComment, const QString &product,
                                   const InstalledVersion &installed);

// The checks that need no component: the signature file at `signaturePath` is
// minisign's, of the prehashed kind, made with `key`. Empty when it is.
QString checkSignatureFile(const QString &signaturePath, const UpdateKey &key);

// Checks the component open at `component` (read from its start to its end,
// streamed) against the signature at `signaturePath`, and its version against
// the one installed in `installDirectory`. `stopped`, when given, is asked
// between pieces of the component: true ends the check with a refusal.
// `hash`, when given, gets the BLAKE2b-512 of the bytes checked.
SignatureCheck checkSignature(int component, const QString &signaturePath, const UpdateKey &key,
                              const QString &installDirectory, bool (*stopped)() = nullptr,
                              QByteArray *hash = nullptr);

// The same check for a signature whose bytes were handed over rather than a
// path, against the version record `installed` (bex-installer reads both
// itself, beneath descriptors).
SignatureCheck checkSignatureContent(int component, const QByteArray &signatureContent, const UpdateKey &key,
                                     const InstalledVersion &installed, QByteArray *hash = nullptr);

// What can be checked of a signature handed over without its component: its
// form, its key, its trusted comment's own signature, the product, and the
// version against `installed`. bex-installer checks this much before it asks
// anybody anything or copies a byte; checkSignatureContent() on the copy
// decides.
SignatureCheck checkSignatureAlone(const QByteArray &signatureContent, const UpdateKey &key,
                                   const InstalledVersion &installed);

// BLAKE2b-512 of everything `component` holds from its start, as checkSignature
// computes it; empty when it cannot be read.
QByteArray componentHash(int component);
