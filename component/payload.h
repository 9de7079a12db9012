// The payload the component carries: found by its trailer, checked against the
// BLAKE2b recorded when it was made, decompressed (zstd) and unpacked by the
// system's tar into a staging folder (no shell, no owners kept), in one pass
// over its bytes.
#pragma once

#include "trailer.h"

#include <string>

namespace engine {

// The running component's own bytes (/proc/self/exe) and its trailer. Throws
// Unchanged ("the update is damaged: ...") when the trailer is missing or does
// not fit.
struct Component {
    int descriptor = -1;
    Trailer trailer;
};
Component openOwnComponent();

// Unpacks the payload into the folder `into` while hashing it. Throws Unchanged
// when the payload's BLAKE2b is not the recorded one (whatever tar or zstd
// said), when it cannot be decompressed, or when tar failed ("cannot unpack the update into <stageName>: <tar's last words>"),
// and Stopped when a stop signal came meanwhile.
void unpackPayload(const Component &component, int into, const std::string &stageName);

// Set by the stop signals' handler; checked between steps.
bool stopRequested();
void installStopHandlers();
// From here on a stop signal is only remembered, never acted upon.
void ignoreStops();

} // namespace engine
