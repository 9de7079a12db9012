#pragma once

#include "wildcard.h"

#include <QStringList>
#include <QStringView>

#include <optional>

// One process of a listing; views into the listing's line.
struct ListedProcess {
    QStringView pid;
    QStringView command; // the command column, to the end of the line
    QStringView name;    // what a process-name pattern is matched against
    bool markedExited = false; // ps shows it as a zombie
};

// Where the process ID and the command stand in the lines of a "ps" listing, as
// its header line tells: procps prints "PID TTY TIME CMD" with the bare process
// name under CMD, BusyBox "PID USER COMMAND" with the whole command line under
// COMMAND, and either may show other columns.
class ListingLayout
{
public:
    // The layout a header line describes: the process ID under "PID" and the
    // command under "CMD" or "COMMAND", which must be the last column. None when
    // the line is not such a header: a listing without one cannot be read.
    static std::optional<ListingLayout> fromHeader(QStringView header);

    // The process a line of the listing shows. Lines without a process ID where
    // the layout puts one (warnings of ps) show none.
    std::optional<ListedProcess> parse(QStringView line) const;

private:
    ListingLayout(qsizetype pidColumn, qsizetype stateColumn, qsizetype commandColumn, bool commandLines);
    bool showsExited(QStringView state, QStringView command) const;

    qsizetype pidColumn;
    qsizetype stateColumn; // "S" or "STAT"; -1 when the listing has none
    qsizetype commandColumn;
    bool commandLines; // COMMAND holds command lines; CMD holds names
};

// How a listing shows the process that reads it: its PID, and the names a
// whole line of it may show (the kernel's name of the process, as procps and
// toybox list it, and the program name of its command line, as BusyBox does);
// and how to tell another bex, which may have any name.
struct ListingReader {
    QString pid;
    QStringList names;
    // Another bex runs the same executable file, or has the access word on its
    // command line; without these, no process counts as a bex.
    QByteArray executable; // the device and inode of this process's executable
    QByteArray accessWord;

    // This process, as /proc describes it.
    static ListingReader self();
    // Whether the process with ID `pid` is a bex, as /proc tells.
    bool isBex(QStringView pid) const;
};

// What a search of a listing found.
struct ListingSearch {
    bool readable = false;   // false without a header: the columns are unknown
    bool showsReader = false; // the reader's own line is listed, its name uncut
    QString line;            // the first line that shows a running process of the name; null if none
    QString pid;             // of that process
    QString name;            // of that process: what matched the name pattern
};

// Moves the whole lines of `unread`, output of ps as it arrives, to `lines`,
// and the unfinished last one too when `includeUnfinishedLine` (ps has ended).
// A line's text is Latin-1 and ends at its line feed or at a NUL byte.
void takeListingLines(QByteArray &unread, bool includeUnfinishedLine, QStringList &lines);

// Searches a listing, header included, for a process whose name matches `name`
// and that has not exited since; neither the reader's own line nor another bex
// ever matches. Warnings
// of ps before the header are skipped.
ListingSearch searchListing(const QStringList &lines, const WildcardPattern &name,
                            const ListingReader &reader);

// Whether a listed process, whose name matches `name`, has exited since it was
// listed, or has exited and is only waiting to be reaped by its parent.
bool hasExited(const ListedProcess &process, const WildcardPattern &name);
