/*
 * Starts component engines as child processes and judges whether their exit status and words match
 * what happened on disk. A snapshot turns a folder tree into a map from relative path to a text
 * value, so comparing two installations is comparing two maps. A test takes snapshots first, runs
 * the engine with run() or runHeld(), then hands the status, standardError and the snapshots to
 * untruthOf(), which takes a fresh snapshot itself. The command prefix set by becomeOrdinaryUser()
 * is shared by both kinds of run.
 */
#include "componentrun.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

// A value reads like "hello mode 644 inode 1234", "/ mode 755" or "-> target mode 777". The Hidden
// and System filters bring in dot files and broken links, which the iterator would otherwise pass
// over.
QMap<QString, QByteArray> installationSnapshot(const QString &root, bool inodes)
{
    QMap<QString, QByteArray> entries;
    QDirIterator iterator(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                          QDirIterator::Subdirectories);
    while (iterator.hasNext()) {
        const QString entry = iterator.next();
        const QString relative = QDir(root).relativeFilePath(entry);
        // The path is relative to the root, so this drops such a folder with its contents, but
        // keeps an entry of the same name deeper in the tree.
        if (relative.startsWith(".update-staging.") || relative.startsWith(".update-unrestored."))
            continue;
        struct stat status;
        // lstat describes a link itself, so a link whose target is gone still gets an entry.
        if (::lstat(QFile::encodeName(entry).constData(), &status) != 0)
            continue;
        QByteArray value;
        if (S_ISLNK(status.st_mode)) {
            char target[4096];
            const ssize_t length = ::readlink(QFile::encodeName(entry).constData(), target, sizeof target);
            // readlink writes no ending NUL, so the length it returns must bound the text; on
            // failure the target is empty.
            value = "-> " + QByteArray(target, length > 0 ? int(length) : 0);
        } else if (S_ISDIR(status.st_mode)) {
            value = "/";
        } else {
            QFile file(entry);
            value = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
        }
        // The mask removes the file type and keeps the permissions with setuid, setgid and sticky:
        // 0100755 becomes "755".
        value += " mode " + QByteArray::number(status.st_mode & 07777, 8);
        // A folder that goes and comes back is another folder; a file put
        // back must be the very file.
        if (inodes && !S_ISDIR(status.st_mode))
            value += " inode " + QByteArray::number(qulonglong(status.st_ino));
        entries.insert(relative, value);
    }
    return entries;
}

QMap<QString, QByteArray> withoutPrevious(QMap<QString, QByteArray> entries)
{
    // The map is the function's own copy. erase() already returns the following entry, so the loop
    // header must not advance as well.
    for (auto entry = entries.begin(); entry != entries.end();)
        entry = entry.key().startsWith(".update-previous") ? entries.erase(entry) : std::next(entry);
    return entries;
}

QStringList engineLeftovers(const QString &root)
{
    return QDir(root).entryList({".update-staging.*", ".update-unrestored.*"},
                                QDir::AllEntries | QDir::Hidden | QDir::System);
}

// The two snapshots differ in kind: `before` must be taken with inodes and `after` without, since
// that is how the target is read for each comparison. `after` must also hold no previous version,
// as that is stripped from the target's side only.
QString untruthOf(int status, const QByteArray &said, const QString &target, const QMap<QString, QByteArray> &before,
                  const QMap<QString, QByteArray> &after)
{
    if (status == 0) {
        if (withoutPrevious(installationSnapshot(target, false)) != after)
            return "exit 0, but the new version is not whole";
        return engineLeftovers(target).isEmpty() ? QString() : "exit 0, but " + engineLeftovers(target).join(' ') + " left";
    }
    if (status == 1) {
        if (installationSnapshot(target, true) != before)
            return "exit 1, but the installation is not as it was";
        if (!engineLeftovers(target).isEmpty())
            return "exit 1, but " + engineLeftovers(target).join(' ') + " left";
        return said.endsWith("; nothing was changed\n") ? QString() : "exit 1 without \"nothing was changed\"";
    }
    // The runner's own -1 and -2 end here too, as "exit -1" and "exit -2".
    if (status != 3)
        return "exit " + QString::number(status);
    QSet<QString> named;
    // The text "not put back: " is 14 bytes long, so mid(14) is the bare entry name.
    for (const QByteArray &line : said.split('\n'))
        if (line.startsWith("not put back: "))
            named.insert(QString::fromUtf8(line.mid(14)));
    if (named.isEmpty())
        return "exit 3 naming nothing";
    const QMap<QString, QByteArray> now = installationSnapshot(target, true);
    QSet<QString> differing;
    // A snapshot value is never empty because it carries a mode, so the empty value of a missing
    // key makes a vanished entry count as differing.
    for (auto entry = before.cbegin(); entry != before.cend(); ++entry)
        if (now.value(entry.key()) != entry.value())
            differing.insert(entry.key());
    // The first pass sees only entries that existed before; this one adds those that have appeared
    // since.
    for (auto entry = now.cbegin(); entry != now.cend(); ++entry)
        if (!before.contains(entry.key()))
            differing.insert(entry.key());
    for (const QString &entry : differing) {
        bool told = false;
        // A folder that stays because an entry in it could not go back is told
        // by that entry.
        for (const QString &name : named)
            told = told || entry == name || entry.startsWith(name + '/') || name.startsWith(entry + '/');
        if (!told)
            return entry + " is not as it was and not named";
    }
    // The reverse check is stricter: a name must itself differ. Naming "lib" when only "lib/a"
    // changed fails here, as a folder's value holds just its mode.
    for (const QString &name : named)
        if (!differing.contains(name))
            return name + " is named but as it was";
    // A folder named as holding the old versions holds them.
    const int namedAt = said.indexOf("their old versions are in ");
    // The searched phrase is 26 bytes long. What follows, up to the end of the output, is taken as
    // the path, so nothing but white space may come after it.
    if (namedAt >= 0 && !QFileInfo(QFile::decodeName(said.mid(namedAt + 26).trimmed())).isDir())
        return "the folder named as holding the old versions is not there";
    return QString();
}

