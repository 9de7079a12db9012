// Folder trees beneath a descriptor: listing one (the unpacked payload, a kept
// version) and removing one (the staging folder), never through a link.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace engine {

struct Entry {
    std::string path; // relative, "a/b"
    bool folder = false;
    bool link = false;
    bool special = false; // neither a file, a folder nor a link: a device, a pipe, a socket
    mode_t mode = 0;   // permission bits
};

// Every entry beneath the folder `root` opens, parents before their children,
// in byte order of their paths. False, with errno, when a folder cannot be read.
bool listTree(int root, std::vector<Entry> *entries);

// Removes `name` in `parent` with everything in it, opening read-only folders
// first. True when it is gone (or was never there).
bool removeTree(int parent, const std::string &name);

} // namespace engine
