#include "previous.h"

#include "beneath.h"
#include "failure.h"
#include "syscalls.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

namespace {

const off_t largestRecord = 256 << 20;

// 0 when read; -1 when it is not a regular file of a sensible size; else the
// error that stopped the reading.
int readSmallFile(int folder, const char *name, std::string *text)
{
    const int descriptor = sys::openAt(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0)
        return errno == ELOOP ? -1 : errno;
    struct stat status;
    int result = sys::fileStatus(descriptor, &status) == 0 ? 0 : errno;
    if (result == 0 && (!S_ISREG(status.st_mode) || status.st_size > largestRecord))
        result = -1;
    char buffer[65536];
    while (result == 0) {
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            result = got == 0 ? 0 : errno;
            break;
        }
        text->append(buffer, std::size_t(got));
        if (text->size() > std::size_t(largestRecord))
            result = -1;
    }
    sys::closeDescriptor(descriptor);
    return result;
}

PreviousVersion unreadable(int error)
{
    PreviousVersion previous;
    previous.kind = PreviousVersion::Kind::Unreadable;
    previous.why = std::strerror(error);
    return previous;
}

} // namespace

PreviousVersion readPreviousVersion(int target)
{
    PreviousVersion previous;
    struct stat status;
    if (sys::statAt(target, ".update-previous", &status) != 0)
        return errno == ENOENT ? previous : unreadable(errno);
    previous.kind = PreviousVersion::Kind::Damaged;
    if (!S_ISDIR(status.st_mode)) {
        previous.why = "it is not a folder";
        return previous;
    }
    const Folder folder = openFolderBeneath(target, ".update-previous");
    if (!folder.isOpen())
        return unreadable(errno);
    if (sys::statAt(folder.descriptor(), "record", &status) != 0) {
        if (errno != ENOENT)
            return unreadable(errno);
        previous.kind = PreviousVersion::Kind::Foreign;
        return previous;
    }
    std::string text;
    const int error = readSmallFile(folder.descriptor(), "record", &text);
    if (error > 0)
        return unreadable(error);
    if (error < 0) {
        previous.why = "its record is not a file that can be read";
        return previous;
    }
    if (!parseRecord(text, &previous.record, &previous.why)) {
        previous.why = "its record is damaged: " + previous.why;
        return previous;
    }
    previous.kind = PreviousVersion::Kind::Kept;
    return previous;
}

void writeWholeFile(int folder, const char *name, const std::string &text, const std::string &what)
{
    const int descriptor = sys::openAt(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (descriptor < 0)
        throw StepFailed(withError("cannot write " + what, errno));
    const bool written = sys::writeAll(descriptor, text.data(), text.size()) == 0 && sys::syncFile(descriptor) == 0;
    const int error = errno;
    sys::closeDescriptor(descriptor);
    if (!written)
        throw StepFailed(withError("cannot write " + what, error));
}

std::string versionRecordLine(const std::string &version)
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc {};
    ::gmtime_r(&now.tv_sec, &utc);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000);
    return "version:" + version + " installed:" + stamp + "\n";
}

} // namespace engine
