/*
 * Opens and creates folders beneath a root descriptor, and turns file names into single words and
 * back. walk() checks the whole path before touching the disk, then opens each component from the
 * descriptor of the one before; the open functions here and ParentFolders all go through it. A
 * failure gives a closed Folder or -1, with the cause in errno. ParentFolders keeps descriptors
 * between calls, so paths in tree order need few opens.
 */
#include "beneath.h"

#include "syscalls.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace engine {

Folder &Folder::operator=(Folder &&other) noexcept
{
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd >= 0)
            ::close(fd);
        fd = other.release();
    }
    return *this;
}

Folder::~Folder()
{
    if (fd >= 0)
        ::close(fd);
}

// The caller owns the descriptor afterwards; the -1 left behind keeps the destructor from closing
// it.
int Folder::release()
{
    const int descriptor = fd;
    fd = -1;
    return descriptor;
}

bool isRelativePathBeneath(const std::string &path)
{
    if (path.empty() || path.size() > 4096 || path.front() == '/' || path.find('\0') != std::string::npos)
        return false;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        const std::string component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The empty case also refuses "a//b" and a trailing slash: "a/" ends in an empty
        // component.
        if (component.empty() || component == "." || component == ".." || component.size() > 255)
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

std::string joined(const std::string &folder, const std::string &path)
{
    if (path.empty())
        return folder;
    return folder == "/" ? "/" + path : folder + "/" + path;
}

std::string parentOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string nameOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

const int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

Folder walk(int root, const std::string &path, bool create, unsigned mode)
{
    // Opening "." gives a descriptor of its own, so closing the returned Folder leaves `root`
    // open.
    if (path.empty())
        return Folder(sys::openAt(root, ".", folderFlags));
    if (!isRelativePathBeneath(path)) {
        errno = EINVAL;
        return Folder();
    }
    Folder current; // (`root` itself until the first component is open)
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string component = path.substr(start, end - start);
        const int from = current.isOpen() ? current.descriptor() : root;
        int next = sys::openAt(from, component.c_str(), folderFlags);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST means something took the name since the failed open; the second open decides
            // whether it is a real folder, and fails on a link or a file.
            if (sys::mkdirAt(from, component.c_str(), mode) != 0 && errno != EEXIST)
                return Folder();
            next = sys::openAt(from, component.c_str(), folderFlags);
        }
        if (next < 0)
            return Folder();
        // The move closes the folder `from` referred to, so it must come after the last use of
        // `from`.
        current = Folder(next);
        start = end + 1;
    }
    return current;
}

} // namespace

Folder openFolderBeneath(int root, const std::string &path)
{
    return walk(root, path, false, 0);
}

Folder makeFolderBeneath(int root, const std::string &path, unsigned mode)
{
    return walk(root, path, true, mode);
}

Place openParentBeneath(int root, const std::string &path)
{
    Place place;
    if (!isRelativePathBeneath(path)) {
        errno = EINVAL;
        return place;
    }
    place.folder = openFolderBeneath(root, parentOf(path));
    place.name = nameOf(path);
    return place;
}

void ParentFolders::keepOpen(std::size_t depth)
{
    // Returning early keeps a remembered failure directly beneath the deepest open folder, so its
    // next entries fail without another open.
    if (depth >= names.size())
        return;
    names.resize(depth);
    folders.resize(depth);
    failedWith = 0; // (it failed beneath a folder no longer open)
}

int ParentFolders::open(const std::string &path, std::string *name)
{
    if (!isRelativePathBeneath(path)) {
        errno = EINVAL;
        return -1;
    }
    // (a path of 4 096 bytes may have 2 048 folders: only so many stay open)
    static const std::size_t keptOpen = 32;
    std::size_t start = 0, depth = 0;
    for (std::size_t end; (end = path.find('/', start)) != std::string::npos; start = end + 1, ++depth) {
        const char *const component = path.c_str() + start;
        const std::size_t length = end - start;
        // names[] matches the path up to here, since the first difference cuts it to `depth`. For
        // "a/b/c" after "a/b/x" both folders are reused.
        if (depth < names.size() && names[depth].compare(0, std::string::npos, component, length) == 0)
            continue;
        if (depth >= keptOpen) {
            // Here exactly 32 folders are open and all match, so the rest of the way is walked
            // from the last one. `deeper` owns the result until another such call replaces it.
            deeper = walk(folders.back().descriptor(), path.substr(start, path.rfind('/') - start), make, 0700);
            *name = nameOf(path);
            return deeper.descriptor();
        }
        keepOpen(depth);
        const std::string next(component, length);
        // The name alone is enough: a failure is forgotten whenever the folder it lies beneath
        // changes.
        if (failedWith != 0 && next == failed) {
            errno = failedWith;
            return -1;
        }
        Folder opened = walk(depth == 0 ? root : folders.back().descriptor(), next, make, 0700);
        if (!opened.isOpen()) {
            if (!make)
                failed = next, failedWith = errno;
            return -1;
        }
        failedWith = 0;
        names.push_back(next);
        folders.push_back(std::move(opened));
    }
    // After "a/b/c", the path "a/d" arrives with depth 1, which closes "b" and keeps "a".
    keepOpen(depth);
    *name = path.substr(start);
    return depth == 0 ? root : folders.back().descriptor();
}

std::string escapeName(const std::string &name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string word;
    word.reserve(name.size());
    for (const unsigned char byte : name) {
        // The byte must be unsigned for the range test and the table index. A blank, 0x20, becomes
        // "%20", and '%' becomes "%25".
        if (byte <= 0x20 || byte >= 0x7f || byte == '%') {
            word += '%';
            word += hex[byte >> 4];
            word += hex[byte & 0xf];
        } else {
            word += char(byte);
        }
    }
    return word;
}

namespace {

// Lowercase digits are refused, because escapeName writes uppercase ones.
int hexValue(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return -1;
}

} // namespace

// On false, `*name` may hold the part decoded so far.
bool unescapeName(const std::string &word, std::string *name)
{
    name->clear();
    for (size_t i = 0; i < word.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(word[i]);
        if (byte <= 0x20 || byte >= 0x7f)
            return false;
        if (byte != '%') {
            *name += char(byte);
            continue;
        }
        // Both digits must be there: "%2" has size 2 and fails at i = 0, while "%20" passes.
        if (i + 2 >= word.size())
            return false;
        const int high = hexValue(word[i + 1]), low = hexValue(word[i + 2]);
        if (high < 0 || low < 0)
            return false;
        const unsigned char decoded = static_cast<unsigned char>(high << 4 | low);
        // "%41" would decode to "A", so it is refused: each name keeps a single spelling.
        if (!(decoded <= 0x20 || decoded >= 0x7f || decoded == '%'))
            return false; // escapeName writes these bytes as they are
        *name += char(decoded);
        i += 2;
    }
    return true;
}

} // namespace engine
