#include "bex/client.h"

#include "spawndetached.h"
#include "systeminstall.h"
#include "updatelock.h"
#if BEX_CHECKS_SIGNATURES
#include "checkedcomponent.h"
#endif

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <sys/stat.h>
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

// `what` names the program in the sentence ("update helper", "update
// component"); `remedy` says what to do when it is missing.
QString checkProgram(const QString &what, const QString &path, const QString &remedy)
{
    if (path.isEmpty())
        return QStringLiteral("The %1's path is empty: give the path of the %1.").arg(what);
    const QFileInfo program(path);
    if (!program.exists())
        return QStringLiteral("The %1 %2 is missing: %3.").arg(what, path, remedy);
    if (!program.isFile() || !program.isExecutable())
        return QStringLiteral("The %1 %2 is not an executable file: make it one (chmod +x).").arg(what, path);
    return QString();
}

QString checkComponent(const QString &component)
{
    const QString problem =
        checkProgram(QStringLiteral("update component"), component, QStringLiteral("download the update again"));
    if (problem.isEmpty() && onNoExecFileSystem(component))
        return QStringLiteral("The update component %1 lies on a file system mounted noexec, where it cannot run: "
                              "save it on another file system.")
            .arg(component);
    return problem;
}

#if BEX_CHECKS_SIGNATURES
// bex runs only what the vendor signed: the same check, before the application exits.
QString checkSignature(const QString &component, const QString &installDirectory)
{
    const CheckedComponent checked(QFileInfo(component).absoluteFilePath(),
                                   UpdateKey{QByteArrayLiteral(BEX_UPDATE_KEY), QStringLiteral("korva")},
                                   QDir(installDirectory).absolutePath(), QString());
    if (checked.refusal().isEmpty())
        return QString();
    // A download cannot mend a version that may not be installed here.
    const QString remedy = checked.versionRefusal() == VersionRefusal::Older
            || checked.versionRefusal() == VersionRefusal::RolledBack
        ? QStringLiteral("Ship a newer version.")
        : QStringLiteral("Download the update again, signed by the vendor.");
    return QStringLiteral("The update component %1 would be refused: %2. %3").arg(component, checked.refusal(), remedy);
}
#endif

// bex lists the processes with ps, from the PATH it inherits.
QString checkProcessLister(const QProcessEnvironment &environment)
{
    const QStringList path = environment.value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (!path.isEmpty() && !QStandardPaths::findExecutable(QStringLiteral("ps"), path).isEmpty())
        return QString();
    return QStringLiteral("The update helper needs ps, which is not on this application's PATH: install procps, "
                          "or start the application with a PATH that holds ps.");
}

// Entries of the install directory looked at, at most: a big installation is
// not walked to its end before the application may exit.
constexpr int entriesLookedAt = 4000;

// Whether this user may rename over `entry`, a file or link in a folder this user
// can write into: only a sticky folder (as /tmp is) asks who owns what. The
// folder is the one its path leads to, through links, as for the rename itself.
bool canRenameOver(const QFileInfo &entry)
{
    struct stat file {};
    struct stat folder {};
    if (::stat(QFile::encodeName(entry.absolutePath()).constData(), &folder) != 0 || (folder.st_mode & S_ISVTX) == 0)
        return true;
    const uid_t user = ::geteuid();
    return user == 0 || folder.st_uid == user
        || (::lstat(QFile::encodeName(entry.filePath()).constData(), &file) == 0 && file.st_uid == user);
}

