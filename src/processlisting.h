#pragma once

#include "wildcard.h"

#include <QStringView>

#include <optional>

// One process of a "ps -e" listing; views into the listing's line.
struct ListedProcess {
    QStringView pid;
    QStringView command; // what follows the PID, TTY and TIME columns, blanks included
};

// The process a "ps -e" line shows. Lines that do not begin with a PID (the
// header, warnings of ps) show none.
std::optional<ListedProcess> parseListingLine(QStringView line);

// Whether a listed process, whose name matches `name`, has exited since it was
// listed, or has exited and is only waiting to be reaped by its parent.
bool hasExited(const ListedProcess &process, const WildcardPattern &name);
