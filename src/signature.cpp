/*
 * Decides whether a component may be installed, from a minisign signature, an update key and the
 * version record of the install directory. A full check goes through readSignatureContent(), which
 * settles form and key; checkComponentBytes() then hashes the component, verifies both signatures
 * and hands the comment to checkTrustedComment(), which compares product and version. A step
 * reports a refusal text, empty meaning go on, and later steps rely on the earlier ones having
 * passed. The version record's next states are computed here too, but writing them is left to the
 * callers.
 */
#include "signature.h"

#include <QDateTime>
#include <QFile>
#include <QList>
#include <QRegularExpression>

#include <sodium.h>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t keyIdSize = 8;
constexpr size_t publicKeySize = crypto_sign_PUBLICKEYBYTES;
constexpr size_t signatureSize = crypto_sign_BYTES;
// Bounds the single read in readSmallFile(), which serves signature files and version records
// alike; bytes beyond it are not seen.
constexpr qint64 largestSignatureFile = 8192;

// decodeBase64() writes straight over these members, so their sizes must equal the decoded
// lengths: 2 + 8 + 64 = 74 bytes for the file signature.
static_assert(sizeof SignatureFile::fileSignature == 2 + keyIdSize + signatureSize);
static_assert(sizeof SignatureFile::globalSignature == signatureSize);

// "Ed" | key ID | public key
struct PublicKey {
    unsigned char algorithm[2];
    unsigned char keyId[keyIdSize];
    unsigned char key[publicKeySize];
};

// Exactly `size` bytes from strict base64, or false.
bool decodeBase64(const QByteArray &text, void *bytes, size_t size)
{
    // Given `end`, sodium_base642bin() can succeed although characters are left over, so the
    // comparison with the text's end is what rejects them. A result that is too short, as from an
    // empty text, fails on `decoded == size`.
    size_t decoded = 0;
    const char *end = nullptr;
    return sodium_base642bin(static_cast<unsigned char *>(bytes), size, text.constData(), size_t(text.size()),
                             nullptr, &decoded, &end, sodium_base64_VARIANT_ORIGINAL)
        == 0
        && decoded == size && end == text.constData() + text.size();
}

bool decodePublicKey(const QByteArray &text, PublicKey *key)
{
    return decodeBase64(text, key, sizeof *key) && key->algorithm[0] == 'E' && key->algorithm[1] == 'd';
}

// As minisign prints a key ID: its bytes from last to first, in hexadecimal.
QString keyIdText(const unsigned char *keyId)
{
    QString text;
    // Counts from 8 down to 1 and reads index - 1, because an unsigned index cannot go below 0.
    // Bytes 01 02 03 04 05 06 07 08 give 0807060504030201.
    for (size_t index = keyIdSize; index > 0; --index)
        text += QStringLiteral("%1").arg(keyId[index - 1], 2, 16, QLatin1Char('0')).toUpper();
    return text;
}

QByteArray readSmallFile(const QString &path, int *error)
{
    // O_NONBLOCK keeps the open from waiting for a writer if the path names a FIFO; O_CLOEXEC
    // keeps the descriptor from surviving an exec.
    const int file = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
        *error = errno;
        return QByteArray();
    }
    QByteArray content(int(largestSignatureFile), Qt::Uninitialized);
    const ssize_t size = ::read(file, content.data(), size_t(content.size()));
    ::close(file);
    *error = size < 0 ? errno : 0;
    content.resize(size < 0 ? 0 : int(size));
    return content;
}

// BLAKE2b-512 of everything `descriptor` holds from its start, read in pieces;
// false when it cannot be read or `stopped` says so.
bool hashFile(int descriptor, unsigned char (&hash)[crypto_generichash_BYTES_MAX], bool (*stopped)())
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, sizeof hash);
    std::vector<unsigned char> buffer(256 * 1024);
    off_t offset = 0;
    for (;;) {
        // pread() with its own offset leaves the descriptor's file position alone, so the same
        // open component can be hashed again without rewinding.
        const ssize_t size = ::pread(descriptor, buffer.data(), buffer.size(), offset);
        if (size < 0 && errno == EINTR)
            continue;
        // `stopped` is asked after each successful read, the last empty one included, so a stop
        // takes effect within one piece of at most 256 KiB.
        if (size < 0 || (stopped && stopped()))
            return false;
        if (size == 0)
            break;
        crypto_generichash_update(&state, buffer.data(), size_t(size));
        offset += size;
    }
    crypto_generichash_final(&state, hash, sizeof hash);
    return true;
}

