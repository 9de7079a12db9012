// The records the engine keeps in the install directory: the previous
// version's (.update-previous/record, with the kept entries in files/) and, for
// a component made with a version, the version record bex reads.
#pragma once

#include "record.h"

#include <string>

namespace engine {

struct PreviousVersion {
    enum class Kind {
        None,    // nothing is kept
        Kept,    // our record, read
        Foreign, // a folder kept by a component that wrote no record (an older make-component)
        Damaged, // a record, or a .update-previous, that is not what the engine writes
        Unreadable, // reading it failed (an I/O error): nothing can be told
    } kind = Kind::None;
    UpdateRecord record;
    std::string why; // for Damaged and Unreadable
};

PreviousVersion readPreviousVersion(int target);

// Writes `text` as the new file `name` in `folder` and makes it durable;
// throws StepFailed, naming `what`, when it cannot.
void writeWholeFile(int folder, const char *name, const std::string &text, const std::string &what);
// The same for the text that `write` hands, in pieces, to the sink it is given.
void writeWholeFile(int folder, const char *name, const std::function<bool(const TextSink &)> &write,
                    const std::string &what);

// The version record's one line: "version:<version> installed:<UTC time>\n".
std::string versionRecordLine(const std::string &version);

} // namespace engine
