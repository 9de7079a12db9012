/*
 * Decides whether a failed update left the installation untouched and, if so, starts the installed
 * korva again. relaunchAfterFailure first asks reasonNotToRelaunch, where an empty string means
 * that nothing stands in the way; a reason is traced and ends the matter. Otherwise it goes back
 * to the start directory, checks that the program is there and starts it, watched or not as the
 * build is set.
 */
#include "recovery.h"

#include "buildsettings.h"
#include "runsettings.h"
#include "stopsignals.h"
#include "trace/trace.h"
#include "updatehelper.h"

#include <QDir>
#include <QFileInfo>

QString reasonNotToRelaunch(const FailedUpdate &failure)
{
    // Tested before the step, so a stop prevents the relaunch even after a refused signature,
    // which alone would permit it.
    if (failure.stopSignal != 0)
        return QStringLiteral("a stop signal (%1) came").arg(failure.stopSignal);
    switch (failure.step) {
    case StatusFile::Step::Listing:
        return QStringLiteral("the process list could not be read");
    case StatusFile::Step::Directory:
        return QStringLiteral("the install directory could not be entered");
    case StatusFile::Step::Relaunch:
        return QStringLiteral("the new version could not be started");
    case StatusFile::Step::Rollback:
        return QStringLiteral("the rollback failed: the installation may have changed");
    case StatusFile::Step::Restored:
        return QStringLiteral("the version put back cannot run either");
    case StatusFile::Step::Signature:
    case StatusFile::Step::Authorization:
        return QString();
    case StatusFile::Step::Unpack:
        break;
    }
    if (failure.componentExitCode == -1)
        return QString();
    // Must come before the comparison below: after a crash the code is a signal number, and a
    // death by signal 1 would otherwise pass for componentExitNothingChanged.
    if (failure.componentCrashed)
        return QStringLiteral("the component was killed by signal %1: the installation may have changed")
            .arg(failure.componentExitCode);
    // Code 2 gives a reason, and so does 0: only 1 reaches the empty result.
    if (failure.componentExitCode != componentExitNothingChanged)
        return QStringLiteral("the component exited with code %1: the installation may have changed")
            .arg(failure.componentExitCode);
    return QString();
}

#if BEX_RELAUNCH_ON_FAILURE
// The user is never left without korva by an update that changed nothing: the
// installed one comes back with the arguments the new one would have had.
void relaunchAfterFailure(WatchedUpdate &update, StatusFile &status, const FailedRun &run)
{
    const QString reason = reasonNotToRelaunch(run.failure);
    if (!reason.isEmpty()) {
        QLX_DBG_TRACE(QStringLiteral("KORVA is not relaunched: %1").arg(reason));
        return;
    }
    // The unpack works inside the install directory, and a relative -t is
    // relative to where bex started.
    QDir::setCurrent(run.startDirectory);
    const QString korva = runSettings.targetInstallDirectory + QLatin1Char('/') + applicationName;
    // A directory of that name counts as missing too; a symbolic link is judged by its target.
    if (!QFileInfo(korva).isFile()) {
        QLX_DBG_TRACE(QStringLiteral("KORVA is not relaunched: [%1] is missing").arg(korva));
        return;
    }
    QLX_DBG_TRACE("The update changed nothing: relaunching the installed KORVA");
    status.relaunchingAfterFailure();
#if BEX_HEALTH_SECONDS > 0
    // The stop signal passed on is 0 here, since any other value gave a reason above.
    KorvaWatch(update, status, nullptr, runSettings.updateComponentPath, runSettings.targetInstallDirectory)
        .relaunchInstalled(run.korvaArguments, run.message, run.failure.stopSignal);
#else
    // startKorva throws its message when korva does not start, and relaunched is then never
    // called.
    try {
        status.relaunched(update.startKorva(run.korvaArguments).processId());
    } catch (const QString &) {
        // Traced; the outcome stays the update's failure.
    }
#endif
}
#endif
