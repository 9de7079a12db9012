/*
 * Tells the vendor's entries from the user's by what the last change's record says. The
 * constructor builds two lists of pointers into that record, entries and identities, each sorted
 * by path, and the queries search them by bisection. The pointers stay good only while the
 * record's vectors are left alone, so nothing may add to or reorder them meanwhile.
 */
#include "installed.h"

#include <algorithm>

namespace engine {

Installed::Installed(const PreviousVersion &previous)
{
    // For any other kind both lists stay empty: isVendors then says true and isVendorsFolder
    // false, whatever the path.
    if (previous.kind != PreviousVersion::Kind::Kept)
        return;
    isKnown = true;
    for (const ManifestEntry &entry : previous.record.installed)
        entries.push_back(&entry);
    // Stable, so equal paths keep the record's order, on which entryAt relies to pick the last.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ManifestEntry *a, const ManifestEntry *b) { return a->path < b->path; });
    // A rollback's record lists the entries it put back, without identities:
    // those count as the vendor's, as they always did.
    for (const Placed &placed : previous.record.placed)
        identities.push_back(&placed);
    std::stable_sort(identities.begin(), identities.end(),
                     [](const Placed *a, const Placed *b) { return a->path < b->path; });
}

const ManifestEntry *Installed::entryAt(const std::string &path) const
{
    // (the last of equal paths, as a map filled in the record's order kept it)
    const auto after = std::upper_bound(entries.begin(), entries.end(), path,
                                        [](const std::string &key, const ManifestEntry *entry) { return key < entry->path; });
    // upper_bound stops just past the equal paths: among a, b, b, c a search for b gives c, and
    // the one before it is the second b.
    return after == entries.begin() || (*(after - 1))->path != path ? nullptr : *(after - 1);
}

bool Installed::isVendors(const std::string &path, const struct stat &now) const
{
    if (!isKnown)
        return true;
    const ManifestEntry *const entry = entryAt(path);
    // Folders, recorded as such or found there now, are left to isVendorsFolder.
    if (!entry || entry->folder || S_ISDIR(now.st_mode))
        return false;
    const auto identity = std::upper_bound(identities.begin(), identities.end(), path,
                                           [](const std::string &key, const Placed *placed) { return key < placed->path; });
    if (identity == identities.begin() || (*(identity - 1))->path != path)
        return true;
    return looksUnchanged((*(identity - 1))->identity, now);
}

bool Installed::isVendorsFolder(const std::string &path) const
{
    if (!isKnown)
        return false;
    const ManifestEntry *const entry = entryAt(path);
    return entry && entry->folder;
}

std::string Installed::whyUsers(const std::string &path) const
{
    const ManifestEntry *const entry = entryAt(path);
    return !entry || entry->folder ? "which no update installed" : "which was changed after an update installed it";
}

} // namespace engine