bool ComponentRunner::make(const QString &payload, const QString &component, const QStringList &options)
{
    QProcess maker;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The engine's test build is handed over under the variable that names the engine to use; only
    // the child's environment changes.
    environment.insert("BEX_COMPONENT_ENGINE", qEnvironmentVariable("BEX_COMPONENT_ENGINE_FAULTS"));
    maker.setProcessEnvironment(environment);
    maker.start(qEnvironmentVariable("BEX_MAKE_COMPONENT"), options + QStringList{payload, component});
    // The exit code means something only after a normal exit, hence the order of these tests.
    return maker.waitForFinished(60000) && maker.exitStatus() == QProcess::NormalExit && maker.exitCode() == 0;
}

int ComponentRunner::run(const QString &component, const QString &action, const QString &target, const QString &fault)
{
    QProcess process;
    process.setWorkingDirectory(target);
    process.setStandardInputFile(QProcess::nullDevice());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!callsFile.isEmpty())
        environment.insert("BEX_ENGINE_COUNT", callsFile);
    if (!fault.isEmpty())
        environment.insert("BEX_ENGINE_FAULT", fault);
    process.setProcessEnvironment(environment);
    // Without a prefix the component is the program itself; with one, setpriv is the program and
    // the component becomes its argument. Action "a" on "/t" gives "--a=/t".
    const QStringList command = prefix + QStringList{component, "--" + action + "=" + target};
    process.start(command.first(), command.mid(1));
    // standardError is filled only after this point, so after -1 it still holds an earlier run's
    // output.
    if (!process.waitForFinished(60000))
        return -1;
    standardError = process.readAllStandardError();
    if (process.exitStatus() != QProcess::NormalExit)
        return -2;
    return process.exitCode();
}

int ComponentRunner::runHeld(const QString &component, const QString &action, const QString &target, long call,
                             const std::function<void()> &atTheCall)
{
    QTemporaryDir markers; // open to the user the engine runs as, who writes the marker
    if (!markers.isValid() || !QFile::setPermissions(markers.path(), QFileDevice::Permissions(0x7777)))
        return -1;
    const QString held = markers.filePath("held");
    QProcess process;
    process.setWorkingDirectory(target);
    process.setStandardInputFile(QProcess::nullDevice());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // For call 7 the rule reads "hold:any:7:" followed by the marker's path. The marker's
    // appearance tells this process that the engine has reached the call.
    environment.insert("BEX_ENGINE_FAULT", QStringLiteral("hold:any:%1:%2").arg(call).arg(held));
    process.setProcessEnvironment(environment);
    const QStringList command = prefix + QStringList{component, "--" + action + "=" + target};
    process.start(command.first(), command.mid(1));
    QElapsedTimer clock;
    clock.start();
    // The 10 ms wait paces the polling and also notices an engine that ends before the call.
    while (!QFile::exists(held) && !process.waitForFinished(10) && clock.elapsed() < 60000) {
    }
    // The callback must come before the kill, while the engine is still held at the call. Waiting
    // after the kill makes the output complete before it is read.
    if (QFile::exists(held)) {
        atTheCall();
        process.kill();
        process.waitForFinished();
        standardError = process.readAllStandardError();
        return -2;
    }
    if (process.state() != QProcess::NotRunning)
        return -1;
    standardError = process.readAllStandardError();
    if (process.exitStatus() != QProcess::NormalExit)
        return -2;
    return process.exitCode();
}

bool ComponentRunner::becomeOrdinaryUser(const QString &folder)
{
    if (::geteuid() != 0)
        return true;
    // The prefix is set only once the folder has been handed over. becomeTheTestsUser() later
    // clears the prefix but leaves the ownership as it is.
    if (QProcess::execute("chown", {"-R", "65534:65534", folder}) != 0)
        return false;
    // The final "--" ends setpriv's own options, so that the component's "--action=target" reaches
    // the component.
    prefix = QStringList{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    return true;
}
