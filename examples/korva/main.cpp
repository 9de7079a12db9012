// korva, a sample application that updates itself through bex, written the way an
// integrator would: bex ships beside the program, and korva hands over to it.
//
//   korva [arguments...]                               prints its version and arguments
//   korva --self-update=<component> [arguments...]     hands over to bex and exits;
//                                                      bex relaunches it with the arguments

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTextStream>
#include <QThread>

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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);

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
