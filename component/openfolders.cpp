/*
 * Finds the folders that a plan's moves need opened, and notes the mode each must get back.
 * openReadOnlyFolders gathers the parents of the plan's paths, drops those that writableHere
 * accepts or ownFolder refuses, and adds the rest to the plan. It only edits the plan; no mode on
 * disk changes here.
 */
#include "openfolders.h"

#include "beneath.h"
#include "syscalls.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

bool writableHere(int root, const std::string &path)
{
    const Folder opened = openFolderBeneath(root, path);
    // Adding, renaming or deleting an entry takes both write and search permission on its folder.
    // One that cannot be opened counts as not writable.
    return opened.isOpen() && sys::accessAt(opened.descriptor(), ".", W_OK | X_OK) == 0;
}

bool ownFolder(int root, const std::string &path)
{
    if (path.empty())
        return false;
    // Looked up by name in its parent, so the folder itself need not be openable.
    const Place place = openParentBeneath(root, path);
    struct stat status;
    return place.folder.isOpen() && sys::statAt(place.folder.descriptor(), place.name.c_str(), &status) == 0
        && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
}

void openReadOnlyFolders(int root, Plan *plan, const std::set<std::string> &removed)
{
    std::set<std::string> made;
    for (const FolderMode &folder : plan->makeFolders)
        made.insert(folder.path);
    // A rename needs write access to the folder holding the entry, hence parents; as a set, ten
    // files in one folder open it once.
    std::set<std::string> parents;
    for (const std::vector<std::string> *paths : {&plan->places, &plan->removals, &plan->removeFolders})
        for (const std::string &path : *paths)
            parents.insert(parentOf(path));
    for (const FolderMode &folder : plan->makeFolders)
        parents.insert(parentOf(folder.path));
    for (const std::string &folder : parents) {
        if (folder.empty() || made.count(folder) || writableHere(root, folder) || !ownFolder(root, folder))
            continue; // the install directory itself, and others' folders: the checks or the moves say why
        struct stat status;
        const Place place = openParentBeneath(root, folder);
        if (!place.folder.isOpen() || sys::statAt(place.folder.descriptor(), place.name.c_str(), &status) != 0)
            continue;
        plan->openFolders.push_back(folder);
        const bool hasMode = std::any_of(plan->finalModes.begin(), plan->finalModes.end(),
                                         [&](const FolderMode &mode) { return mode.path == folder; });
        // Without a mode of the plan's own, a folder now at 0555 gets {folder, 0555} here.
        if (!hasMode && !removed.count(folder))
            plan->finalModes.push_back({folder, unsigned(status.st_mode & 07777)});
    }
}

} // namespace engine
