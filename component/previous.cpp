/*
 * Reads the record kept in .update-previous and writes new files durably into a given folder.
 * readPreviousVersion sorts what it finds into a kind, and a rollback goes on only with Kept. The
 * record's bytes pass in pieces from readRecordFile through a RecordReader into the UpdateRecord,
 * so its text is not gathered first. Refused content ends as Damaged, a failed system call as
 * Unreadable with the system's words for it.
 */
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
#include <vector>

namespace engine {

namespace {

// 268 435 456 bytes, tested twice: against the size the file reports and against the bytes really
// read, since the file can grow in between.
const off_t largestRecord = 256 << 20;

// 0 when read into `record`; -1 when it is not a regular file of a sensible
// size, or (with `why`) not a record; else the error that stopped the reading.
// (Read in pieces, line by line: the text of a record of 100 000 entries is
// never whole in memory.)
int readRecordFile(int folder, const char *name, UpdateRecord *record, std::string *why)
{
    // O_NOFOLLOW turns a symbolic link into ELOOP, which counts as refused content and not as an
    // I/O error. O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then
    // turns away.
    const int descriptor = sys::openAt(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0)
        return errno == ELOOP ? -1 : errno;
    struct stat status;
    int result = sys::fileStatus(descriptor, &status) == 0 ? 0 : errno;
    if (result == 0 && (!S_ISREG(status.st_mode) || status.st_size > largestRecord))
        result = -1;
    RecordReader reader(record);
    std::vector<char> buffer(65536);
    std::size_t total = 0;
    bool damaged = false;
    while (result == 0) {
        const ssize_t got = ::read(descriptor, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            result = got == 0 ? 0 : errno;
            break;
        }
        total += std::size_t(got);
        if (total > std::size_t(largestRecord))
            result = -1;
        else if (!reader.read(buffer.data(), std::size_t(got), why))
            damaged = true, result = -1;
    }
    sys::closeDescriptor(descriptor);
    if (result == 0 && !reader.finish(why))
        damaged = true, result = -1;
    // An empty `why` tells readPreviousVersion that the file itself was refused, not a line in it,
    // so it picks its other message.
    if (result == -1 && !damaged)
        why->clear();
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
    // Preset for the returns below that only fill in `why`; Foreign and Kept overwrite it, and
    // unreadable() builds a value of its own.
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
    std::string why;
    const int error = readRecordFile(folder.descriptor(), "record", &previous.record, &why);
    if (error > 0)
        return unreadable(error);
    if (error < 0) {
        // The reader fills the record as it goes, so entries accepted before the bad line are
        // dropped here.
        previous.record = UpdateRecord();
        previous.why = why.empty() ? "its record is not a file that can be read" : "its record is damaged: " + why;
        return previous;
    }
    previous.kind = PreviousVersion::Kind::Kept;
    return previous;
}

void writeWholeFile(int folder, const char *name, const std::string &text, const std::string &what)
{
    writeWholeFile(folder, name, [&](const TextSink &sink) { return sink(text); }, what);
}

void writeWholeFile(int folder, const char *name, const std::function<bool(const TextSink &)> &write,
                    const std::string &what)
{
    // With O_EXCL an existing entry of that name makes the open fail, so nothing is overwritten.
    const int descriptor = sys::openAt(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (descriptor < 0)
        throw StepFailed(withError("cannot write " + what, errno));
    const bool written = write([&](const std::string &piece) {
        return sys::writeAll(descriptor, piece.data(), piece.size()) == 0;
    }) && sys::syncFile(descriptor) == 0;
    // Saved before the close, which may set errno itself.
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
    // tm counts years from 1900 and months from 0. Milliseconds are cut, not rounded: 45 999 999
    // ns gives .045.
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000);
    return "version:" + version + " installed:" + stamp + "\n";
}

} // namespace engine
