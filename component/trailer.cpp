/*
 * Parses the fixed-length text line that ends a component, and computes that line's length. The
 * readers share a cursor, `position`: each checks its label and the room left, then moves the
 * cursor past its field, so they must run in the order the fields are written. parseTrailer fills
 * a local record through them and hands it over once layout and sizes both agree, so a refused
 * line leaves the caller's trailer as it was.
 */
#include "trailer.h"

#include <cstring>

namespace engine {

namespace {

const char magic[] = "BEX-COMPONENT 3";
const std::size_t numberDigits = 20, hashDigits = 64, versionBytes = 32;
// In the order of the line: parseTrailer pairs these by index with its `numbers`, and trailerSize
// adds up their lengths, so a change here affects both.
const char *const numberFields[] = {"payload-offset", "payload-size", "unpacked-bytes", "unpacked-entries"};

// Reads `field:` and `digits` decimal digits at `position`.
bool readNumber(const std::string &bytes, std::size_t *position, const char *field, std::uint64_t *value)
{
    const std::string label = std::string(" ") + field + ":";
    if (bytes.compare(*position, label.size(), label) != 0)
        return false;
    *position += label.size();
    if (*position + numberDigits > bytes.size())
        return false;
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < numberDigits; ++i) {
        const char digit = bytes[*position + i];
        if (digit < '0' || digit > '9')
            return false;
        const std::uint64_t next = number * 10 + std::uint64_t(digit - '0');
        // A wrapped `next` is dropped here, before it is kept. The largest number that passes,
        // 1844674407370955160, becomes at most 18446744073709551609, which still fits 64 bits.
        if (number > (UINT64_MAX - 9) / 10)
            return false;
        number = next;
    }
    *position += numberDigits;
    *value = number;
    return true;
}

bool readHash(const std::string &bytes, std::size_t *position, std::string *hash)
{
    const std::string label = " blake2b:";
    if (bytes.compare(*position, label.size(), label) != 0 || *position + label.size() + hashDigits > bytes.size())
        return false;
    *position += label.size();
    *hash = bytes.substr(*position, hashDigits);
    for (const char digit : *hash)
        if (!((digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f')))
            return false;
    *position += hashDigits;
    return true;
}

// Digits and dots, then blanks to the end of the field.
// " capabilities:0" or " capabilities:1"
bool readFlag(const std::string &bytes, std::size_t *position, bool *flag)
{
    const std::string label = " capabilities:";
    if (bytes.compare(*position, label.size(), label) != 0 || *position + label.size() + 1 > bytes.size())
        return false;
    const char value = bytes[*position + label.size()];
    if (value != '0' && value != '1')
        return false;
    *flag = value == '1';
    *position += label.size() + 1;
    return true;
}

bool readVersion(const std::string &bytes, std::size_t *position, std::string *version)
{
    const std::string label = " version:";
    if (bytes.compare(*position, label.size(), label) != 0 || *position + label.size() + versionBytes > bytes.size())
        return false;
    *position += label.size();
    const std::string field = bytes.substr(*position, versionBytes);
    // Without a blank, `end` is npos and the version is all 32 bytes; a field of blanks gives an
    // empty one. After the first blank nothing but blanks may follow: "1.2 3" is refused.
    const std::size_t end = field.find(' ');
    *version = field.substr(0, end);
    if (end != std::string::npos && field.find_first_not_of(' ', end) != std::string::npos)
        return false;
    for (const char c : *version)
        if (!((c >= '0' && c <= '9') || c == '.'))
            return false;
    *position += versionBytes;
    return true;
}

} // namespace

std::size_t trailerSize()
{
    // With these labels: 16 bytes for the magic and line feed, 144 for the numbers, 73 for the
    // hash, 15 for the flag and 41 for the version, 289 in all.
    std::size_t size = std::strlen(magic) + 1; // the line feed
    for (const char *field : numberFields)
        size += 2 + std::strlen(field) + numberDigits;
    return size + std::strlen(" blake2b:") + hashDigits + std::strlen(" capabilities:") + 1 + std::strlen(" version:")
        + versionBytes;
}

bool parseTrailer(const std::string &bytes, std::uint64_t componentSize, Trailer *trailer, std::string *why)
{
    *why = "it has no payload record at its end (cut short?)";
    if (bytes.size() != trailerSize() || bytes.compare(0, std::strlen(magic), magic) != 0 || bytes.back() != '\n')
        return false;
    std::size_t position = std::strlen(magic);
    Trailer read;
    std::uint64_t *const numbers[] = {&read.payloadOffset, &read.payloadSize, &read.unpackedBytes,
                                      &read.unpackedEntries};
    for (std::size_t i = 0; i < 4; ++i)
        if (!readNumber(bytes, &position, numberFields[i], numbers[i]))
            return false;
    if (!readHash(bytes, &position, &read.blake2b) || !readFlag(bytes, &position, &read.capabilities)
        || !readVersion(bytes, &position, &read.version)
        || position + 1 != bytes.size())
        return false;
    // An offset of 1000 and a payload of 500 need a component of exactly 1789 bytes, with the
    // trailer's 289. Bounding each value first keeps a huge one from wrapping around to a sum that
    // matches.
    if (read.payloadOffset > componentSize || read.payloadSize > componentSize
        || read.payloadOffset + read.payloadSize + bytes.size() != componentSize) {
        *why = "its payload record does not fit its size (cut short, or something appended?)";
        return false;
    }
    *trailer = read;
    why->clear();
    return true;
}

} // namespace engine
