#pragma once

#include <QString>
#include <QStringList>

class UpdateHelper;

// What the command line asks of this run. Filled once, before the event loop starts,
// and only read after that.
struct RunSettings {
    QString outputLocation;         // -o: directory of the trace file
    QString secretcode;             // the argument carrying the access word, whole
    QString updateComponentPath;    // -c: the update component
    QString targetInstallDirectory; // -t: where the update goes and korva is relaunched from
    QString pOptionValue;           // -p: accepted and kept, used by nothing
};

extern RunSettings runSettings;
extern UpdateHelper *updateHelperInstance;

// Reads the arguments (program name first) the way the managed application has
// always passed them: an option is recognised by everything after its first
// character, its value is the next argument taken verbatim, and a later option
// replaces an earlier one. `accessWordLetters` is the access word without its dash.
RunSettings parseArguments(const QStringList &arguments, const QString &accessWordLetters);

// The positions of the arguments (1 is the first after the program's name) that
// are not valid UTF-8. bex refuses those: a path that cannot be decoded would
// otherwise be turned into another path.
QList<int> undecodableArguments(int argc, const char *const *argv);

// The arguments as text, program name first, with a null string in place of each
// of the `undecodable` ones.
QStringList decodableArguments(int argc, const char *const *argv, const QList<int> &undecodable);
