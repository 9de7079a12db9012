// Paths beneath a folder's descriptor. Every name the engine works with is a
// relative path of the install directory or of its staging folder, walked one
// component at a time without following a link, so that no name a payload or a
// record holds can lead outside the folder.
#pragma once

#include <string>
#include <vector>

namespace engine {

// An open folder, closed when it goes.
class Folder
{
public:
    Folder() = default;
    explicit Folder(int descriptor) : fd(descriptor) {}
    Folder(Folder &&other) noexcept : fd(other.release()) {}
    Folder &operator=(Folder &&other) noexcept;
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    ~Folder();

    int descriptor() const { return fd; }
    bool isOpen() const { return fd >= 0; }
    int release();

private:
    int fd = -1;
};

// True for "a", "a/b": no empty component, no "." or "..", not absolute, no
// NUL, at most 4096 bytes.
bool isRelativePathBeneath(const std::string &path);

// "<folder>/<path>" as a person reads it: "/" + path for the root folder,
// `folder` itself for an empty path.
std::string joined(const std::string &folder, const std::string &path);

// "a/b/c" → "a/b" and "c"; "c" → "" and "c".
std::string parentOf(const std::string &path);
std::string nameOf(const std::string &path);

// Opens the folder `path` beneath `root` (empty: `root` itself again), never
// through a link. Returns a closed Folder with errno set when it cannot.
Folder openFolderBeneath(int root, const std::string &path);

// As above, creating the folders that are missing with `mode` (0700 by
// default): for the engine's own folders only.
Folder makeFolderBeneath(int root, const std::string &path, unsigned mode = 0700);

// The parent folder of `path` beneath `root`, and its last component.
struct Place {
    Folder folder;
    std::string name;
};
Place openParentBeneath(int root, const std::string &path);

// The parent folders of many paths beneath one root, in turn, for a pass over
// the paths of a tree in its order: the folders on the way to the last parent
// stay open, so that each folder is opened once, not once for every entry it
// holds. For a pass that moves or removes no folder on the way (one that went
// would stay open as it was).
class ParentFolders
{
public:
    // `make`: missing folders are created (0700), for the engine's own folders only.
    explicit ParentFolders(int root, bool make = false) : root(root), make(make) {}

    // The parent folder of `path`, open until the next call (the caller does
    // not close it), and its last component in `*name`; -1 with errno when it
    // cannot be opened.
    int open(const std::string &path, std::string *name);

private:
    // Closes the folders deeper than `depth`.
    void keepOpen(std::size_t depth);

    int root;
    bool make;
    std::vector<std::string> names; // the components of the folders kept open
    std::vector<Folder> folders;    // folders[i]: names[0] / ... / names[i]
    Folder deeper;                  // a parent deeper than the folders kept open
    // The folder after names[] that could not be opened, and why: the entries
    // of a missing folder all fail at once (none is made in a pass without `make`).
    std::string failed;
    int failedWith = 0;
};

// A name for a line-based record: bytes that are blanks, control characters,
// '%' or not ASCII become %XX, so that any file name fits one word.
std::string escapeName(const std::string &name);
// The reverse; false for anything escapeName would not have written.
bool unescapeName(const std::string &word, std::string *name);

} // namespace engine
