#pragma once

#include <QString>
#include <QtGlobal>

// bex's own standard input, output and error: made safe before anything else
// runs, and written to in a way that a slow, full or vanished reader can never
// hold up or break what bex does.

// Opens the null device on each of descriptors 0, 1 and 2 that is closed, so that
// no file bex (or a child) opens later becomes a standard stream by accident.
void openMissingStandardStreams();

// Whether something can still read what is written to `descriptor`: false for a
// pipe or socket whose reading end has gone and for a terminal that has hung up,
// true for anything else (files, live terminals, the null device).
bool hasReader(int descriptor);

// Passes bytes on to one of bex's outputs without ever blocking: what the output
// cannot take at once is dropped, and once it has no reader it is not written to
// again. Write errors are ignored.
class OutputRelay
{
public:
    explicit OutputRelay(int descriptor);

    void pass(const char *data, qsizetype size);
    // False once a write has found the output without a reader.
    bool alive() const { return !readerGone; }

private:
    qsizetype writeSome(const char *data, qsizetype size);

    int descriptor;
    bool mayBlock;   // a pipe, socket or terminal, which a slow reader can fill
    bool readerGone = false;
};

// The relays to bex's standard output and error, shared by all who write there.
OutputRelay &standardOutputRelay();
OutputRelay &standardErrorRelay();


// bex's own lines, in the local encoding, through the relays above: a full
// output drops them rather than stopping bex.
void printToStandardOutput(const QString &text);
void printToStandardError(const QString &text);

// Sends Qt's messages (the listing echo) through the standard error relay, with
// the bytes Qt's own handler would write.
void relayQtMessagesToStandardError();
