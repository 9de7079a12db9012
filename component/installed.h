// What the installed version consists of, as the record of the last change
// tells it: the entries an update installed and, for each file, its identity
// then. An entry is the vendor's when an update installed it and it is as the
// update left it; any other is the user's, which no change may replace or
// remove. Without a record (an installation made by other means) nothing can
// be told, and every entry counts as the vendor's, as it always did. It reads
// the record of `previous`, which must outlive it.
#pragma once

#include "previous.h"

#include <string>
#include <sys/stat.h>
#include <vector>

namespace engine {

class Installed
{
public:
    explicit Installed(const PreviousVersion &previous);

    // Whether a record tells what is installed.
    bool known() const { return isKnown; }

    // Whether the entry at `path`, a file or a link as `now` gives it, is one an
    // update installed, unchanged since (its size and modification time).
    bool isVendors(const std::string &path, const struct stat &now) const;

    // Whether an update installed the folder `path`.
    bool isVendorsFolder(const std::string &path) const;

    // "which no update installed" or "which was changed after an update
    // installed it": why the entry at `path` is the user's.
    std::string whyUsers(const std::string &path) const;

private:
    const ManifestEntry *entryAt(const std::string &path) const;

    bool isKnown = false;
    // The record's own entries, sorted by path (they stay in `previous`, which
    // outlives this: no copy of 100 000 paths).
    std::vector<const ManifestEntry *> entries;
    std::vector<const Placed *> identities;
};

} // namespace engine
