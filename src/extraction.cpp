#include "updatehelper.h"

#include "buildsettings.h"
#include "childprocess.h"
#include "fileutils.h"
#include "recovery.h"
#include "runsettings.h"
#include "stopsignals.h"
#include "trace/trace.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <memory>
#if BEX_CHECKS_SIGNATURES
#include "signedupdate.h"
#endif

namespace {

void changeToTargetDirectory(const QString &targetDirectory)
{
    const QDir target(targetDirectory);
    if (!target.exists())
        makePath(target);
    if (!QDir::setCurrent(targetDirectory)) {
        const QString message = QStringLiteral("Unable to change dir");
        QLX_DBG_TRACE(message);
        throw message;
    }
}

} // namespace

bool UpdateHelper::extractSetupComponent(const QString &componentPath)
{
    if (extractComponent(componentPath))
        return true;
    const QString message = QStringLiteral("Unable to extract setupComponent");
    QLX_DBG_TRACE(message);
    throw message;
}

bool UpdateHelper::extractComponent(const QString &componentPath)
{
    QLX_DBG_TRACE(QStringLiteral("Extracting component [%1]").arg(componentPath));
    const QString savedDirectory = QDir::currentPath();
    changeToTargetDirectory(runSettings.targetInstallDirectory);
    QLX_DBG_TRACE(QStringLiteral("The current path is [%1]").arg(QDir::currentPath()));
    QLX_DBG_TRACE(QStringLiteral("The current path is [%1]").arg(QDir::currentPath()));
    const QString unpackPath = QDir::currentPath();
    QLX_DBG_TRACE(QStringLiteral("Unpacking RZ Component into [%1]").arg(unpackPath));

    if (!runUnpackProcess(componentPath, unpackPath))
        return false;

    if (!QDir::setCurrent(savedDirectory))
        QLX_DBG_TRACE(QStringLiteral("Unable to restore path to [%1]").arg(savedDirectory));
    return true;
}

#if BEX_CHECKS_SIGNATURES
namespace {

// Whether exec could start `path` (a bare name is looked up on PATH): it is
// there, a regular file, and executable.
bool isRunnableProgram(const QString &path)
{
    const QString found = path.contains(QLatin1Char('/')) ? path : QStandardPaths::findExecutable(path);
    const QFileInfo program(found);
    return !found.isEmpty() && program.isFile() && program.isExecutable();
}

} // namespace
#endif

void UpdateHelper::prepareComponentRun(ChildProcess &process, LastLine &lastWords)
{
    prepareChildProcess(process);
    // What the component prints reaches bex's output as it comes, but a full or
    // vanished reader of bex's output never holds up or breaks the component.
    relayOutputOf(process, &lastWords);
    runInOwnSession(process);
    // The component holds the update lock with bex: should bex be killed, no
    // other bex can start on the same directory while the component goes on.
    handDescriptorTo(process, updateLock.descriptor());
}

bool UpdateHelper::runUnpackProcess(const QString &componentPath, const QString &unpackPath)
{
    LastLine lastWords; // outlives the process, whose end reads it
    ChildProcess process;
    prepareComponentRun(process, lastWords);
    process.setProgram(componentPath);
#if BEX_CHECKS_SIGNATURES
    // What could not start at all fails as it would unchecked, as the unpack's
    // failure (the status file tells "component not found" and the like).
    if (!isRunnableProgram(componentPath)) {
        watchComponent(process, lastWords);
        QLX_DBG_TRACE("Unpack KORVA Update process failed");
        return false;
    }
    // Checked here, right before it would start, from the descriptor that runs
    // (and, should the update be rolled back, runs again).
    checkComponent(componentPath, unpackPath);
#if BEX_INSTALLS_AS_ROOT
    if (signedUpdate->runsThroughInstaller())
        return unpackThroughInstaller(componentPath);
#endif
    signedUpdate->runCheckedBytes(process);
#endif
    process.setArguments({QStringLiteral("--unpack=") + runSettings.targetInstallDirectory});
    watchComponent(process, lastWords);
    QLX_DBG_TRACE(QStringLiteral("Starting UnpackKORVA process[%1] to [%2]")
                      .arg(componentPath, unpackPath));
    // The last moment a stop can keep the installation as it is; once the
    // component has started, it finishes.
    stopIfAsked();
#if BEX_CHECKS_SIGNATURES
    signedUpdate->recordPending();
#endif
    process.start();
    if (!process.waitForStarted(childStartTimeLimitMs)) {
#if BEX_CHECKS_SIGNATURES
        signedUpdate->forgetPending(); // nothing of it ran
#endif
        QLX_DBG_TRACE("Unpack KORVA Update process failed");
        return false;
    }
    QLX_DBG_TRACE("Waiting for Unpack KORVA BEXProcess process to finish");
    waitUntilFinished(process);

    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        QLX_DBG_TRACE(QStringLiteral("BEXProcess exit status is [%1] and exit code is [%2]")
                          .arg(int(process.exitStatus()))
                          .arg(process.exitCode()));
#if BEX_CHECKS_SIGNATURES
        // A component that says it changed nothing leaves no version pending.
        if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == componentExitNothingChanged)
            signedUpdate->forgetPending();