// The first entry of the install directory that the component could not
// replace as this user: a folder it cannot write into (its files are then
// out of reach too), or a file of somebody else's in a sticky folder. A file is
// replaced by a rename, which needs its folder, not the file: a read-only file
// is no obstacle. Links are replaced, never followed.
QString firstUnreplaceableEntry(const QString &installDirectory)
{
    QDirIterator entries(installDirectory, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
    for (int looked = 0; looked < entriesLookedAt && entries.hasNext(); ++looked) {
        const QFileInfo entry(entries.next());
        const bool folder = entry.isDir() && !entry.isSymLink();
        if (folder ? ::access(QFile::encodeName(entry.filePath()).constData(), W_OK | X_OK) != 0
                   : !canRenameOver(entry))
            return entry.filePath();
    }
    return QString();
}

// ", held by PID <n> (<name>) of user <user>", as the kernel's table of locks
// tells; empty when it cannot be told.
QString heldBy(const LockHolder &holder)
{
    if (holder.pid <= 0)
        return QString();
    QString text = QStringLiteral(", held by PID %1 (%2)").arg(holder.pid).arg(holder.program);
    if (!holder.user.isEmpty())
        text += QStringLiteral(" of user %1").arg(holder.user);
    return text;
}

// An update holds the lock from bex's start to the end of its component: another
// hand-over now would end at once with exit status 4, relaunching nothing. An
// update of the system install directory also holds the lock that every
// user's bex takes: another user's update there is told by its user.
QString checkUpdateInProgress(const QString &installDirectory, const QString &traceFolder)
{
    const QString lockPath = updateLockPath(installDirectory, false);
    if (lockPath.isEmpty() || !isUpdateLockHeld(lockPath)) {
        const QString systemLock = QLatin1String(systemUpdateLockPath);
        if (!updatesAsRoot(installDirectory) || !isUpdateLockHeld(systemLock))
            return QString();
        return QStringLiteral("An update of %1 is in progress%2: it updates korva for every user of this machine; "
                              "wait until it has ended, and update again if korva is still older.")
            .arg(installDirectory, heldBy(lockHolder(systemLock)));
    }
    const QString watch = BEX_HEALTH_SECONDS > 0 ? QStringLiteral("bex watches the new version it relaunched for up "
                                                                  "to %1 seconds; ")
                                                       .arg(BEX_HEALTH_SECONDS)
                                                 : QString();
    QString problem = QStringLiteral("An update of %1 is in progress%2: wait until it has ended (%3a program that an "
                                     "update component left running holds it for as long as that program runs).")
        .arg(installDirectory, heldBy(lockHolder(lockPath)), watch);
    // The status file says what that update waits for, when it waits.
    const LastUpdate last = LastUpdate::read(traceFolder);
    if (last.waitingForPid() <= 0 || last.target() != QDir(installDirectory).absolutePath())
        return problem;
    const QString user = last.waitingForUser();
    // Another user's update of the system install directory: it ends by itself.
    if (!user.isEmpty() && user != userName(::geteuid()) && last.waitingForCommand() == QLatin1String("bex"))
        return problem
            + QStringLiteral(" It waits for the update of korva that user %1 runs (PID %2, bex): it goes on by "
                             "itself once that one has ended.")
                  .arg(user)
                  .arg(last.waitingForPid());
    if (!user.isEmpty() && user != userName(::geteuid()))
        return problem
            + QStringLiteral(" It waits for PID %1 (%2) of user %3 to end: ask %3 to close it, or an administrator "
                             "to end it.")
                  .arg(last.waitingForPid())
                  .arg(last.waitingForCommand(), user);
    return problem
        + QStringLiteral(" It waits for PID %1 (%2) to end: close that program (another window, or another user's).")
              .arg(last.waitingForPid())
              .arg(last.waitingForCommand());
}

QString checkInstallDirectory(const QString &installDirectory)
{
    if (installDirectory.isEmpty())
        return QStringLiteral("The install directory's path is empty: give the application's install directory.");
    if (updatesAsRoot(installDirectory))
        return QString(); // root's, and bex-installer's to change
    if (!canWriteOrCreateFolder(installDirectory))
        return QStringLiteral("The install directory %1 is not writable by this user: update as the user that "
                              "owns the installation.")
            .arg(installDirectory);
    const QString entry = firstUnreplaceableEntry(installDirectory);
    if (!entry.isEmpty())
        return QStringLiteral("The install directory holds %1, which this user cannot replace: give it back to the "
                              "user that owns the installation.")
            .arg(entry);
    return QString();
}

// bex's output goes to a file of this user's (see openCaptureFile): what is
// there must be one, or one this user may replace.
QString checkCaptureFile(const QString &path)
{
    struct stat entry {};
    const QByteArray name = QFile::encodeName(path);
    if (::lstat(name.constData(), &entry) != 0 || (S_ISREG(entry.st_mode) && entry.st_uid == ::geteuid()))
        return QString();
    const QFileInfo file(path);
    if (writableFolder(file.absolutePath()) && canRenameOver(file))
        return QString(); // replaced by a fresh file at the start
    return QStringLiteral("The trace folder holds %1, which is not this user's file and cannot be replaced by "
                          "this user: choose a trace folder of this user's with setTraceFolder().")
        .arg(path);
}

QString checkArguments(const QStringList &arguments)
{
    for (int index = 0; index < arguments.size(); ++index) {
        const QString &argument = arguments.at(index);
        const int position = index + 1;
        if (argument.isEmpty())
            return QStringLiteral("Argument %1 is empty, and an empty argument cannot be passed on to the relaunched "
                                  "application: leave it out.")
                .arg(position);
        if (QString::fromUtf8(argument.toUtf8()) != argument)
            return QStringLiteral("Argument %1 is not valid Unicode text, which cannot be passed on to the relaunched "
                                  "application: leave it out.")
                .arg(position);
    }
    const QStringList carried = QProcess::splitCommand(joinCommand(arguments));
    for (int index = 0; index < arguments.size(); ++index) {
        if (carried.value(index) != arguments.at(index))
            return QStringLiteral("Argument %1 (%2) would not reach the relaunched application unchanged: leave it out.")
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
    if (!traceFolderPath.isEmpty())
        return traceFolderPath;
    return updatesAsRoot(installPath) ? userTraceFolder() : installPath + QStringLiteral("/logs");
}

QString HandOver::authorizationNotice() const
{
    if (!updatesAsRoot(installPath))
        return QString();
    return QStringLiteral("The install directory %1 belongs to root: the update is installed as root once an "
                          "administrator's password is given.")
        .arg(installPath);
}

bool HandOver::relaunchesOnFailure()
{
    return BEX_RELAUNCH_ON_FAILURE;
}

int HandOver::healthSeconds()
{
    return BEX_HEALTH_SECONDS;
}

QString HandOver::check() const
{
    QString problem = checkProgram(QStringLiteral("update helper"), helperPath,
                                   QStringLiteral("ship bex beside the application"));
    if (problem.isEmpty())
        problem = checkComponent(componentPath);
#if BEX_CHECKS_SIGNATURES
    if (problem.isEmpty())
        problem = checkSignature(componentPath, installPath);
#endif
    if (problem.isEmpty())
        problem = checkProcessLister(QProcessEnvironment::systemEnvironment());
    if (problem.isEmpty())
        problem = checkUpdateInProgress(installPath, traceFolder());
    if (problem.isEmpty())
        problem = checkInstallDirectory(installPath);
    if (problem.isEmpty() && !canWriteOrCreateFolder(traceFolder()))
        problem = QStringLiteral("The trace folder %1 cannot be created or written by this user: choose another "
                                 "with setTraceFolder().")
                      .arg(traceFolder());
    if (problem.isEmpty())
        problem = checkCaptureFile(traceFolder() + QStringLiteral("/bex.out"));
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
    const QStringList arguments{QStringLiteral(BEX_ACCESS_WORD), QStringLiteral("-c"),
                                QFileInfo(componentPath).absoluteFilePath(), QStringLiteral("-t"),
                                QDir(installPath).absolutePath(), QStringLiteral("-o"), logs};
    // bex's outputs must not be pipes or a terminal of the application's, which
    // go away with it; bex.out holds this hand-over's output only.
    QString failure;
    const qint64 started = spawnDetached(QFileInfo(helperPath).absoluteFilePath(), arguments,
                                         helperEnvironment(relaunchArguments).toStringList(),
                                         logs + QStringLiteral("/bex.out"), &failure);
    if (started < 0) {
        error = QStringLiteral("The update helper %1 could not be started: %2.").arg(helperPath, failure);
        return false;
    }
    if (pid)
        *pid = started;
    return true;
}

} // namespace bex
