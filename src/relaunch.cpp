#include "updatehelper.h"

#include "childprocess.h"
#include "runsettings.h"
#include "trace/trace.h"
#include "wildcard.h"

#include <unistd.h>

QString environmentValue(const char *const *environment, const QString &pattern)
{
    const WildcardPattern wildcard(pattern, Qt::CaseSensitive);
    for (const char *const *entry = environment; *entry; ++entry) {
        const QString text = QString::fromLocal8Bit(*entry);
        if (wildcard.matches(text))
            return text.section(QLatin1Char('='), 1);
    }
    return QString();
}

QStringList relaunchArgumentList(const QString &arguments)
{
    return QProcess::splitCommand(arguments);
}

// The process's own environment, in its own order: the first match wins, and
// some versions of Qt sort what systemEnvironment() returns.
QString UpdateHelper::relaunchArguments(const QString &pattern) const
{
    return environmentValue(environ, pattern);
}

void UpdateHelper::startProcess(const QString &arguments)
{
    QLX_DBG_TRACE(QStringLiteral("Starting KORVA, command line args [%1]").arg(arguments));
    auto *korva = new ChildProcess;
    prepareChildProcess(*korva);
    // korva outlives bex in a session of its own: when bex leads a terminal's
    // session (the terminal's only command), its exit hangs that session up.
    runInOwnSession(*korva);
    // korva outlives bex: it gets bex's own output and error (not pipes that close
    // when bex exits), or the null device where those have no reader left.
    forwardLiveOutputsTo(*korva);
    korva->setProgram(runSettings.targetInstallDirectory + QLatin1Char('/') + applicationName);
    korva->setArguments(relaunchArgumentList(arguments));
    korva->start();
    if (!korva->waitForStarted(childStartTimeLimitMs)) {
        const QString message =
            QStringLiteral("Update Helper startProcess()::ERROR: Unable to start component process [%1]")
                .arg(int(korva->error()));
        QLX_DBG_TRACE(message);
        delete korva;
        throw message;
    }
    relaunchProcess = korva;
}

// A korva that has ended may go; one that runs must outlive bex, so its
// process object is never destroyed.
QProcess &UpdateHelper::startKorva(const QString &arguments)
{
    if (relaunchProcess && relaunchProcess->state() == QProcess::NotRunning) {
        delete relaunchProcess;
        relaunchProcess = nullptr;
    }
    startProcess(arguments);
    return *relaunchProcess;
}
