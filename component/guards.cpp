#include "guards.h"

#include "failure.h"

#include <sodium.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

namespace {

bool isPrivateFolder(const std::string &path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid()
        && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// The user's lock folder, by bex's rules: /run/user/<uid> when it is this
// user's own and closed to others, else /tmp/bex-<uid> under the same rule.
std::string lockFolder()
{
    const std::string user = std::to_string(::geteuid());
    const std::string runtime = "/run/user/" + user;
    if (isPrivateFolder(runtime))
        return runtime;
    const std::string temporary = "/tmp/bex-" + user;
    ::mkdir(temporary.c_str(), S_IRWXU);
    return isPrivateFolder(temporary) ? temporary : std::string();
}

// True when a descriptor of this process other than `own` is the lock file
// `lock`: bex holds the lock and handed it to the component it started.
bool inheritedLock(const struct stat &lock, int own)
{
    DIR *descriptors = ::opendir("/proc/self/fd");
    if (!descriptors)
        return false;
    bool found = false;
    while (const dirent *entry = ::readdir(descriptors)) {
        struct stat status;
        const int descriptor = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && descriptor != own && ::fstat(descriptor, &status) == 0 && status.st_dev == lock.st_dev
            && status.st_ino == lock.st_ino)
            found = true;
    }
    ::closedir(descriptors);
    return found;
}

// The process that started `pid`; 0 when it cannot be told.
long parentOf(long pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    char buffer[1024] = {};
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return 0;
    const ssize_t got = ::read(descriptor, buffer, sizeof buffer - 1);
    ::close(descriptor);
    const char *close = got > 0 ? std::strrchr(buffer, ')') : nullptr;
    char state = 0;
    long parent = 0;
    if (!close || std::sscanf(close + 1, " %c %ld", &state, &parent) != 2)
        return 0;
    return parent;
}

// This process and the ones that started it (bex, which may live in the
// install directory it updates).
std::set<long> ownLine()
{
    std::set<long> line;
    for (long pid = ::getpid(); pid > 1 && line.insert(pid).second;)
        pid = parentOf(pid);
    return line;
}

// The bex whose update this run serves, when it is not among this process's
// ancestors: bex-installer, which runs the engine as root for a bex of a
// user's, names it in BEX_UPDATE_PID (the bus told it the caller's PID).
long updatingBex()
{
    const char *named = std::getenv("BEX_UPDATE_PID");
    char *end = nullptr;
    const long pid = named ? std::strtol(named, &end, 10) : 0;
    return pid > 1 && end && *end == '\0' ? pid : 0;
}

// Whether `pid` is `ancestor` or was started by it, however indirectly.
bool isOrDescendsFrom(long pid, long ancestor)
{
    std::set<long> seen;
    for (; pid > 1 && seen.insert(pid).second; pid = parentOf(pid))
        if (pid == ancestor)
            return true;
    return false;
}

} // namespace

std::string userName(uid_t uid)
{
    std::FILE *passwd = std::fopen("/etc/passwd", "re");
    std::string name = std::to_string(uid);
    if (!passwd)
        return name;
    char line[1024];
    while (std::fgets(line, sizeof line, passwd)) {
        char *firstColon = std::strchr(line, ':');
        char *secondColon = firstColon ? std::strchr(firstColon + 1, ':') : nullptr;
        char *end = nullptr;
        if (secondColon && std::strtoul(secondColon + 1, &end, 10) == uid && end != secondColon + 1 && *end == ':') {
            name.assign(line, std::size_t(firstColon - line));
            break;
        }
    }
    std::fclose(passwd);
    return name;
}


std::string updateLockFileName(const std::string &realPath)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(realPath.data()), realPath.size());
    static const char hex[] = "0123456789abcdef";
    std::string name = "bex-";
    for (const unsigned char byte : digest) {
        name += hex[byte >> 4];
        name += hex[byte & 0xf];
    }
    return name + ".lock";
}

void takeUpdateLock(const std::string &realPath)
{
    const std::string folder = lockFolder();
    if (folder.empty())
        return;
    const std::string path = folder + "/" + updateLockFileName(realPath);
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (descriptor < 0)
        return;
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0)
        return; // held until the engine exits
    struct stat lock;
    const bool ours = errno == EWOULDBLOCK && ::fstat(descriptor, &lock) == 0 && inheritedLock(lock, descriptor);
    ::close(descriptor);
    if (!ours)
        throw Unchanged("an update of " + realPath + " is in progress (its update lock " + path + " is held)");
}

void checkNothingRunsFrom(const std::string &realPath)
{
    const std::set<long> line = ownLine();
    const long bex = updatingBex();
    const std::string prefix = realPath == "/" ? realPath : realPath + "/";
    DIR *processes = ::opendir("/proc");
    if (!processes)
        return;
    std::string running;
    long runningPid = 0;
    while (const dirent *entry = ::readdir(processes)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || line.count(pid) || (bex != 0 && isOrDescendsFrom(pid, bex)))
            continue;
        char program[PATH_MAX + 1];
        const std::string link = "/proc/" + std::string(entry->d_name) + "/exe";
        const ssize_t length = ::readlink(link.c_str(), program, PATH_MAX);
        if (length <= 0 || std::string(program, std::size_t(length)).compare(0, prefix.size(), prefix) != 0)
            continue;
        running.assign(program, std::size_t(length));
        runningPid = pid;
        break;
    }
    ::closedir(processes);
    struct stat owner;
    if (runningPid != 0)
        throw Unchanged("a program of the installation is running (process " + std::to_string(runningPid) + ", "
                        + running + ", run by "
                        + (::stat(("/proc/" + std::to_string(runningPid)).c_str(), &owner) == 0 ? userName(owner.st_uid)
                                                                                                : std::string("?"))
                        + "): close it first");
}

} // namespace engine
