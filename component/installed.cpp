#include "installed.h"

namespace engine {

Installed::Installed(const PreviousVersion &previous)
{
    if (previous.kind != PreviousVersion::Kind::Kept)
        return;
    isKnown = true;
    for (const ManifestEntry &entry : previous.record.installed)
        entries[entry.path] = entry.folder;
    // A rollback's record lists the entries it put back, without identities:
    // those count as the vendor's, as they always did.
    for (const Placed &placed : previous.record.placed)
        identities[placed.path] = placed.identity;
}

bool Installed::isVendors(const std::string &path, const struct stat &now) const
{
    if (!isKnown)
        return true;
    const auto entry = entries.find(path);
    if (entry == entries.end() || entry->second || S_ISDIR(now.st_mode))
        return false;
    const auto identity = identities.find(path);
    if (identity == identities.end())
        return true;
    return looksUnchanged(identity->second, now);
}

bool Installed::isVendorsFolder(const std::string &path) const
{
    if (!isKnown)
        return false;
    const auto entry = entries.find(path);
    return entry != entries.end() && entry->second;
}

std::string Installed::whyUsers(const std::string &path) const
{
    const auto entry = entries.find(path);
    return entry == entries.end() || entry->second ? "which no update installed"
                                                   : "which was changed after an update installed it";
}

} // namespace engine
