// A change to the install directory made of renames, all or nothing: its
// journal is written and made durable first, then its steps are made; a
// failure, a stop or the next run after a kill undoes what the journal says.
#pragma once

#include "beneath.h"
#include "journal.h"
#include "record.h"

#include <string>
#include <utility>
#include <vector>

namespace engine {

// What a change does, in the order it does it. Paths are relative to the
// install directory; entries to place come from <stage>/payload/<path>.
struct Plan {
    std::vector<FolderMode> makeFolders;   // missing folders, parents first
    std::vector<std::string> openFolders;  // folders made writable for the moves
    std::vector<std::string> places;       // entries renamed into place
    std::vector<std::string> removals;     // entries moved out, into the kept ones
    std::vector<std::string> removeFolders; // folders removed when empty, deepest first
    std::vector<FolderMode> finalModes;    // the folders' modes once all is in place
    bool rollback = false;                 // words of the messages: "put back", not "move"
    // Every entry beneath a folder of makeFolders is staged and in the plan
    // (an unpack): such a folder moves in whole, with what it holds.
    bool wholeNewFolders = false;
};

// The entries of a plan that must go before new ones of another kind take
// their place (a file that becomes a folder, a folder that becomes a file, and
// what the folder held): removed first, before any folder is made or entry
// placed, and put back last by the undo.
struct Clearing {
    std::vector<std::string> entries; // of plan.removals
    std::vector<std::string> folders; // of plan.removeFolders, deepest first
};
Clearing clearingOf(const Plan &plan);

// The install directory and the staging folder of one run.
struct Places {
    int target = -1;
    std::string targetName; // for messages
    int stage = -1;
    std::string stageName;
};

class ChangeSet
{
public:
    explicit ChangeSet(const Places &places) : at(places) {}
    ~ChangeSet();

    // Writes the plan's journal and makes its steps. Throws StepFailed or
    // Stopped after the step that failed; undo() then puts back what was done.
    void apply(const Plan &plan);

    // Appends one step to the journal and makes it durable (a StepFailed when
    // it cannot be), before the caller makes it.
    void note(const JournalStep &step);

    // Every step the journal was given, as it was given: the undo of this run
    // needs no read of the journal, which may be what failed.
    const std::vector<JournalStep> &steps() const { return journaled; }

    // What apply() did, for the record of the change.
    const std::vector<Placed> &placed() const { return placedEntries; }
    std::vector<Placed> takePlaced() { return std::move(placedEntries); } // (for the record, once made)
    const std::vector<std::string> &removed() const { return removedEntries; }
    const std::vector<FolderMode> &removedFolders() const { return removedFolderModes; }
    const std::vector<FolderMode> &oldModes() const { return changedModes; }

private:
    // Every change to the target's file system so far on the disk (a
    // StepFailed when it cannot be).
    void makeDurable() const;
    void writeJournal(const Plan &plan);
    void makeFolders(const Plan &plan);
    // Moves the staged folder `path`, which the install directory does not
    // have, into place with all it holds.
    void moveFolderIn(const std::string &path);
    // An entry that moved in with its folder, for the record.
    void noteMovedIn(ParentFolders &target, const std::string &path);
    // Keeps the entry at `path` that the update replaces, a link to it in the
    // staging folder's kept/ (a copy where no link can be made); its inode, or
    // 0 where there is none.
    // (`target` and `kept` open the folders of the install directory and of kept/.)
    std::uint64_t keep(ParentFolders &target, ParentFolders &kept, const std::string &path, bool rollback);
    // Moves the staged entry to `path`, replacing only the entry of inode
    // `replaced` (0: none).
    void place(ParentFolders &target, ParentFolders &staged, const std::string &path, bool rollback,
               std::uint64_t replaced);
    void remove(ParentFolders &target, ParentFolders &kept, const std::string &path);
    void removeFolder(const std::string &path, bool mustGo);
    void setMode(const FolderMode &folder);
    [[noreturn]] void fail(const std::string &what, const std::string &path, int error) const;

    Places at;
    int journal = -1;
    std::vector<JournalStep> journaled;
    std::vector<Placed> placedEntries;
    std::vector<std::string> removedEntries;
    std::vector<FolderMode> removedFolderModes;
    std::vector<FolderMode> changedModes;
    Clearing clearing;
    std::vector<std::string> journaledClearing, journaledFolderClearing;
    std::vector<std::string> journaledRemovals;
    std::vector<std::string> journaledFolderRemovals;
};

// Undoes the steps of a journal, last first, and checks each: the entries it
// could not put back as they were (empty: the target is as it was).
std::vector<std::string> undoJournal(const Places &at, const std::vector<JournalStep> &steps);

// Reads <stage>/journal; false, with `why`, when it cannot be read or is not a
// journal.
bool readJournal(int stage, std::vector<JournalStep> *steps, std::string *why);

// Keeps what could not be put back: <stage>/kept becomes
// <target>/.update-unrestored.XXXXXX. Its name, or empty when it stays where it is.
std::string keepUnrestored(const Places &at);

} // namespace engine
