// The end of a change: the record of what it did becomes the install
// directory's .update-previous (the one before goes), each step journaled,
// and everything is made durable before the journal says "done".
#pragma once

#include "changeset.h"
#include "engine.h"
#include "record.h"

#include <string>

namespace engine {

// `record` (nothing when `keepRecord` is false) replaces .update-previous. With
// `keptFiles`, the entries the change kept go with it, as files/. Writes the
// version record when `version` is given and the target has none yet.
void commitChange(ChangeSet &change, Stage &stage, const UpdateRecord &record, bool keepRecord, bool keptFiles,
                  const std::string &version);

} // namespace engine
