#include "descriptors.h"

#include <algorithm>
#include <climits>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct LinuxDirent64 {
    ino64_t inode;
    off64_t offset;
    unsigned short length;
    unsigned char type;
    char name[];
};

// A descriptor number from a /proc/self/fd entry; -1 for "." and "..".
int descriptorNumber(const char *name)
{
    int number = 0;
    for (; *name; ++name) {
        if (*name < '0' || *name > '9')
            return -1;
        number = number * 10 + (*name - '0');
    }
    return number;
}

} // namespace

// Whatever bex holds open (the trace file, the update lock, pipes of earlier
// children) stays out of its children: the relaunched korva outlives bex and
// would keep them open for as long as it runs.
void markDescriptorsCloseOnExec()
{
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // Containers often allow a million descriptors or more: visiting each one
    // would make every start take seconds. Only the open ones are listed here.
    if (markListedDescriptorsCloseOnExec("/proc/self/fd"))
        return;
    markAllDescriptorsCloseOnExec();
}

namespace {

void setCloseOnExec(int descriptor)
{
    ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
}

// Calls `action` for every descriptor above standard error listed in
// `descriptorDirectory`; false when that cannot be read. Async-signal-safe.
bool forEachListedDescriptor(const char *descriptorDirectory, void (*action)(int))
{
    const int directory = ::open(descriptorDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return false;
    alignas(LinuxDirent64) char buffer[4096];
    long size;
    while ((size = ::syscall(SYS_getdents64, directory, buffer, sizeof buffer)) > 0) {
        for (long offset = 0; offset < size;) {
            const auto *entry = reinterpret_cast<const LinuxDirent64 *>(buffer + offset);
            const int descriptor = descriptorNumber(entry->name);
            if (descriptor > 2 && descriptor != directory)
                action(descriptor);
            offset += entry->length;
        }
    }
    ::close(directory);
    return size == 0;
}

rlim_t descriptorLimit()
{
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        ? std::min<rlim_t>(limit.rlim_cur, INT_MAX)
        : 65536;
}

} // namespace

bool markListedDescriptorsCloseOnExec(const char *descriptorDirectory)
{
    return forEachListedDescriptor(descriptorDirectory, setCloseOnExec);
}

void markAllDescriptorsCloseOnExec()
{
    const rlim_t highest = descriptorLimit();
    for (int descriptor = 3; rlim_t(descriptor) < highest; ++descriptor)
        setCloseOnExec(descriptor);
}

void closeInheritedDescriptors()
{
    if (::close_range(3, ~0U, 0) == 0)
        return;
    // Closing changes the listing being read: list again until it shows none.
    static bool closedAny;
    const auto closeListed = [](int descriptor) { closedAny = ::close(descriptor) == 0 || closedAny; };
    bool listed;
    do {
        closedAny = false;
        listed = forEachListedDescriptor("/proc/self/fd", closeListed);
    } while (listed && closedAny);
    if (listed)
        return;
    const rlim_t highest = descriptorLimit();
    for (int descriptor = 3; rlim_t(descriptor) < highest; ++descriptor)
        ::close(descriptor);
}

