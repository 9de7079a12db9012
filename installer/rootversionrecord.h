#pragma once

#include "signature.h"

#include <QString>

// The install directory's version record, read and written by root beneath
// the trusted directory's descriptor: never through a link, and replaced whole
// (a new file, synced, renamed over the old one), so a crash leaves the old
// record or the new one.
class RootVersionRecord
{
public:
    explicit RootVersionRecord(int installDirectory) : directory(installDirectory) {}

    // An empty record when there is none, or it is not a regular file.
    InstalledVersion read() const;
    // Empty when written; else why not.
    QString write(const InstalledVersion &record) const;

private:
    int directory;
};
