// The update component's trailer, read from the end of a component: the first
// eight bytes of an input give the component's size, the rest is the trailer.
// An accepted trailer fits that size exactly, and its fields are what the
// engine then relies on.

#include "trailer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    std::uint64_t componentSize = 0;
    std::memcpy(&componentSize, data, 8);
    const std::string bytes(reinterpret_cast<const char *>(data) + 8, size - 8);
    engine::Trailer trailer;
    std::string why;
    if (!engine::parseTrailer(bytes, componentSize, &trailer, &why)) {
        if (why.empty())
            std::abort(); // a refusal always says why
        return 0;
    }
    if (trailer.payloadOffset + trailer.payloadSize + engine::trailerSize() != componentSize
        || trailer.blake2b.size() != 64 || trailer.blake2b.find_first_not_of("0123456789abcdef") != std::string::npos
        || trailer.version.find_first_not_of("0123456789.") != std::string::npos)
        std::abort();
    return 0;
}
