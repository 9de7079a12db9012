// The version record of an install directory: what it says, its floor (the
// installed or pending version), a version rolled back, and how versions
// compare, which must be an order: the same either way round, and a version
// equal to itself.

#include "fuzzinput.h"
#include "signature.h"

#include <cstdlib>

namespace {

int sign(int value)
{
    return (value > 0) - (value < 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!writeFuzzFile(QStringLiteral(".bex-installed-version"), fuzzBytes(data, size)))
        std::abort();
    const InstalledVersion installed = readInstalledVersion(fuzzFolder());
    const SignatureCheck check = checkTrustedComment("name:korva version:2.0", QStringLiteral("korva"), fuzzFolder());
    const QString floor = installed.floor();
    // A version rolled back is refused, and so is every older one.
    const bool rolledBack = isVersion(installed.rolledBack) && compareVersions(QStringLiteral("2.0"), installed.rolledBack) <= 0;
    if (rolledBack && check.refusal.isEmpty())
        std::abort();
    if (floor.isEmpty()) {
        if (check.refusal.isEmpty() == rolledBack)
            std::abort(); // no floor: any version passes but one rolled back
        return 0;
    }
    if (compareVersions(floor, floor) != 0)
        std::abort();
    for (const QString &other : {QStringLiteral("2.0"), QStringLiteral("2"), QStringLiteral("0.9.99"),
                                 QStringLiteral("999999999.999999999")}) {
        const int order = compareVersions(floor, other);
        if (order != -sign(compareVersions(other, floor)))
            std::abort();
        // The record is a floor: only a version not older than it passes.
        if (other == QLatin1String("2.0") && check.refusal.isEmpty() != (order <= 0 && !rolledBack))
            std::abort();
    }
    return 0;
}
