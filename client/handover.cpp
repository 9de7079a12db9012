#include "bex/client.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <sys/statvfs.h>
#include <unistd.h>

namespace bex {

namespace {

// Joins arguments into the one string bex reads from KORVA_CMDLINE and splits
// again with QProcess::splitCommand: blanks separate words, double quotes group
// them, and three double quotes in a row stand for one.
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

bool writableFolder(const QString &path)
{
    return QFileInfo(path).isDir() && ::access(QFile::encodeName(path).constData(), W_OK | X_OK) == 0;
}

// A folder that exists must be writable; a missing one must be creatable, so its
// nearest existing parent must be writable.
bool canWriteOrCreateFolder(const QString &path)
{
    QString existing = QDir::cleanPath(QDir(path).absolutePath());
    while (!QFileInfo::exists(existing) && existing != QLatin1String("/"))
        existing = QFileInfo(existing).absolutePath();
    return writableFolder(existing);
}

bool onNoExecFileSystem(const QString &path)
{
    struct statvfs fileSystem {};
    return ::statvfs(QFile::encodeName(path).constData(), &fileSystem) == 0
        && (fileSystem.f_flag & ST_NOEXEC) != 0;
}

// `what` names the program in the sentence: "update helper", "update component".
QString checkProgram(const QString &what, const QString &path)
{
    const QFileInfo program(path);
    if (!program.exists())
        return QStringLiteral("The %1 %2 is missing.").arg(what, path);
    if (!program.isFile() || !program.isExecutable())
        return QStringLiteral("The %1 %2 is not an executable file.").arg(what, path);
    return QString();
}

QString checkComponent(const QString &component)
{
    const QString problem = checkProgram(QStringLiteral("update component"), component);
    if (problem.isEmpty() && onNoExecFileSystem(component))
        return QStringLiteral("The update component %1 lies on a file system mounted noexec, where it cannot run.")
            .arg(component);
    return problem;
}

QString checkArguments(const QStringList &arguments)
{
    for (int index = 0; index < arguments.size(); ++index) {
        const QString &argument = arguments.at(index);
        const int position = index + 1;
        if (argument.isEmpty())
            return QStringLiteral("Argument %1 is empty, which KORVA_CMDLINE cannot carry.").arg(position);
        if (QString::fromUtf8(argument.toUtf8()) != argument)
            return QStringLiteral("Argument %1 is not valid Unicode text, which KORVA_CMDLINE cannot carry.")
                .arg(position);
    }
    const QStringList carried = QProcess::splitCommand(joinCommand(arguments));
    for (int index = 0; index < arguments.size(); ++index) {
        if (carried.value(index) != arguments.at(index))
            return QStringLiteral("Argument %1 (%2) would not come back the same through KORVA_CMDLINE.")
                .arg(index + 1)
                .arg(arguments.at(index));
    }
    return QString();
}

// bex reads the first variable whose name begins with KORVA_CMDLINE: the
// application's own environment may hold one from its last relaunch.
QProcessEnvironment helperEnvironment(const QStringList &arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QStringList names = environment.keys();
    for (const QString &name : names) {
        if (name.startsWith(QLatin1String("KORVA_CMDLINE")))
            environment.remove(name);
    }
    environment.insert(QStringLiteral("KORVA_CMDLINE"), joinCommand(arguments));
    return environment;
}

} // namespace

HandOver::HandOver(const QString &component)
    : componentPath(component)
    , helperPath(QCoreApplication::applicationDirPath() + QStringLiteral("/bex"))
    , installPath(QCoreApplication::applicationDirPath())
    , relaunchArguments(QCoreApplication::arguments().mid(1))
{
}

void HandOver::setHelper(const QString &helper)
{
    helperPath = helper;
}

void HandOver::setInstallDirectory(const QString &installDirectory)
{
    installPath = installDirectory;
}

void HandOver::setTraceFolder(const QString &traceFolder)
{
    traceFolderPath = traceFolder;
}

void HandOver::setArguments(const QStringList &arguments)
{
    relaunchArguments = arguments;
}

QString HandOver::traceFolder() const
{
    return traceFolderPath.isEmpty() ? installPath + QStringLiteral("/logs") : traceFolderPath;
}

QString HandOver::check() const
{
    QString problem = checkProgram(QStringLiteral("update helper"), helperPath);
    if (problem.isEmpty())
        problem = checkComponent(componentPath);
    if (problem.isEmpty() && !canWriteOrCreateFolder(installPath))
        problem = QStringLiteral("The install directory %1 is not writable by this user.").arg(installPath);
    if (problem.isEmpty() && !canWriteOrCreateFolder(traceFolder()))
        problem = QStringLiteral("The trace folder %1 cannot be created or written by this user.").arg(traceFolder());
    if (problem.isEmpty())
        problem = checkArguments(relaunchArguments);
    return problem;
}

bool HandOver::start(qint64 *pid)
{
    error = check();
    if (!error.isEmpty())
        return false;
    const QString logs = QDir(traceFolder()).absolutePath();
    if (!QDir().mkpath(logs)) {
        error = QStringLiteral("The trace folder %1 cannot be created.").arg(logs);
        return false;
    }
    QProcess helper;
    helper.setProgram(helperPath);
    helper.setArguments({QStringLiteral(BEX_ACCESS_WORD), QStringLiteral("-c"), QFileInfo(componentPath).absoluteFilePath(),
                         QStringLiteral("-t"), QDir(installPath).absolutePath(), QStringLiteral("-o"), logs});
    helper.setProcessEnvironment(helperEnvironment(relaunchArguments));
    // startDetached gives bex a session of its own; its outputs must not be
    // pipes or a terminal of the application's, which go away with it.
    helper.setStandardInputFile(QProcess::nullDevice());
    helper.setStandardOutputFile(logs + QStringLiteral("/bex.out"), QIODevice::Append);
    helper.setStandardErrorFile(logs + QStringLiteral("/bex.out"), QIODevice::Append);
    if (!helper.startDetached(pid)) {
        error = QStringLiteral("The update helper %1 could not be started: %2").arg(helperPath, helper.errorString());
        return false;
    }
    return true;
}

} // namespace bex
