// A .minisig file as it arrives beside a component, and the version record of
// the install directory after the first NUL byte: the file's parts, the trusted
// comment and the version check, and the whole check against a fixed component.
// The seeds are genuine signatures of that component, made by minisign with the
// key in fuzz.pub, so the fuzzer starts past the cryptography.

#include "fuzzinput.h"
#include "signature.h"

#include <QFile>

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QByteArray componentBytes = QByteArrayLiteral("korva component for fuzzing\n");

int openComponent()
{
    if (!writeFuzzFile(QStringLiteral("component"), componentBytes))
        std::abort();
    return ::open(QFile::encodeName(fuzzFolder() + QStringLiteral("/component")).constData(), O_RDONLY | O_CLOEXEC);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const UpdateKey key{QByteArrayLiteral(BEX_FUZZ_UPDATE_KEY), QStringLiteral("korva")};
    static const int component = openComponent();
    const QByteArray bytes = fuzzBytes(data, size);
    const qsizetype cut = bytes.indexOf('\0');
    const QByteArray signatureBytes = cut < 0 ? bytes : bytes.left(cut);
    QFile::remove(installedVersionPath(fuzzFolder()));
    if (component < 0 || !writeFuzzFile(QStringLiteral("component.minisig"), signatureBytes)
        || (cut >= 0 && !writeFuzzFile(QStringLiteral(".bex-installed-version"), bytes.mid(cut + 1))))
        std::abort();

    SignatureFile parsed;
    if (parseSignatureFile(signatureBytes, &parsed)) {
        const SignatureCheck comment = checkTrustedComment(parsed.trustedComment, key.product, fuzzFolder());
        if (comment.refusal.isEmpty() && !isVersion(comment.version))
            std::abort();
    }
    const SignatureCheck check =
        checkSignature(component, fuzzFolder() + QStringLiteral("/component.minisig"), key, fuzzFolder());
    if (!check.refusal.isEmpty())
        return 0;
    // Accepted: a version, for this product, not older than the one installed.
    const InstalledVersion installed = readInstalledVersion(fuzzFolder());
    if (!isVersion(check.version) || (!installed.floor().isEmpty() && compareVersions(check.version, installed.floor()) < 0))
        std::abort();
    return 0;
}
