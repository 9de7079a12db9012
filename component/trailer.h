// The component's last line: where its payload (a tar, compressed with zstd)
// lies, how large it unpacks and its BLAKE2b-256, written by make-component
// after the engine and the payload:
//
//   BEX-COMPONENT 3 payload-offset:<20 digits> payload-size:<20 digits>
//   unpacked-bytes:<20 digits> unpacked-entries:<20 digits> blake2b:<64 hex>
//   capabilities:<0|1> version:<version, blanks after it to 32 bytes>\n
//   (one line, fixed length; the engine and its trailer are always made together)
#pragma once

#include <cstdint>
#include <string>

namespace engine {

struct Trailer {
    std::uint64_t payloadOffset = 0;
    std::uint64_t payloadSize = 0;
    std::uint64_t unpackedBytes = 0;   // the disk the unpacked payload takes
    std::uint64_t unpackedEntries = 0; // its files, folders and links
    std::string blake2b;               // BLAKE2b-256 of the payload: 64 lowercase hex digits
    bool capabilities = false;         // a file of the payload has file capabilities (setcap)
    std::string version;               // empty, or digits separated by dots
};

// The trailer's length in bytes.
std::size_t trailerSize();

// Reads the last trailerSize() bytes of a component of `componentSize` bytes.
// False, with `why` in plain words, for anything that is not such a trailer or
// that does not fit the component.
bool parseTrailer(const std::string &bytes, std::uint64_t componentSize, Trailer *trailer, std::string *why);

} // namespace engine