QString checkVersion(const QString &version, const InstalledVersion &installed)
{
    switch (versionRefusal(version, installed)) {
    case VersionRefusal::None:
        return QString();
    case VersionRefusal::Malformed:
        return QStringLiteral("the trusted comment has no version of numbers separated by dots");
    case VersionRefusal::RolledBack:
        return QStringLiteral("version %1 is not newer than version %2, which could not run here and was rolled "
                              "back on %3")
            .arg(version, installed.rolledBack, installed.rolledBackOn.left(10));
    case VersionRefusal::Older:
        break;
    }
    // Names whichever version set the floor. With 1.4 installed and 1.5 pending the floor is 1.5,
    // so 1.3 gets the second message; with nothing pending it gets the first.
    if (installed.floor() == installed.version)
        return QStringLiteral("version %1 is older than version %2, installed on %3")
            .arg(version, installed.version, installed.installed.left(10));
    return QStringLiteral("version %1 is older than version %2, whose install began on %3")
        .arg(version, installed.pending, installed.pendingSince.left(10));
}

} // namespace

VersionRefusal versionRefusal(const QString &version, const InstalledVersion &installed)
{
    if (!isVersion(version))
        return VersionRefusal::Malformed;
    // Asked before the floor, so that the more specific reason is given. After a rollback of 2.0,
    // both 1.9 and 2.0 stop here, while 2.0.1 goes on to the floor.
    if (isVersion(installed.rolledBack) && compareVersions(version, installed.rolledBack) <= 0)
        return VersionRefusal::RolledBack;
    const QString floor = installed.floor();
    // A version equal to the floor is accepted, so the installed version can be installed again
    // and an interrupted install repeated.
    if (floor.isEmpty() || compareVersions(version, floor) >= 0)
        return VersionRefusal::None;
    return VersionRefusal::Older;
}

VersionRefusal versionRefusal(const QString &version, const QString &installDirectory)
{
    return versionRefusal(version, readInstalledVersion(installDirectory));
}

QString trustedWord(const QString &comment, const QString &key)
{
    // Line feeds part words too: the version record's last word ends with one,
    // which must not become part of the value (and be written back doubled).
    static const QRegularExpression blanks(QStringLiteral("[ \t\r\n]+"));
    // The colon belongs to the prefix, so a lookup of `rolledBack` does not match the word
    // `rolledBackOn:...`. The first matching word wins: `name:app version:1.4` with key `version`
    // gives 1.4.
    const QString prefix = key + QLatin1Char(':');
    for (const QString &word : comment.split(blanks, Qt::SkipEmptyParts)) {
        if (word.startsWith(prefix))
            return word.mid(prefix.size());
    }
    return QString();
}

bool parseSignatureFile(const QByteArray &content, SignatureFile *parsed)
{
    // A final line feed makes split() return a fifth, empty line, hence the test for fewer than 4
    // below; lines past the fourth are ignored.
    QList<QByteArray> lines = content.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    static const QByteArray untrusted = "untrusted comment: ";
    static const QByteArray trusted = "trusted comment: ";
    if (lines.size() < 4 || !lines.at(0).startsWith(untrusted) || !lines.at(2).startsWith(trusted))
        return false;
    // Kept as raw bytes without the prefix, because the global signature covers exactly these.
    // When the function returns false, `parsed` may be partly filled.
    parsed->trustedComment = lines.at(2).mid(trusted.size());
    return decodeBase64(lines.at(1), &parsed->fileSignature, sizeof parsed->fileSignature)
        && decodeBase64(lines.at(3), parsed->globalSignature, sizeof parsed->globalSignature);
}

bool isPublicKey(const QByteArray &text)
{
    PublicKey key;
    return decodePublicKey(text, &key);
}

