#include "syscalls.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <unistd.h>
#include <vector>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace sys {

namespace {

long calls = 0;

#ifdef BEX_ENGINE_FAULTS

// One rule of BEX_ENGINE_FAULT, "<action>:<kind>:<first>[-<last>|+]:<argument>[:<more>]":
//   fail:rename:10:EIO           the tenth rename fails with EIO
//   fail:any:3-5:ENOSPC          the third to fifth calls of any kind fail
//   kill:any:7                   SIGKILL right before the seventh call
//   signal:rename:8:TERM:group   SIGTERM to the process group before the eighth rename
//   chmod:rename:1:555:lib       lib (beneath the working folder) made 555 before the first rename
//   sleep:child:1:200            the engine's first child sleeps 200 ms right after its fork
//   wait:feed:1:/tmp/started     waits until /tmp/started exists before the first chunk goes to tar
//   swap:chmod:2:/tmp/x:zz       zz (beneath the working folder) swapped for a hard link to /tmp/x
//                                before the second mode change
//   shutdown:write:2:/mnt        the ext4 file system at /mnt fails for good before the second
//                                write, as a disk that goes away (every call then fails with EIO)
//   shutdown:any:9:/mnt:cut      the same, without flushing its log first: a power cut (ext4, XFS)
//   hold:any:9:/tmp/held         writes /tmp/held before the ninth call and waits there until it is
//                                killed: a test copies the disk meanwhile, as a power cut would leave it
//   hold:change:9:/tmp/held      the same before the ninth call that may change the disk (no look)
struct Rule {
    std::string action, kind, argument, more;
    long first = 0, last = 0;
    long seen = 0;
};
std::vector<Rule> rules;

std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

int errorNamed(const std::string &name)
{
    static const struct { const char *name; int value; } errors[] = {
        {"ENOSPC", ENOSPC}, {"EIO", EIO}, {"EROFS", EROFS}, {"EXDEV", EXDEV}, {"EPERM", EPERM},
        {"EACCES", EACCES}, {"EDQUOT", EDQUOT}, {"ENOENT", ENOENT}, {"EMLINK", EMLINK}};
    for (const auto &error : errors)
        if (name == error.name)
            return error.value;
    return EIO;
}

int signalNamed(const std::string &name)
{
    if (name == "INT")
        return SIGINT;
    if (name == "HUP")
        return SIGHUP;
    return SIGTERM;
}

// ext4's and XFS's shutdown, as xfstests' godown uses it: every later call on
// the file system fails. What was written so far is made durable first, or,
// with `powerCut`, only what their logs hold already.
void shutDown(const std::string &mountPoint, bool powerCut)
{
    const unsigned long ext4Shutdown = _IOR('X', 125, unsigned int);
    unsigned int flags = powerCut ? 2 : 0; // (the log not flushed; the file system flushed first)
    const int folder = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::ioctl(folder, ext4Shutdown, &flags) != 0)
        std::perror("BEX_ENGINE_FAULT shutdown");
    if (folder >= 0)
        ::close(folder);
}

// The entry `path` (beneath the working folder) moved to `path`.moved, and a
// hard link to `outside` put in its place: an entry swapped (or made, where
// there was none) while the engine runs.
void swapForLink(const std::string &outside, const std::string &path)
{
    if ((::rename(path.c_str(), (path + ".moved").c_str()) != 0 && errno != ENOENT)
        || ::link(outside.c_str(), path.c_str()) != 0)
        std::perror("BEX_ENGINE_FAULT swap");
}

// Says that the engine got here, in the file `marker`, and waits to be killed.
[[noreturn]] void hold(const std::string &marker)
{
    const int file = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0)
        std::perror("BEX_ENGINE_FAULT hold");
    else
        ::close(file);
    for (;;)
        ::pause();
}

