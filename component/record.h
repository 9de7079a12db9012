// <install directory>/.update-previous/record: what the last change installed,
// and what a rollback needs to undo it (the entries it replaced or removed are
// kept beside it, in files/). Written whole (temporary file, fsync, rename):
//
//   bex-update-record 1
//   state previous | first-install | rolled-back
//   installed d|f <path>                the installed version's entries
//   old-manifest present | absent       whether the version before was known
//   old d|f <path>                      ... and its entries
//   placed <kept 0|1> <inode> <size> <mtime s> <mtime ns> <path>
//   removed <path>                      an entry the version before had, kept
//   made-folder <path>                  a folder the change created
//   old-mode <mode> <path>              a folder's mode before the change
//   removed-folder <mode> <path>        a folder the change removed
//   end
#pragma once

#include <cstdint>
#include <functional>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace engine {

struct ManifestEntry {
    std::string path;
    bool folder = false;
    bool operator<(const ManifestEntry &other) const { return path < other.path; }
};

// The identity of a file the change installed: a file written, replaced or
// removed since is another file, or has another size or mtime.
struct Identity {
    std::uint64_t inode = 0, size = 0, seconds = 0, nanoseconds = 0;
    bool operator==(const Identity &other) const
    {
        return inode == other.inode && size == other.size && seconds == other.seconds
            && nanoseconds == other.nanoseconds;
    }
};

// Whether the entry of status `now` is still the file of `identity` as its
// user sees it: the same size and modification time, rsync's quick check. A
// copy made with its times (a backup put back, cp -a) still is; a file written
// to or replaced since is not.
bool looksUnchanged(const Identity &identity, const struct stat &now);

struct Placed {
    std::string path;
    bool kept = false; // it replaced an entry, kept in files/
    Identity identity;
};

struct FolderMode {
    std::string path;
    unsigned mode = 0;
};

struct UpdateRecord {
    enum class State { Previous, FirstInstall, RolledBack } state = State::Previous;
    std::vector<ManifestEntry> installed;
    bool hasOldManifest = false;
    std::vector<ManifestEntry> oldManifest;
    std::vector<Placed> placed;
    std::vector<std::string> removed;
    std::vector<std::string> madeFolders;
    std::vector<FolderMode> oldModes;
    std::vector<FolderMode> removedFolders;
};

std::string recordText(const UpdateRecord &record);
// The same text in pieces of about 64 KiB, each given to `sink` in turn; false
// as soon as the sink returns false.
using TextSink = std::function<bool(const std::string &piece)>;
bool writeRecordText(const UpdateRecord &record, const TextSink &sink);

// False, with `why`, for anything recordText would not have written: a damaged
// or crafted record is never followed.
bool parseRecord(const std::string &text, UpdateRecord *record, std::string *why);

// The same for a record read in pieces, line by line: no copy of its whole
// text is ever in memory.
class RecordReader
{
public:
    explicit RecordReader(UpdateRecord *record);
    // The next bytes of the record; false, with `why`, as soon as they are not
    // of such a record.
    bool read(const char *bytes, std::size_t size, std::string *why);
    // After the last bytes: whether they made a whole record (false, with `why`).
    bool finish(std::string *why);

private:
    bool readLine(std::string *why); // the line in `pending`

    UpdateRecord *record;
    std::string pending; // a line not yet ended
    std::size_t number = 0;
    bool ended = false, toldOldManifest = false;
};

// True for the names the engine keeps for itself at the top of an install
// directory (.update-previous, .update-staging.*, .update-unrestored.*,
// .bex-installed-version): no payload or record may name them.
bool isReservedName(const std::string &path);

} // namespace engine