bool isVersion(const QString &text)
{
    // At most nine digits per number keeps toLongLong() in compareVersions() from overflowing. An
    // empty string does not match, so a missing version word counts as malformed.
    static const QRegularExpression version(QStringLiteral("^[0-9]{1,9}(\\.[0-9]{1,9})*$"));
    return version.match(text).hasMatch();
}

// Expects texts that passed isVersion(): a part that is no number would count as 0.
int compareVersions(const QString &left, const QString &right)
{
    const QStringList leftNumbers = left.split(QLatin1Char('.'));
    const QStringList rightNumbers = right.split(QLatin1Char('.'));
    for (qsizetype index = 0; index < qMax(leftNumbers.size(), rightNumbers.size()); ++index) {
        // Positions past the end of the shorter version read as 0: 1.2 against 1.2.1 finds 1 = 1,
        // 2 = 2, 0 < 1 and returns -1.
        const qlonglong leftNumber = leftNumbers.value(index, QStringLiteral("0")).toLongLong();
        const qlonglong rightNumber = rightNumbers.value(index, QStringLiteral("0")).toLongLong();
        if (leftNumber != rightNumber)
            return leftNumber < rightNumber ? -1 : 1;
    }
    return 0;
}

QString installedVersionPath(const QString &installDirectory)
{
    return installDirectory + QStringLiteral("/.bex-installed-version");
}

QString InstalledVersion::floor() const
{
    // A word that is not a version (a damaged record) sets no floor.
    const bool hasVersion = isVersion(version);
    if (!isVersion(pending))
        return hasVersion ? version : QString();
    // 1.4 installed with 1.5 pending gives 1.5; 1.6 installed with 1.5 pending gives 1.6.
    return hasVersion && compareVersions(version, pending) > 0 ? version : pending;
}

InstalledVersion readInstalledVersion(const QString &installDirectory)
{
    int error = 0;
    // A missing file gives empty content and so a record with empty fields, which sets no floor:
    // the state before a first install.
    return parseInstalledVersion(readSmallFile(installedVersionPath(installDirectory), &error));
}

InstalledVersion parseInstalledVersion(const QByteArray &content)
{
    const QString record = QString::fromUtf8(content);
    // Filled by position, so the order must follow the declaration of InstalledVersion. An absent
    // word leaves its field empty.
    return {trustedWord(record, QStringLiteral("version")), trustedWord(record, QStringLiteral("installed")),
            trustedWord(record, QStringLiteral("pending")), trustedWord(record, QStringLiteral("since")),
            trustedWord(record, QStringLiteral("rolledBack")), trustedWord(record, QStringLiteral("rolledBackOn"))};
}

QByteArray installedVersionRecord(const InstalledVersion &record)
{
    // A version is written together with its time or left out. Values must hold no blanks, since
    // trustedWord() would cut them there on reading.
    QStringList words;
    if (!record.version.isEmpty())
        words << QStringLiteral("version:") + record.version << QStringLiteral("installed:") + record.installed;
    if (!record.pending.isEmpty())
        words << QStringLiteral("pending:") + record.pending << QStringLiteral("since:") + record.pendingSince;
    if (!record.rolledBack.isEmpty())
        words << QStringLiteral("rolledBack:") + record.rolledBack << QStringLiteral("rolledBackOn:")
                  + record.rolledBackOn;
    return (words.join(QLatin1Char(' ')) + QLatin1Char('\n')).toUtf8();
}

namespace {

QString utcNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

} // namespace

InstalledVersion withPending(const InstalledVersion &before, const QString &version)
{
    InstalledVersion pending = before;
    pending.pending = version;
    pending.pendingSince = utcNow();
    return pending;
}

// A component that failed leaves its version pending: it may have installed
// part of it.
InstalledVersion withInstalled(const InstalledVersion &now, const QString &version)
{
    // Another run may have recorded a newer version meanwhile: with 1.6 recorded, finishing 1.5
    // leaves the record as it is, pending entry included.
    if (isVersion(now.version) && compareVersions(version, now.version) < 0)
        return now;
    // Starts empty, which clears the pending pair and the rolled-back pair. A version accepted
    // after a rollback of 2.0 is above 2.0, so the new floor goes on refusing 2.0.
    InstalledVersion record;
    record.version = version;
    record.installed = utcNow();
    return record;
}

