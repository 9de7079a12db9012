/*
 * Lists and removes folder trees by recursion, going down from descriptor to descriptor. Both
 * walks look at an entry without following links, then open a folder with O_NOFOLLOW, so one
 * swapped for a link in between fails to open. namesIn collects a folder's names before its
 * entries are visited or removed, so deletions cannot disturb the reading.
 */
#include "tree.h"

#include "beneath.h"
#include "syscalls.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

namespace {

// The names in a folder, without "." and "..".
bool namesIn(int folder, std::vector<std::string> *names)
{
    // A fresh open, since closedir closes the descriptor it works on: the caller's `folder` stays
    // open, its read position unmoved.
    const int copy = sys::openAt(folder, ".", O_RDONLY | O_DIRECTORY);
    if (copy < 0)
        return false;
    DIR *directory = ::fdopendir(copy);
    if (!directory) {
        ::close(copy);
        return false;
    }
    // readdir returns null both at the end and on an error; errno, zeroed before each call, tells
    // them apart.
    errno = 0;
    while (const dirent *entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names->push_back(name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(directory);
    errno = error;
    return error == 0;
}

bool listInto(int folder, const std::string &prefix, std::vector<Entry> *entries)
{
    std::vector<std::string> names;
    if (!namesIn(folder, &names))
        return false;
    for (const std::string &name : names) {
        struct stat status;
        if (sys::statAt(folder, name.c_str(), &status) != 0)
            return false;
        Entry entry;
        entry.path = prefix.empty() ? name : prefix + "/" + name;
        entry.folder = S_ISDIR(status.st_mode);
        entry.link = S_ISLNK(status.st_mode);
        entry.special = !entry.folder && !entry.link && !S_ISREG(status.st_mode);
        entry.mode = status.st_mode & 07777;
        entries->push_back(entry);
        if (!entry.folder)
            continue;
        const Folder inner(sys::openAt(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        if (!inner.isOpen() || !listInto(inner.descriptor(), entry.path, entries))
            return false;
    }
    return true;
}

} // namespace

bool listTree(int root, std::vector<Entry> *entries)
{
    entries->clear();
    if (!listInto(root, std::string(), entries))
        return false;
    // A parent's path begins its children's, so it sorts before them, though not always directly:
    // "a-b" falls between "a" and "a/b".
    std::sort(entries->begin(), entries->end(), [](const Entry &a, const Entry &b) { return a.path < b.path; });
    return true;
}

bool removeTree(int parent, const std::string &name)
{
    struct stat status;
    if (sys::statAt(parent, name.c_str(), &status) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(status.st_mode))
        return sys::unlinkAt(parent, name.c_str()) == 0 || errno == ENOENT;
    // Its entries cannot be unlinked without the owner's write bit: 0555 becomes 0755 here. The
    // result is not checked, as the open and the removals below decide.
    if ((status.st_mode & 0700) != 0700)
        sys::chmodFolderAt(parent, name.c_str(), 0, true);
    const Folder folder(sys::openAt(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    std::vector<std::string> names;
    if (!folder.isOpen() || !namesIn(folder.descriptor(), &names))
        return false;
    bool removed = true;
    // The call comes before `&& removed`, so after one failure the remaining entries are still
    // tried; the folder itself then stays.
    for (const std::string &inner : names)
        removed = removeTree(folder.descriptor(), inner) && removed;
    return removed && (sys::rmdirAt(parent, name.c_str()) == 0 || errno == ENOENT);
}

} // namespace engine
