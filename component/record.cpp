/*
 * Turns an UpdateRecord into lines of text and back. writeRecordText gathers lines and hands them
 * on in pieces; RecordReader takes pieces cut anywhere, joins them into lines and judges each line
 * as it ends. The two sides must change together, since a word or field order altered in one is
 * refused by the other. A reader is fed with read until the bytes run out or it returns false;
 * finish comes last, because only it can tell that the record is complete.
 */
#include "record.h"

#include "beneath.h"
#include "words.h"

#include <cstring>

namespace engine {

namespace {

// Compared whole with the first line, so a record with another number there is refused.
const char header[] = "bex-update-record 1";

bool readMode(const std::string &word, unsigned *mode)
{
    std::uint64_t value = 0;
    // 07777 covers the nine permission bits plus set-user-ID, set-group-ID and sticky; the octal
    // word 10000 is already too large.
    if (!readNumber(word, 8, &value) || value > 07777)
        return false;
    *mode = unsigned(value);
    return true;
}

bool readPath(const std::string &word, std::string *path)
{
    // Both path checks run on the unescaped text, the form later used on disk, so an escaped
    // spelling is judged by what it stands for.
    return unescapeName(word, path) && isRelativePathBeneath(*path) && !isReservedName(*path);
}

// readLine accepts exactly these words on the second line; a new state needs its word in both
// places.
const char *stateName(UpdateRecord::State state)
{
    switch (state) {
    case UpdateRecord::State::FirstInstall:
        return "first-install";
    case UpdateRecord::State::RolledBack:
        return "rolled-back";
    case UpdateRecord::State::Previous:
        break;
    }
    return "previous";
}

// One line of the record's body into `record`; false when it is not one.
bool readBodyLine(const std::vector<std::string> &words, UpdateRecord *record)
{
    const std::string &kind = words.front();
    const std::size_t count = words.size();
    if ((kind == "installed" || kind == "old") && count == 3 && (words[1] == "d" || words[1] == "f")) {
        ManifestEntry entry;
        entry.folder = words[1] == "d";
        if (!readPath(words[2], &entry.path))
            return false;
        (kind == "installed" ? record->installed : record->oldManifest).push_back(entry);
        // An `old` line counts only after `old-manifest present`. Before that line, or after
        // `absent`, it makes the reader refuse the record, although the entry was already added.
        return kind == "installed" || record->hasOldManifest;
    }
    // Seven words, for example `placed 1 4711 20 1700000000 5 bin/tool`: kept, inode 4711, 20
    // bytes, mtime 1700000000 s and 5 ns. The count holds only while an escaped path stays one
    // word.
    if (kind == "placed" && count == 7 && (words[1] == "0" || words[1] == "1")) {
        Placed placed;
        placed.kept = words[1] == "1";
        Identity &id = placed.identity;
        if (!readNumber(words[2], 10, &id.inode) || !readNumber(words[3], 10, &id.size)
            || !readNumber(words[4], 10, &id.seconds) || !readNumber(words[5], 10, &id.nanoseconds)
            || id.nanoseconds >= 1000000000 || !readPath(words[6], &placed.path))
            return false;
        record->placed.push_back(placed);
        return true;
    }
    if ((kind == "removed" || kind == "made-folder") && count == 2) {
        std::string path;
        if (!readPath(words[1], &path))
            return false;
        (kind == "removed" ? record->removed : record->madeFolders).push_back(path);
        return true;
    }
    if ((kind == "old-mode" || kind == "removed-folder") && count == 3) {
        FolderMode folder;
        if (!readMode(words[1], &folder.mode) || !readPath(words[2], &folder.path))
            return false;
        (kind == "old-mode" ? record->oldModes : record->removedFolders).push_back(folder);
        return true;
    }
    return false;
}

} // namespace

bool isReservedName(const std::string &path)
{
    // Only the first component matters: `share/.update-previous` is an ordinary path. Without a
    // slash, find gives npos and substr takes the whole path. 16 and 19 are the lengths of the two
    // prefixes, final dot included, and must follow any change to them.
    const std::string top = path.substr(0, path.find('/'));
    return top == ".update-previous" || top.compare(0, 16, ".update-staging.") == 0
        || top.compare(0, 19, ".update-unrestored.") == 0 || top == ".bex-installed-version";
}

bool looksUnchanged(const Identity &identity, const struct stat &now)
{
    // The inode is left out, unlike in Identity's operator==, because a copy put back with its
    // times has a new one.
    return identity.size == std::uint64_t(now.st_size) && identity.seconds == std::uint64_t(now.st_mtim.tv_sec)
        && identity.nanoseconds == std::uint64_t(now.st_mtim.tv_nsec);
}

bool writeRecordText(const UpdateRecord &record, const TextSink &sink)
{
    // (in pieces, so that the text of 100 000 entries is never whole in memory)
    std::string text;
    // Passes the text on once it holds 65536 bytes or more, so a piece ends on a whole line and
    // may run over: 65 530 bytes plus a line of 40 go out as 65 570. After a failure the `written
    // &&` in front of each later call keeps the sink from being called again.
    const auto add = [&](const std::string &line) {
        text += line;
        if (text.size() < 65536)
            return true;
        const bool written = sink(text);
        text.clear();
        return written;
    };
    bool written = add(std::string(header) + "\nstate " + stateName(record.state) + '\n');
    for (const ManifestEntry &entry : record.installed)
        written = written && add(std::string("installed ") + (entry.folder ? "d " : "f ") + escapeName(entry.path) + '\n');
    // Written even when absent, and ahead of the old entries: the reader takes neither an `old`
    // line nor `end` without it.
    written = written && add(std::string("old-manifest ") + (record.hasOldManifest ? "present" : "absent") + '\n');
    for (const ManifestEntry &entry : record.oldManifest)
        written = written && add(std::string("old ") + (entry.folder ? "d " : "f ") + escapeName(entry.path) + '\n');
    for (const Placed &placed : record.placed) {
        const Identity &id = placed.identity;
        written = written
            && add("placed " + std::string(placed.kept ? "1 " : "0 ") + std::to_string(id.inode) + ' '
                   + std::to_string(id.size) + ' ' + std::to_string(id.seconds) + ' ' + std::to_string(id.nanoseconds)
                   + ' ' + escapeName(placed.path) + '\n');
    }
    for (const std::string &path : record.removed)
        written = written && add("removed " + escapeName(path) + '\n');
    for (const std::string &path : record.madeFolders)
        written = written && add("made-folder " + escapeName(path) + '\n');
    for (const FolderMode &folder : record.oldModes)
        written = written && add("old-mode " + octalOf(folder.mode) + ' ' + escapeName(folder.path) + '\n');
    for (const FolderMode &folder : record.removedFolders)
        written = written && add("removed-folder " + octalOf(folder.mode) + ' ' + escapeName(folder.path) + '\n');
    // Hands over what is still below the 65536 mark; the sink gets no empty piece.
    return written && add("end\n") && (text.empty() || sink(text));
}

std::string recordText(const UpdateRecord &record)
{
    std::string text;
    writeRecordText(record, [&](const std::string &piece) {
        text += piece;
        return true;
    });
    return text;
}

// Whatever the record held is cleared at once. The reader keeps the pointer, so the record must
// outlive it.
RecordReader::RecordReader(UpdateRecord *into) : record(into)
{
    *record = UpdateRecord();
}

// A line may be spread over several calls: `state pre` waits in `pending` until `vious` and its
// newline arrive. After a false, `pending` still holds the refused line, so the reader must not be
// fed further.
bool RecordReader::read(const char *bytes, std::size_t size, std::string *why)
{
    for (std::size_t start = 0; start < size;) {
        const char *const feed = static_cast<const char *>(std::memchr(bytes + start, '\n', size - start));
        if (!feed) {
            pending.append(bytes + start, size - start);
            break;
        }
        pending.append(bytes + start, std::size_t(feed - bytes) - start);
        start = std::size_t(feed - bytes) + 1;
        if (!readLine(why))
            return false;
        pending.clear();
    }
    return true;
}

// The line's number decides what is allowed: the header first, the state second, then body lines
// in any order until `end`, apart from the rule for `old`. Any line after `end`, even a blank one,
// is refused.
bool RecordReader::readLine(std::string *why)
{
    if (ended) {
        *why = "it does not end where its last line says";
        return false;
    }
    const std::string &line = pending;
    ++number;
    const std::vector<std::string> words = wordsOf(line);
    bool read = false;
    if (number == 1)
        read = line == header;
    else if (number == 2 && words.size() == 2 && words[0] == "state") {
        read = true;
        if (words[1] == "first-install")
            record->state = UpdateRecord::State::FirstInstall;
        else if (words[1] == "rolled-back")
            record->state = UpdateRecord::State::RolledBack;
        else
            read = words[1] == "previous";
    } else if (number > 2 && line == "end") {
        // Accepted only once the old-manifest line was seen; otherwise `ended` stays false and the
        // line is reported as wrong.
        read = ended = toldOldManifest;
    } else if (number > 2 && words.size() == 2 && words[0] == "old-manifest" && !toldOldManifest) {
        // Once, before its entries: a second line could disown entries read under the first.
        read = toldOldManifest = words[1] == "present" || words[1] == "absent";
        record->hasOldManifest = words[1] == "present";
    } else if (number > 2) {
        read = readBodyLine(words, record);
    }
    if (!read)
        *why = "line " + std::to_string(number) + " is not a line of such a record";
    return read;
}

bool RecordReader::finish(std::string *why)
{
    // A last line without its newline is refused, even if it reads `end`, since read hands on only
    // lines that a newline closed. Text that stops between two lines, or is empty, gets the
    // message below instead.
    if (!pending.empty()) {
        *why = "it does not end where its last line says";
        return false;
    }
    if (!ended) {
        *why = "it is cut short";
        return false;
    }
    return true;
}

bool parseRecord(const std::string &text, UpdateRecord *record, std::string *why)
{
    RecordReader reader(record);
    // finish runs only when read succeeded, so the first reason stays in `why`. On false the
    // record may hold the entries accepted so far.
    return reader.read(text.data(), text.size(), why) && reader.finish(why);
}

} // namespace engine
