/*
 * Brings the process into a known state, checks its arguments and then hands over to an
 * UpdateHelper under Qt's event loop. Descriptors, standard streams and signals are settled before
 * the application object exists. Too few arguments, undecodable ones or a wrong access word each
 * end the run with an exit status before the helper is made. The parsed arguments go into the
 * shared runSettings, which the access check reads.
 */
#include "entrypoint.h"

#include "buildsettings.h"
#include "childprocess.h"
#include "descriptors.h"
#include "exitstatus.h"
#include "fileutils.h"
#include "runsettings.h"
#include "standardstreams.h"
#include "trace/trace.h"
#include "updatehelper.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Arguments after the program name: the access word, -c and its value, -t and its value.
constexpr int minimumArgumentCount = 6;

const char usageLine[] =
    "Usage: bex -<secretcode> [-o <outputLocation>] -c <updateComponentPath> -t <targetInstallDirectory>";
const char refusalText[] = "This program cannot be run separately";

void createIfMissing(const QString &path)
{
    const QDir directory(path);
    if (!directory.exists())
        makePath(directory);
}

bool accessGranted()
{
    // Needs runSettings filled in first. The comparison is exact and takes in the word's first
    // character, which the parser is not given.
    return runSettings.secretcode == QLatin1String(accessWord);
}

// A trace file that cannot be opened is told once, here; the run goes on untraced.
void beginTrace(const QString &outputLocation)
{
    const QByteArray tracePath = QFile::encodeName(outputLocation + QStringLiteral("/BEX.trace"));
    __QlxDbgTraceBegin(tracePath, QByteArray(__FILE__));
    const QString openError = __QlxDbgTraceOpenError();
    if (!openError.isEmpty()) {
        printToStandardError(QStringLiteral("bex: cannot open the trace file %1 (%2); going on without a trace\n")
                                 .arg(QFile::decodeName(tracePath), openError));
    }
}

// Refused before anything touches the file system: traced only into an -o
// folder that exists already and whose own path could be read.
int refuseUndecodableArguments(int argc, char **argv, const QList<int> &undecodable)
{
    for (int position : undecodable)
        printToStandardError(QStringLiteral("bex: argument %1 is not valid UTF-8; nothing was done\n").arg(position));
    // Kept in a local: runSettings stays untouched on this path, and only the arguments that could
    // be decoded are parsed.
    const RunSettings settings = parseArguments(decodableArguments(argc, argv, undecodable),
                                                QLatin1String(accessWord + 1));
    if (settings.outputLocation.isEmpty() || !QFileInfo(settings.outputLocation).isDir())
        return exitUsage;
    beginTrace(settings.outputLocation);
    QLX_DBG_TRACE(QStringLiteral("Rcv'd %1 args").arg(argc));
    for (int position : undecodable)
        QLX_DBG_TRACE(QStringLiteral("Argument %1 is not valid UTF-8").arg(position));
    return exitUsage;
}

} // namespace

int runBex(int &argc, char **argv)
{
    // Must come before this run opens anything of its own, since it closes whatever is above
    // standard error.
    closeInheritedDescriptors();
    // A new descriptor takes the lowest free number, so with a standard stream missing, a file
    // opened later could land on 0, 1 or 2 and receive printed messages.
    openMissingStandardStreams();
    ignoreBrokenPipesAndHangups();
    relayQtMessagesToStandardError();
    QCoreApplication application(argc, argv);
    // argc counts the program name, so the shortest full command gives 6, and one with -o and its
    // folder gives 8.
    if (argc < minimumArgumentCount) {
        printToStandardOutput(QLatin1String(usageLine) + QLatin1Char('\n'));
        return exitUsage;
    }
    const QList<int> undecodable = undecodableArguments(argc, argv);
    if (!undecodable.isEmpty())
        return refuseUndecodableArguments(argc, argv, undecodable);

    runSettings = parseArguments(QCoreApplication::arguments(), QLatin1String(accessWord + 1));
    // The trace file lies in this folder, so the folder has to exist before beginTrace.
    if (!runSettings.outputLocation.isEmpty())
        createIfMissing(runSettings.outputLocation);
    beginTrace(runSettings.outputLocation);
    QLX_DBG_TRACE(QStringLiteral("Rcv'd %1 args").arg(argc));
    createIfMissing(runSettings.targetInstallDirectory);

    // Checked once the trace is open, so that a refusal is recorded there as well as printed.
    if (!accessGranted()) {
        QLX_DBG_TRACE(refusalText);
        printToStandardError(QLatin1String(refusalText) + QLatin1String("\n\n"));
        return exitRefused;
    }

    // Created after the application object and before exec(), whose return value becomes the exit
    // status.
    updateHelperInstance = new UpdateHelper(nullptr);
    return QCoreApplication::exec();
}
