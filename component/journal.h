// The journal of a change to the install directory, kept in its staging
// folder: every step is written, and made durable, before it is made, so that
// a failure, or the next run after a kill or a power loss, can undo what was
// done. One step a line:
//
//   bex-journal 1                       the first line
//   mkdir <path>                        a folder the change creates
//   mode <old mode> <path>              a folder whose mode the change sets
//   place <new inode> <old inode> <path>  an entry put in place by rename (old
//                                       inode 0: there was none), what it
//                                       replaces kept in kept/<path>
//   remove <inode> <path>               an entry moved into kept/<path>
//   rmdir <mode> <path>                 a folder the change removes
//   kept-to-previous                    kept/ became previous/files/
//   previous-aside                      the target's .update-previous went to old-previous/
//   previous-in <inode>                 previous/ became the target's .update-previous
//   version-record <inode>              the target's version record was written
//   done                                the change is complete
//
// Paths are relative to the install directory, written with escapeName; modes
// in octal, inodes in decimal.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace engine {

// The name of a step: one of the names above, held as the very text the
// journal writes (a pointer, not a copy: a journal may hold 100 000 steps).
class JournalOp
{
public:
    JournalOp() = default;
    JournalOp(const char *name) : text(name) {} // a name of static storage
    const char *name() const { return text; }
    bool operator==(const char *other) const { return std::strcmp(text, other) == 0; }
    bool operator!=(const char *other) const { return !(*this == other); }
    bool operator==(const JournalOp &other) const { return *this == other.text; }
    bool operator!=(const JournalOp &other) const { return !(*this == other.text); }

private:
    const char *text = "";
};

struct JournalStep {
    JournalOp op;
    std::uint64_t number = 0; // the first number, if the step has one
    std::uint64_t other = 0;  // the second one (place's old inode)
    std::string path;         // empty for the steps that name none
};

// The line for `step`, with its line feed.
std::string journalLine(const JournalStep &step);

// Reads a journal. A last line without its line feed was never made durable,
// so no step of it was made: it is left out. False, with `why`, for anything
// else that is not a journal line.
bool parseJournal(const std::string &text, std::vector<JournalStep> *steps, std::string *why);

} // namespace engine