InstalledVersion withRolledBack(const InstalledVersion &now, const QString &version)
{
    InstalledVersion record = now;
    record.rolledBack = version;
    record.rolledBackOn = utcNow();
    return record;
}

namespace {

// A signature's content, checked as far as it can be without the component:
// its form and its key. `refusal` empty when it may go on; `name` says which
// signature a refusal is about.
QString readSignatureContent(const QByteArray &content, const QString &name, const UpdateKey &key,
                             PublicKey *trustedKey, SignatureFile *signature)
{
    // sodium_init() returns 1 when it has already run, so repeated checks pass here.
    if (sodium_init() < 0)
        return QStringLiteral("the signature cannot be checked: libsodium did not start");
    if (!decodePublicKey(key.publicKey, trustedKey))
        return QStringLiteral("the update key built into bex is not a minisign public key");
    if (!parseSignatureFile(content, signature))
        return QStringLiteral("the signature file %1 is not a minisign signature").arg(name);
    const auto &fileSignature = signature->fileSignature;
    // The capital D marks a signature over the BLAKE2b-512 hash, which is what
    // checkComponentBytes() verifies; the public key carries `Ed` even so.
    if (fileSignature.algorithm[0] != 'E' || fileSignature.algorithm[1] != 'D')
        return QStringLiteral("the signature is not minisign's prehashed kind (made with minisign -l?)");
    // The key ID is a label that allows a clearer refusal; proof that the key made the signature
    // comes later, from crypto_sign_verify_detached().
    if (sodium_memcmp(fileSignature.keyId, trustedKey->keyId, keyIdSize) != 0)
        return QStringLiteral("signed with another key (key ID %1, not %2)")
            .arg(keyIdText(fileSignature.keyId), keyIdText(trustedKey->keyId));
    return QString();
}

// The signature file read, and checked as far as it can be without the component.
QString readSignature(const QString &signaturePath, const UpdateKey &key, PublicKey *trustedKey,
                      SignatureFile *signature)
{
    int error = 0;
    const QByteArray content = readSmallFile(signaturePath, &error);
    if (error == ENOENT)
        return QStringLiteral("no signature file: %1").arg(signaturePath);
    if (error != 0)
        return QStringLiteral("the signature file %1 is not a minisign signature").arg(signaturePath);
    return readSignatureContent(content, signaturePath, key, trustedKey, signature);
}

// The global signature: the file's signature and the trusted comment, signed
// together with the key.
bool trustedCommentIsSigned(const SignatureFile &signature, const PublicKey &trustedKey)
{
    // The 64 signature bytes come first, then the comment, with no separator. As the file's
    // signature is part of the message, a trusted comment taken from another component's signature
    // does not verify.
    QByteArray globalMessage(reinterpret_cast<const char *>(signature.fileSignature.signature), int(signatureSize));
    globalMessage += signature.trustedComment;
    return crypto_sign_verify_detached(signature.globalSignature,
                                       reinterpret_cast<const unsigned char *>(globalMessage.constData()),
                                       size_t(globalMessage.size()), trustedKey.key)
        == 0;
}

// The component's bytes against a signature whose form and key were checked,
// then its trusted comment against `installed`.
SignatureCheck checkComponentBytes(int component, const SignatureFile &signature, const PublicKey &trustedKey,
                                   const QString &product, const InstalledVersion &installed,
                                   bool (*stopped)(), QByteArray *checkedHash)
{
    const auto &fileSignature = signature.fileSignature;
    unsigned char hash[crypto_generichash_BYTES_MAX];
    // hashFile() returns false for a read error and for a stop alike, so `stopped` is asked again
    // to pick the message; it has to keep returning true once it has.
    if (!hashFile(component, hash, stopped))
        return {stopped && stopped() ? QStringLiteral("the check was stopped") : QStringLiteral("the component cannot be read"),
                QString()};
    if (crypto_sign_verify_detached(fileSignature.signature, hash, sizeof hash, trustedKey.key) != 0)
        return {QStringLiteral("the signature does not match the component"), QString()};
    if (!trustedCommentIsSigned(signature, trustedKey))
        return {QStringLiteral("the trusted comment was changed"), QString()};
    // Set once both signatures hold but before product and version are compared, so a caller can
    // get the hash together with a refusal.
    if (checkedHash)
        *checkedHash = QByteArray(reinterpret_cast<const char *>(hash), int(sizeof hash));
    return checkTrustedComment(signature.trustedComment, product, installed);
}

} // namespace

