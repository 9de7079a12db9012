// The journal of a change, as the next run of a component reads it after a
// kill: every step it accepts names a path beneath the install directory, and
// writing the steps again gives a journal that reads back the same.

#include "beneath.h"
#include "journal.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<engine::JournalStep> steps;
    std::string why;
    if (!engine::parseJournal(text, &steps, &why))
        return 0;
    std::string again = "bex-journal 1\n";
    for (const engine::JournalStep &step : steps) {
        if (!step.path.empty() && !engine::isRelativePathBeneath(step.path))
            std::abort();
        again += engine::journalLine(step);
    }
    std::vector<engine::JournalStep> reread;
    if (!engine::parseJournal(again, &reread, &why) || reread.size() != steps.size())
        std::abort();
    for (std::size_t i = 0; i < steps.size(); ++i)
        if (reread[i].op != steps[i].op || reread[i].number != steps[i].number || reread[i].other != steps[i].other
            || reread[i].path != steps[i].path)
            std::abort();
    return 0;
}
