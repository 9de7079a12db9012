// The record of the previous version (<install directory>/.update-previous/
// record), which whoever can write the install directory can write: every
// path it accepts lies beneath the install directory and is none of the
// engine's own names, and the record written again reads back the same.

#include "beneath.h"
#include "record.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void checkPath(const std::string &path)
{
    if (!engine::isRelativePathBeneath(path) || engine::isReservedName(path))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    engine::UpdateRecord record;
    std::string why;
    if (!engine::parseRecord(text, &record, &why))
        return 0;
    for (const auto *entries : {&record.installed, &record.oldManifest})
        for (const engine::ManifestEntry &entry : *entries)
            checkPath(entry.path);
    for (const engine::Placed &placed : record.placed)
        checkPath(placed.path);
    for (const auto *paths : {&record.removed, &record.madeFolders})
        for (const std::string &path : *paths)
            checkPath(path);
    for (const auto *folders : {&record.oldModes, &record.removedFolders})
        for (const engine::FolderMode &folder : *folders)
            if (folder.mode > 07777)
                std::abort();
    const std::string written = engine::recordText(record);
    engine::UpdateRecord reread;
    if (!engine::parseRecord(written, &reread, &why) || engine::recordText(reread) != written)
        std::abort();
    return 0;
}