QString checkSignatureFile(const QString &signaturePath, const UpdateKey &key)
{
    PublicKey trustedKey;
    SignatureFile signature;
    return readSignature(signaturePath, key, &trustedKey, &signature);
}

SignatureCheck checkSignature(int component, const QString &signaturePath, const UpdateKey &key,
                              const QString &installDirectory, bool (*stopped)(), QByteArray *checkedHash)
{
    PublicKey trustedKey;
    SignatureFile signature;
    const QString refusal = readSignature(signaturePath, key, &trustedKey, &signature);
    if (!refusal.isEmpty())
        return {refusal, QString()};
    return checkComponentBytes(component, signature, trustedKey, key.product, readInstalledVersion(installDirectory),
                               stopped, checkedHash);
}

SignatureCheck checkSignatureContent(int component, const QByteArray &signatureContent, const UpdateKey &key,
                                     const InstalledVersion &installed, QByteArray *checkedHash)
{
    PublicKey trustedKey;
    SignatureFile signature;
    const QString refusal =
        readSignatureContent(signatureContent, QStringLiteral("handed over"), key, &trustedKey, &signature);
    if (!refusal.isEmpty())
        return {refusal, QString()};
    return checkComponentBytes(component, signature, trustedKey, key.product, installed, nullptr, checkedHash);
}

bool isInstalledAlready(const QString &version, const InstalledVersion &installed)
{
    // The comparison is by number, so 1.2 counts as installed when 1.2.0 is recorded. The
    // isVersion() test keeps an empty or damaged record from being compared as zeros.
    return installed.pending.isEmpty() && isVersion(installed.version) && compareVersions(version, installed.version) == 0;
}

SignatureCheck checkSignatureAlone(const QByteArray &signatureContent, const UpdateKey &key,
                                   const InstalledVersion &installed)
{
    PublicKey trustedKey;
    SignatureFile signature;
    const QString refusal =
        readSignatureContent(signatureContent, QStringLiteral("handed over"), key, &trustedKey, &signature);
    if (!refusal.isEmpty())
        return {refusal, QString()};
    // The file's signature stays unverified without the component, but the global one still
    // authenticates the comment, so the name and version read below come from the key's holder.
    if (!trustedCommentIsSigned(signature, trustedKey))
        return {QStringLiteral("the trusted comment was changed"), QString()};
    return checkTrustedComment(signature.trustedComment, key.product, installed);
}

QByteArray componentHash(int component)
{
    unsigned char hash[crypto_generichash_BYTES_MAX];
    // Same hash as checkSignature() hands out, so comparing the two shows whether the bytes
    // changed.
    if (!hashFile(component, hash, nullptr))
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(hash), int(sizeof hash));
}

SignatureCheck checkTrustedComment(const QByteArray &trustedComment, const QString &product,
                                   const QString &installDirectory)
{
    return checkTrustedComment(trustedComment, product, readInstalledVersion(installDirectory));
}

SignatureCheck checkTrustedComment(const QByteArray &trustedComment, const QString &product,
                                   const InstalledVersion &installed)
{
    const QString comment = QString::fromUtf8(trustedComment);
    const QString name = trustedWord(comment, QStringLiteral("name"));
    // An exact, case-sensitive match, tested before the version because version numbers are
    // comparable within one product. This refusal carries no version.
    if (name != product)
        return {name.isEmpty() ? QStringLiteral("the trusted comment names no product")
                               : QStringLiteral("signed for another name: %1, not %2").arg(name, product),
                QString()};
    const QString version = trustedWord(comment, QStringLiteral("version"));
    // The version is returned even when checkVersion() refuses it, so a caller can still name it.
    return {checkVersion(version, installed), version};
}
