// The README's examples, for the tests that hold them against what the real
// binary writes, so that the guide cannot drift from the program.
#pragma once

#include <QString>
#include <QStringList>

// The README, as the source tree has it.
QString readmeText();

// The lines of the code block after `marker` (an HTML comment in the README),
// without their "<- ..." notes; empty when there is no such block.
QStringList readmeExampleAfter(const QString &marker);

// The lines of a trace file, without their CR LF.
QStringList traceFileLines(const QString &path);

// Compares a trace's lines with an example's, line numbers and all: an example
// that shows other numbers than the binary writes has gone stale. Where they
// differ, the binary's lines are printed (with `runFolder` written as
// `exampleFolder`, unless that is empty), to paste into the README.
void compareWithExample(const QStringList &trace, const QStringList &example, const QString &runFolder,
                        const QString &exampleFolder);