// Waits, at most 20 s, until `path` exists: for something the test started to
// get going (a tar of its own) before the next rule acts.
void waitFor(const std::string &path)
{
    for (int tries = 0; tries < 2000 && ::access(path.c_str(), F_OK) != 0; ++tries)
        ::usleep(10000);
}

// Runs the rules for a call of `kind` (only those that name it, with
// `namedOnly`); returns the error it must fail with, or 0.
// (`changing`: the call may change what is on the disk, as a look never does)
int fault(const char *kind, bool namedOnly = false, bool changing = true)
{
    int error = 0;
    for (Rule &rule : rules) {
        const bool matches = rule.kind == kind
            || (!namedOnly && (rule.kind == "any" || (rule.kind == "change" && changing)));
        if (!matches)
            continue;
        const long number = ++rule.seen;
        if (number < rule.first || (rule.last != 0 && number > rule.last))
            continue;
        if (rule.action == "fail")
            error = errorNamed(rule.argument);
        else if (rule.action == "kill")
            ::kill(::getpid(), SIGKILL);
        else if (rule.action == "signal")
            ::kill(rule.more == "group" ? 0 : ::getpid(), signalNamed(rule.argument));
        else if (rule.action == "shutdown")
            shutDown(rule.argument, rule.more == "cut");
        else if (rule.action == "hold")
            hold(rule.argument);
        else if (rule.action == "sleep")
            ::usleep(useconds_t(std::strtoul(rule.argument.c_str(), nullptr, 10) * 1000));
        else if (rule.action == "wait")
            waitFor(rule.argument);
        else if (rule.action == "swap")
            swapForLink(rule.argument, rule.more);
        else if (rule.action == "chmod")
            if (::fchmodat(AT_FDCWD, rule.more.c_str(), mode_t(std::strtoul(rule.argument.c_str(), nullptr, 8)), 0) != 0)
                std::perror("BEX_ENGINE_FAULT chmod");
    }
    return error;
}

#define CHECKED_AS(kind, changing)                                                                                     \
    do {                                                                                                               \
        ++calls;                                                                                                       \
        if (const int injected = fault(kind, false, changing)) {                                                       \
            errno = injected;                                                                                          \
            return -1;                                                                                                 \
        }                                                                                                              \
    } while (false)

#else

#define CHECKED_AS(kind, changing) ++calls

#endif

#define CHECKED(kind) CHECKED_AS(kind, true)
// A call that only looks.
#define LOOKING(kind) CHECKED_AS(kind, false)

} // namespace

void setUpFaults()
{
#ifdef BEX_ENGINE_FAULTS
    const char *told = std::getenv("BEX_ENGINE_FAULT");
    if (!told)
        return;
    for (const std::string &text : split(told, ';')) {
        const std::vector<std::string> parts = split(text, ':');
        if (parts.size() < 3)
            continue;
        Rule rule;
        rule.action = parts[0];
        rule.kind = parts[1];
        const std::string &range = parts[2];
        rule.first = std::strtol(range.c_str(), nullptr, 10);
        const size_t dash = range.find('-');
        if (!range.empty() && range.back() == '+')
            rule.last = 0;
        else if (dash != std::string::npos)
            rule.last = std::strtol(range.c_str() + dash + 1, nullptr, 10);
        else
            rule.last = rule.first;
        rule.argument = parts.size() > 3 ? parts[3] : std::string();
        rule.more = parts.size() > 4 ? parts[4] : std::string();
        rules.push_back(rule);
    }
#endif
}

void reportCallCount()
{
#ifdef BEX_ENGINE_FAULTS
    if (const char *path = std::getenv("BEX_ENGINE_COUNT")) {
        if (FILE *file = std::fopen(path, "w")) {
            std::fprintf(file, "%ld\n", calls);
            std::fclose(file);
        }
    }
#endif
}

long callCount() { return calls; }

