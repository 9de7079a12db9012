// korva, a sample application that updates itself through bex, written the way an
// integrator would: bex ships beside the program, and korva hands over to it.
//
//   korva [arguments...]                               prints its version and arguments
//   korva --version                                    prints the name bex's trace gives it
//   korva --self-update=<component> [arguments...]     hands over to bex and exits;
//                                                      bex relaunches it with the arguments
//
// On each start it tells, once, how the last update went, from the status file
// bex leaves beside its trace.

#include <bex/client.h>

#include <QCoreApplication>
#include <QHash>
#include <QTextStream>
#include <QThread>

namespace {

const QString selfUpdateOption = QStringLiteral("--self-update=");

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Starts bex detached, so that it outlives korva, and leaves it to finish the
// update once korva has exited. Nothing is started when the update is bound to
// fail: korva then says why and goes on.
bool handOverToBex(const QString &component, const QStringList &arguments)
{
    bex::HandOver update(component);
    update.setArguments(arguments);
    qint64 pid = 0;
    if (!update.start(&pid)) {
        QTextStream(stderr) << "korva: cannot update: " << update.errorString() << "\n";
        return false;
    }
    out() << "korva " << KORVA_VERSION << " handed over to bex (pid " << pid << ")" << Qt::endl;
    if (!update.authorizationNotice().isEmpty())
        out() << "korva: " << update.authorizationNotice() << Qt::endl;
    return true;
}

// How the last update went, from the trace folder HandOver uses. A korva that
// bex has just relaunched may read the status before bex has written the
// outcome: while the state is "relaunching" and bex still runs, the outcome is
// moments away. (Any earlier state in progress means korva was started by hand
// while bex works: it is told, not waited for.)
bex::LastUpdate lastUpdate()
{
    bex::LastUpdate last = bex::LastUpdate::read();
    if (last.state() == QLatin1String("relaunching"))
        last.waitUntilFinal(10000); // bex needs milliseconds; this only bounds a stuck bex
    return last;
}

// Why an update that bex undid by relaunching this korva did not happen, in
// korva's own words: the failure code says what happened, the detail names it.
QString whyItDidNotHappen(const bex::LastUpdate &last)
{
    using Failure = bex::LastUpdate::Failure;
    switch (last.failure()) {
    case Failure::SignatureRefused:
    case Failure::OlderVersion:
    case Failure::RolledBackVersion:
        return QStringLiteral("it was refused (%1)").arg(last.detail());
    case Failure::ComponentMissing:
        return QStringLiteral("it could not be started (%1)").arg(last.detail());
    case Failure::NothingChanged:
        return QStringLiteral("it could not be installed (%1)").arg(last.detail());
    case Failure::NotAuthorized:
        return QStringLiteral("no administrator authorized it: the password was not accepted, or this user may "
                              "not update korva for everybody; ask an administrator");
    case Failure::AuthorizationDismissed:
        return QStringLiteral("the password prompt was closed: update again and give an administrator's password");
    case Failure::NoAuthenticationAgent:
        return QStringLiteral("no password prompt could be shown (no polkit authentication agent runs in this "
                              "session): update from a desktop session, or ask an administrator");
    default:
        return QStringLiteral("it failed (%1)").arg(last.detail());
    }
}

// How the new version that bex rolled back ended, in a few words, and in its
// own where bex read them.
QString howItEnded(const bex::LastUpdate &last)
{
    QString ended;
    if (!last.unableToRunError().isEmpty())
        ended = QStringLiteral("it could not be started");
    else if (last.unableToRunSignal() != 0)
        ended = QStringLiteral("it crashed with signal %1").arg(last.unableToRunSignal());
    else
        ended = QStringLiteral("it exited with code %1").arg(last.unableToRunExitCode());
    if (!last.unableToRunLastLine().isEmpty())
        ended += QStringLiteral(": ") + last.unableToRunLastLine();
    return ended;
}

QString describeUpdate(const bex::LastUpdate &last)
{
    if (last.failure() == bex::LastUpdate::Failure::RolledBack)
        return QStringLiteral("%1 could not start and was undone (%2). korva %3 is running as before.")
            .arg(last.rolledBackVersion().isEmpty() ? QStringLiteral("the new version")
                                                    : QStringLiteral("version ") + last.rolledBackVersion(),
                 howItEnded(last), QStringLiteral(KORVA_VERSION));
    if (last.isWatching())
        return QStringLiteral("last update: updated at %1 (bex is watching that this version runs)")
            .arg(last.finished().toString(Qt::ISODateWithMs));
    if (last.isWatchCutOff())
        return QStringLiteral("last update: updated at %1 (bex stopped watching it before the end: it stands, "
                              "unwatched)")
            .arg(last.finished().toString(Qt::ISODateWithMs));
    if (last.relaunchedAfterFailure())
        return QStringLiteral("the update did not happen: %1. korva %2 is running as before.")
            .arg(whyItDidNotHappen(last), QStringLiteral(KORVA_VERSION));
    if (last.isUpdated())
        return QStringLiteral("last update: updated at %1").arg(last.finished().toString(Qt::ISODateWithMs));
    if (last.failure() == bex::LastUpdate::Failure::NoWorkingKorva)
        return QStringLiteral("the last update left no version of korva that runs (%1). Reinstall korva.")
            .arg(last.detail().isEmpty() ? last.message() : last.detail());
    if (last.state() == QLatin1String("failed")) {
        static const QHash<QString, QString> during{
            {QStringLiteral("listing"), QStringLiteral("waiting for korva to exit")},
            {QStringLiteral("directory"), QStringLiteral("entering the install directory")},
            {QStringLiteral("signature"), QStringLiteral("checking the update's signature")},
            {QStringLiteral("unpack"), QStringLiteral("unpacking")},
            {QStringLiteral("relaunch"), QStringLiteral("relaunching")}};
        // A step a newer bex may name is told by its name.
        return QStringLiteral("last update failed while %1: %2 (%3)")
            .arg(during.value(last.failedStep(), last.failedStep()), last.message(), last.detail());
    }
    if (last.state() == QLatin1String("stopped"))
        return QStringLiteral("last update was stopped before korva was relaunched: %1").arg(last.message());
    if (last.isInProgress() && last.waitingForPid() > 0 && !last.waitingForUser().isEmpty()) // korva started by hand
        return QStringLiteral("an update is in progress (%1): it waits for %2 (PID %3) of user %4 to end")
            .arg(last.state(), last.waitingForCommand())
            .arg(last.waitingForPid())
            .arg(last.waitingForUser());
    if (last.isInProgress()) // korva started by hand while bex works
        return QStringLiteral("an update is in progress (%1)").arg(last.state());
    // Not final, and nothing of it runs any more: power loss, or a kill.
    return QStringLiteral("last update was cut off while %1%2")
        .arg(last.state(), last.state() == QLatin1String("unpacking")
                               ? QStringLiteral(": the installation may be half updated")
                               : QString());
}

// Tells the user about each finished update once, even when two korvas start
// together; an update that is not finished is told at every start, until the
// next update replaces it.
void reportLastUpdate()
{
    const bex::LastUpdate last = lastUpdate();
    if (last.isNew() && last.markSeen())
        out() << "korva " << KORVA_VERSION << ": " << describeUpdate(last) << Qt::endl;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments == QStringList{QStringLiteral("--version")}) {
        // One build setting names the application in bex's trace banner and here.
        out() << BEX_APPLICATION_VERSION << " (sample korva " << KORVA_VERSION << ")" << Qt::endl;
        return 0;
    }

    QString component;
    for (qsizetype index = 0; index < arguments.size(); ++index) {
        if (arguments.at(index).startsWith(selfUpdateOption)) {
            component = arguments.takeAt(index).mid(selfUpdateOption.size());
            break;
        }
    }

    out() << "korva " << KORVA_VERSION << " running with arguments:";
    for (const QString &argument : arguments)
        out() << " [" << argument << "]";
    out() << Qt::endl;
    reportLastUpdate();

    if (component.isEmpty())
        return 0;
    if (!handOverToBex(component, arguments))
        return 1;
    // A real application closes its documents and windows now; bex waits for
    // that, however long it takes, before it replaces anything.
    out() << "korva " << KORVA_VERSION << " is closing its documents" << Qt::endl;
    QThread::sleep(3);
    return 0;
}
