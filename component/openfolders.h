// Folders of this user's that a version made read-only (a 555 folder of the
// payload): a change opens them to their owner for its moves and gives each
// its mode back at the end, as an update and a rollback alike need.
#pragma once

#include "changeset.h"

#include <set>
#include <string>

namespace engine {

// Adds to `plan` every folder its entries move into or out of that this user
// owns but cannot write into: to openFolders, and to finalModes with its mode
// now unless the plan sets one already or removes it (`removed`).
void openReadOnlyFolders(int root, Plan *plan, const std::set<std::string> &removed);

// Whether this user may write into the folder `path` beneath `root`.
bool writableHere(int root, const std::string &path);

// Whether the folder `path` (not the install directory itself) belongs to this
// user, so that a change may open it.
bool ownFolder(int root, const std::string &path);

} // namespace engine