int openAt(int directory, const char *name, int flags, mode_t mode)
{
    CHECKED_AS("open", (flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) != 0);
    int descriptor;
    do
        descriptor = ::openat(directory, name, flags | O_CLOEXEC, mode);
    while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

int mkdirAt(int directory, const char *name, mode_t mode)
{
    CHECKED("mkdir");
    return ::mkdirat(directory, name, mode);
}

int renameAt(int fromDirectory, const char *from, int toDirectory, const char *to)
{
    CHECKED("rename");
    return ::renameat(fromDirectory, from, toDirectory, to);
}

int renameNoReplace(int fromDirectory, const char *from, int toDirectory, const char *to)
{
    CHECKED("rename");
    return ::renameat2(fromDirectory, from, toDirectory, to, RENAME_NOREPLACE);
}

int linkAt(int fromDirectory, const char *from, int toDirectory, const char *to)
{
    CHECKED("link");
    return ::linkat(fromDirectory, from, toDirectory, to, 0);
}

int symlinkAt(const char *content, int directory, const char *name)
{
    CHECKED("symlink");
    return ::symlinkat(content, directory, name);
}

int unlinkAt(int directory, const char *name)
{
    CHECKED("unlink");
    return ::unlinkat(directory, name, 0);
}

int rmdirAt(int directory, const char *name)
{
    CHECKED("rmdir");
    return ::unlinkat(directory, name, AT_REMOVEDIR);
}

int chmodFolderAt(int directory, const char *name, mode_t mode, bool addOwnerBits)
{
    CHECKED("chmod");
    // fchmod refuses an O_PATH descriptor, and a folder without read permission
    // opens no other way: the mode changes through /proc, on the very folder
    // the descriptor holds.
    const int descriptor = ::openat(directory, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || !S_ISDIR(status.st_mode)) {
        const int error = S_ISDIR(status.st_mode) ? errno : ENOTDIR;
        ::close(descriptor);
        errno = error;
        return -1;
    }
    if (addOwnerBits)
        mode = (status.st_mode & 07777) | 0700;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", descriptor);
    const int result = ::chmod(path, mode);
    const int error = errno;
    ::close(descriptor);
    errno = error;
    return result;
}

int statAt(int directory, const char *name, struct stat *status)
{
    LOOKING("stat");
    return ::fstatat(directory, name, status, AT_SYMLINK_NOFOLLOW);
}

int fileStatus(int descriptor, struct stat *status)
{
    LOOKING("stat");
    return ::fstat(descriptor, status);
}

int writeAll(int descriptor, const void *data, size_t size)
{
    CHECKED("write");
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t written = ::write(descriptor, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return -1;
        if (written == 0) {
            errno = ENOSPC;
            return -1;
        }
        bytes += written;
        size -= size_t(written);
    }
    return 0;
}

int syncFile(int descriptor)
{
    CHECKED("fsync");
    return ::fsync(descriptor);
}

int syncFileSystem(int descriptor)
{
    CHECKED("fsync");
    return ::syncfs(descriptor);
}

ssize_t readLink(int directory, const char *name, std::string *content)
{
    LOOKING("readlink");
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t length = ::readlinkat(directory, name, buffer.data(), buffer.size());
    if (length < 0)
        return -1;
    if (size_t(length) >= buffer.size()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    content->assign(buffer.data(), size_t(length));
    return length;
}

int accessAt(int directory, const char *name, int mode)
{
    LOOKING("access");
    return ::faccessat(directory, name, mode, AT_EACCESS);
}

int closeDescriptor(int descriptor)
{
    return ::close(descriptor);
}

int checkpoint(const char *kind)
{
    (void)kind;
    CHECKED(kind);
    return 0;
}

void childCheckpoint()
{
#ifdef BEX_ENGINE_FAULTS
    fault("child", true);
#endif
}

const char *tarOverride()
{
#ifdef BEX_ENGINE_FAULTS
    return std::getenv("BEX_ENGINE_TAR");
#else
    return nullptr;
#endif
}

} // namespace sys
