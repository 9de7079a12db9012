// The environment bex is started with, entries cut at NUL bytes: the entry
// that carries korva's arguments, and the arguments split from it.

#include "fuzzinput.h"
#include "updatehelper.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QByteArray> fields = fuzzFields(data, size);
    const std::vector<const char *> environment = cStrings(fields);

    const QString arguments = environmentValue(environment.data(), environmentPattern);
    if (arguments.isNull())
        return 0;
    // Only an entry of korva's variable carries them.
    if (std::none_of(fields.begin(), fields.end(),
                     [](const QByteArray &field) { return field.startsWith("KORVA_CMDLINE"); }))
        std::abort();
    const QStringList list = relaunchArgumentList(arguments);
    if (list.join(QString()).size() > arguments.size())
        std::abort();
    return 0;
}