#endif
        return false;
    }
#if BEX_CHECKS_SIGNATURES
    signedUpdate->recordInstalled();
#endif
    return true;
}

#if BEX_INSTALLS_AS_ROOT
// The install directory is root's: bex-installer runs the checked bytes as
// root, once polkit has authorized this user, and keeps the version record.
bool UpdateHelper::unpackThroughInstaller(const QString &componentPath)
{
    stopIfAsked();
    statusFile.authorizing();
    QLX_DBG_TRACE(QStringLiteral("Handing [%1] to bex-installer, to unpack as root once authorized")
                      .arg(componentPath));
    const InstallerAnswer answer = signedUpdate->unpackAsRoot();
    if (answer.alreadyInstalled) {
        // Another user's update installed this very version: korva is as it should be.
        QLX_DBG_TRACE(QStringLiteral("bex-installer has nothing to unpack [%1]").arg(answer.why));
        statusFile.installedAlready();
        return true;
    }
    if (!answer.ran) {
        QLX_DBG_TRACE(QStringLiteral("bex-installer did not unpack it [%1]").arg(answer.why));
        if (answer.refusedByCheck)
            statusFile.verifying();
        if (!answer.authorizationRefusal.isEmpty())
            statusFile.authorizationRefused(answer.authorizationRefusal);
        statusFile.setDetail(answer.why);
        return false;
    }
    statusFile.unpackedAsRoot();
    const bool crashed = answer.exitStatus > 128;
    statusFile.componentEnded(crashed ? answer.exitStatus - 128 : answer.exitStatus, crashed, answer.lastLine);
    QLX_DBG_TRACE(QStringLiteral("bex-installer unpacked it as root: exit code [%1]").arg(answer.exitStatus));
    return answer.exitStatus == 0;
}
#endif

#if BEX_CHECKS_SIGNATURES
void UpdateHelper::checkComponent(const QString &componentPath, const QString &installDirectory)
{
    statusFile.verifying();
    signedUpdate = {new SignedUpdate(componentPath, installDirectory, [] { return stopSignal() != 0; }),
                    [](SignedUpdate *update) { delete update; }};
    if (signedUpdate->refusal().isEmpty())
        return;
    // A stop during the check of a large component is a stop, not a refusal.
    stopIfAsked();
    const QString message = QStringLiteral("Unable to verify setupComponent [%1]").arg(signedUpdate->refusal());
    QLX_DBG_TRACE(message);
    statusFile.setDetail(signedUpdate->refusal());
    statusFile.versionRefused(signedUpdate->versionRefusal());
    throw message;
}
#endif

void UpdateHelper::watchComponent(QProcess &process, const LastLine &lastWords)
{
    statusFile.targetEntered();
    connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            [this, &lastWords](int exitCode, QProcess::ExitStatus exitStatus) {
                statusFile.componentEnded(exitCode, exitStatus == QProcess::CrashExit, lastWords.text());
            });
}
