// bex's command line, arguments cut at NUL bytes as the kernel hands them over:
// the UTF-8 check and the options.

#include "fuzzinput.h"
#include "runsettings.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QByteArray> fields = fuzzFields(data, size);
    const std::vector<const char *> argv = cStrings(fields);
    const int argc = int(fields.size());

    const QList<int> undecodable = undecodableArguments(argc, argv.data());
    const QStringList arguments = decodableArguments(argc, argv.data(), undecodable);
    if (arguments.size() != argc)
        std::abort();
    const RunSettings settings = parseArguments(arguments, QStringLiteral("QLXUPD"));
    // Every value is one of the arguments, whole: nothing is split or joined.
    for (const QString *value : {&settings.outputLocation, &settings.secretcode, &settings.updateComponentPath,
                                 &settings.targetInstallDirectory, &settings.pOptionValue}) {
        if (!value->isEmpty() && !arguments.mid(1).contains(*value))
            std::abort();
    }
    return 0;
}
