#include "entrypoint.h"

#include "buildsettings.h"
#include "childprocess.h"
#include "exitstatus.h"
#include "fileutils.h"
#include "runsettings.h"
#include "trace/trace.h"
#include "updatehelper.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>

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
    return runSettings.secretcode == QLatin1String(accessWord);
}

} // namespace

int runBex(int &argc, char **argv)
{
    ignoreBrokenPipes();
    QCoreApplication application(argc, argv);
    if (argc < minimumArgumentCount) {
        std::fprintf(stdout, "%s\n", usageLine);
        std::fflush(stdout);
        return exitUsage;
    }

    runSettings = parseArguments(QCoreApplication::arguments(), QLatin1String(accessWord + 1));
    if (!runSettings.outputLocation.isEmpty())
        createIfMissing(runSettings.outputLocation);
    const QString tracePath = runSettings.outputLocation + QStringLiteral("/BEX.trace");
    __QlxDbgTraceBegin(QFile::encodeName(tracePath), QByteArray(__FILE__));
    QLX_DBG_TRACE(QStringLiteral("Rcv'd %1 args").arg(argc));
    createIfMissing(runSettings.targetInstallDirectory);

    if (!accessGranted()) {
        QLX_DBG_TRACE(refusalText);
        std::fprintf(stderr, "%s\n\n", refusalText);
        return exitRefused;
    }

    updateHelperInstance = new UpdateHelper(nullptr);
    return QCoreApplication::exec();
}
