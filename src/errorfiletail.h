#pragma once

#include <QString>

// What the korva that bex relaunched wrote to its standard error, which is
// bex's own: read back from the file where that is a regular file (the client
// library's bex.out), never through a pipe between korva and bex, which korva
// outlives. bex itself writes nothing there while it watches korva.
class ErrorFileTail
{
public:
    // Notes where bex's standard error ends now, before korva starts.
    void mark();
    // The last line written since mark(), cut as a component's last words
    // are; empty when standard error is no regular file, or nothing came.
    QString lastLine() const;

private:
    qint64 start = -1;
};
