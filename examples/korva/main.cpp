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

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTextStream>
#include <QThread>

#include <cerrno>
#include <csignal>

namespace {

const QString selfUpdateOption = QStringLiteral("--self-update=");

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Joins arguments into the one string bex reads from KORVA_CMDLINE and splits
// again: blanks separate words, double quotes group them, and three double
// quotes in a row stand for one.
QString joinCommand(const QStringList &arguments)
{
    static const QRegularExpression needsQuotes(QStringLiteral("[\\s\"]"));
    QStringList words;
    for (QString argument : arguments) {
        if (argument.contains(needsQuotes)) {
            argument.replace(QLatin1Char('"'), QStringLiteral("\"\"\""));
            argument = QLatin1Char('"') + argument + QLatin1Char('"');
        }
        words << argument;
    }
    return words.join(QLatin1Char(' '));
}

// Starts bex detached, so that it outlives korva, and leaves it to finish the
// update once korva has exited.
bool handOverToBex(const QString &component, const QStringList &arguments)
{
    const QString installDirectory = QCoreApplication::applicationDirPath();
    QProcess bex;
    bex.setProgram(installDirectory + QStringLiteral("/bex"));
    bex.setArguments({QStringLiteral(BEX_ACCESS_WORD),
                      QStringLiteral("-c"), QDir(component).absolutePath(),
                      QStringLiteral("-t"), installDirectory,
                      QStringLiteral("-o"), installDirectory + QStringLiteral("/logs")});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KORVA_CMDLINE"), joinCommand(arguments));
    bex.setProcessEnvironment(environment);

    qint64 pid = 0;
    if (!bex.startDetached(&pid)) {
        QTextStream(stderr) << "korva: cannot start bex: " << bex.errorString() << "\n";
        return false;
    }
    out() << "korva " << KORVA_VERSION << " handed over to bex (pid " << pid << ")"
          << Qt::endl;
    return true;
}

QString logDirectory()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/logs");
}

bool isRunning(qint64 pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

bool isFinal(const QJsonObject &status)
{
    const QString state = status.value(QStringLiteral("state")).toString();
    return state == QLatin1String("updated") || state == QLatin1String("failed");
}

bool bexStillRuns(const QJsonObject &status)
{
    return isRunning(status.value(QStringLiteral("pid")).toInteger());
}

// The status bex left about the last update. A korva that bex has just
// relaunched may read it before bex has written the outcome: while the state is
// "relaunching" and that bex still runs, the outcome is moments away.
QJsonObject lastUpdateStatus()
{
    const QString path = logDirectory() + QStringLiteral("/BEX.status.json");
    QDeadlineTimer patience(10000); // bex needs milliseconds; this only bounds a stuck bex
    for (;;) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QJsonObject status = QJsonDocument::fromJson(file.readAll()).object();
        const bool outcomeComing =
            status.value(QStringLiteral("state")).toString() == QLatin1String("relaunching")
            && bexStillRuns(status);
        if (!outcomeComing || patience.hasExpired())
            return status;
        QThread::msleep(50);
    }
}

QString describeUpdate(const QJsonObject &status)
{
    const auto field = [&](const char *name) { return status.value(QLatin1String(name)).toString(); };
    if (field("state") == QLatin1String("updated"))
        return QStringLiteral("last update: updated at %1").arg(field("finished"));
    if (field("state") == QLatin1String("failed")) {
        static const QHash<QString, QString> during{
            {QStringLiteral("listing"), QStringLiteral("waiting for korva to exit")},
            {QStringLiteral("directory"), QStringLiteral("entering the install directory")},
            {QStringLiteral("unpack"), QStringLiteral("unpacking")},
            {QStringLiteral("relaunch"), QStringLiteral("relaunching")}};
        return QStringLiteral("last update failed while %1: %2 (%3)")
            .arg(during.value(field("failedStep")), field("message"), field("detail"));
    }
    if (bexStillRuns(status)) // korva started by hand while bex works
        return QStringLiteral("an update is in progress (%1)").arg(field("state"));
    // Not final, and its bex is gone: power loss, or a kill.
    return QStringLiteral("last update was cut off while %1%2")
        .arg(field("state"), field("state") == QLatin1String("unpacking")
                                 ? QStringLiteral(": the installation may be half updated")
                                 : QString());
}

// Tells the user about each finished update once: the "finished" stamp of the
// last one told is kept beside the status file. A cut-off update is told at
// every start, until the next update replaces it.
void reportLastUpdate()
{
    const QJsonObject status = lastUpdateStatus();
    if (status.isEmpty())
        return;
    const QByteArray stamp = status.value(QStringLiteral("finished")).toString().toUtf8();
    QFile reported(logDirectory() + QStringLiteral("/korva.reported"));
    if (isFinal(status) && reported.open(QIODevice::ReadOnly) && reported.readAll() == stamp)
        return;
    reported.close();
    out() << "korva " << KORVA_VERSION << ": " << describeUpdate(status) << Qt::endl;
    if (isFinal(status) && reported.open(QIODevice::WriteOnly))
        reported.write(stamp);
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
