// bex-installer through the real system bus and the real polkitd, inside the
// harness (tests/system/harness): ordinary users ask it, honestly or not, to
// install into the root-owned install directory. Every request that must fail
// leaves the install directory byte for byte as it was, and the installer
// still serving the next request.
#include "buildsettings.h"
#include "updatelock.h"


#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QString installDirectory = QString::fromLatin1(systemInstallDirectory);

QString harnessBin(const QString &program = QString())
{
    return qEnvironmentVariable("BEX_HARNESS_BIN") + QLatin1Char('/') + program;
}

struct Run {
    bool finished = false;
    int exitCode = -1;
    QString output;
    QString errors;
};

// `program` with `arguments` as `user`, with the environment that a login
// gives and `extra` on top; killed after `limitMs` (a hang, not a timing).
Run runAs(const QString &user, const QString &program, const QStringList &arguments,
          const QStringList &extra = {}, const QByteArray &input = QByteArray(), int limitMs = 120000)
{
    QProcess process;
    process.start(QStringLiteral("setpriv"),
                  QStringList{"--reuid=" + user, "--regid=" + user, "--init-groups", "--reset-env", "env"} + extra
                      + QStringList{program} + arguments);
    process.write(input);
    process.closeWriteChannel();
    Run run;
    run.finished = process.waitForFinished(limitMs);
    if (!run.finished)
        process.kill();
    process.waitForFinished();
    run.exitCode = process.exitCode();
    run.output = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    run.errors = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    return run;
}

Run callInstaller(const QString &user, const QStringList &arguments, const QStringList &extra = {})
{
    return runAs(user, harnessBin("installercall"), arguments, extra);
}

// Every entry beneath `root`: its kind, mode, owner and content.
QMap<QString, QByteArray> snapshot(const QString &root)
{
    QMap<QString, QByteArray> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat status {};
        ::lstat(QFile::encodeName(path).constData(), &status);
        QByteArray entry = QByteArray::number(status.st_mode, 8) + ' ' + QByteArray::number(status.st_uid);
        QFile file(path);
        if (S_ISREG(status.st_mode) && file.open(QIODevice::ReadOnly))
            entry += ' ' + QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
        entries.insert(path.mid(root.size()), entry);
    }
    return entries;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

} // namespace

class InstallerEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void authorizedUserGetsTheUpdate();
    void callersThatMayNotAreRefused_data();
    void callersThatMayNotAreRefused();
    void unfitComponentsAreRefused_data();
    void unfitComponentsAreRefused();
    void signaturesAreCheckedAgainAsRoot_data();
    void signaturesAreCheckedAgainAsRoot();
    void untrustedInstallDirectoriesAreRefused_data();
    void untrustedInstallDirectoriesAreRefused();
    void stagingFolderMustBeRootsAlone_data();
    void stagingFolderMustBeRootsAlone();
    void changesThroughTheCallersDescriptorAreNotInstalled_data();
    void changesThroughTheCallersDescriptorAreNotInstalled();
    void secondUpdateDuringAnUpdateIsRefused();
    void signedFileThatCannotRunChangesNothing();
    void callerEnvironmentReachesNothing();
    void userCannotOwnTheInstallersName();
    void installerRunByAUserRefuses();
    void rollbackOnlyForItsCallerWithinTheWatch();
    void missingPolkitdMeansNo();
    void administratorsPasswordDecides_data();
    void administratorsPasswordDecides();
    void keptAuthorizationIsTheCallersAlone();
    void dismissedPromptIsToldApart();
    void unauthorizedCallerCostsRootNothing();
    void callerThatLeavesStopsTheCopy();
    void promptLeftOpenHoldsBackNobody_data();
    void promptLeftOpenHoldsBackNobody();
    void versionInstalledAlreadyAsksNobody();

    void usersKorvaIsUpdatedAndRelaunchedAsTheUser();
    void refusedAuthorizationBringsKorvaBack();
    void korvaThatCannotRunIsRolledBackThroughTheInstaller_data();
    void korvaThatCannotRunIsRolledBackThroughTheInstaller();
    void anotherUsersProgramStopsTheRollbackAndIsNamed();
    void secondUsersUpdateWaitsForTheFirstAndKeepsThePreviousVersion();

private:
    // A component of `version` for korva, signed as `comment` says (empty:
    // "name:korva version:<version>") with `key` (empty: the test key).
    // `paddingMiB` adds a file of that many MiB of random bytes.
    QString makeComponent(const QString &version, const QString &comment = QString(), const QString &key = QString(),
                          const QString &korva = QString(), int paddingMiB = 0);
    // bex, run by `user` as korva's client library would start it; `bex`:
    // the packaged one (empty) or another path.
    Run runBex(const QString &user, const QString &component, const QString &bex = QString());
    QStringList bexCommand(const QString &user, const QString &component, const QString &bex = QString());
    QString userFolder(const QString &user, const QString &name);
    void verifyUntouched(const QString &why);
    void verifyServing();

    QTemporaryDir work;
    QMap<QString, QByteArray> before;
};

void InstallerEndToEndTest::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("BEX_HARNESS_BIN"))
        QSKIP("runs inside tests/system/harness");
    QVERIFY(work.isValid());
    QVERIFY(QFile::setPermissions(work.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                   | QFileDevice::ReadOther | QFileDevice::ExeOther));
    QFile::remove(harnessBin("with-agent"));
    QVERIFY(QFile::copy(qEnvironmentVariable("BEX_SOURCE_DIR") + "/tests/system/with-agent", harnessBin("with-agent")));
    for (const char *program :
         {"BEX_INSTALLERCALL", "BEX_FAKE_KORVA", "BEX_BINARY", "BEX_SAMPLE_KORVA", "BEX_DISMISSING_AGENT"}) {
        const QString source = qEnvironmentVariable(program);
        const QString target = harnessBin(QFileInfo(source).fileName());
        QFile::remove(target);
        QVERIFY2(QFile::copy(source, target), program);
    }
}

// Types `password` into the agent's terminal once its prompt shows, as a
// person would, and again every few seconds until `answered` is in the
// output: the agent drops what is typed before it has turned echo off.
static void typePassword(QProcess &terminal, QByteArray &output, const QByteArray &password, const QByteArray &answered)
{
    while (!output.contains("Password:") && terminal.waitForReadyRead(60000))
        output += terminal.readAllStandardOutput();
    for (int tries = 0; tries < 20 && !output.contains(answered) && terminal.state() == QProcess::Running; ++tries) {
        terminal.write(password);
        QDeadlineTimer deadline(3000);
        while (!output.contains(answered) && terminal.waitForReadyRead(int(deadline.remainingTime())))
            output += terminal.readAllStandardOutput();
    }
}

// korva 1.0, installed as a package would install it: root's, in the install directory.
void InstallerEndToEndTest::init()
{
    QDir(installDirectory).removeRecursively();
    QVERIFY(QDir().mkpath(installDirectory));
    ::chmod(QFile::encodeName(installDirectory).constData(), 0755);
    ::chmod(QFile::encodeName(QFileInfo(installDirectory).path()).constData(), 0755);
    QVERIFY(QFile::copy(harnessBin("fakekorva"), installDirectory + "/korva"));
    writeFile(installDirectory + "/version", "1.0");
    writeFile(installDirectory + "/.bex-installed-version", "version:1.0 installed:2026-01-01T00:00:00.000Z\n");
    before = snapshot(installDirectory);
}

void InstallerEndToEndTest::cleanup()
{
    QCOMPARE(::chown(QFile::encodeName(QFileInfo(installDirectory).path()).constData(), 0, 0), 0);
}

QString InstallerEndToEndTest::makeComponent(const QString &version, const QString &comment, const QString &key,
                                             const QString &korva, int paddingMiB)
{
    static int made = 0;
    const QString folder = work.filePath(QStringLiteral("component-%1").arg(++made));
    QDir().mkpath(folder + "/payload");
    QFile::copy(korva.isEmpty() ? harnessBin("fakekorva") : korva, folder + "/payload/korva");
    QFile version_(folder + "/payload/version");
    version_.open(QIODevice::WriteOnly);
    version_.write(version.toUtf8());
    version_.close();
    if (paddingMiB > 0) {
        QFile padding(folder + "/payload/padding");
        padding.open(QIODevice::WriteOnly);
        QFile random("/dev/urandom");
        random.open(QIODevice::ReadOnly);
        for (int mib = 0; mib < paddingMiB; ++mib)
            padding.write(random.read(1 << 20));
    }
    const QString component = folder + "/component";
    if (QProcess::execute(qEnvironmentVariable("BEX_MAKE_COMPONENT"), {folder + "/payload", component}) != 0)
        return QString();
    const QString trustedComment = comment.isEmpty() ? "name:korva version:" + version : comment;
    if (QProcess::execute("minisign", {"-S", "-s", key.isEmpty() ? qEnvironmentVariable("BEX_TEST_SIGNING_KEY") : key,
                                       "-m", component, "-t", trustedComment}) != 0)
        return QString();
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    return component;
}

// After a refusal: the install directory as it was, and the installer still serving.
void InstallerEndToEndTest::verifyUntouched(const QString &why)
{
    QVERIFY2(snapshot(installDirectory) == before, qPrintable("the install directory changed: " + why));
    verifyServing();
}

// The installer still answers: a request that cannot pass its first check.
void InstallerEndToEndTest::verifyServing()
{
    const Run run = callInstaller("bexuser", {"update", "pipe", "/dev/null"});
    QVERIFY2(run.output.startsWith("error org.bex.korva.Installer.Error.Refused"), qPrintable(run.output + run.errors));
}

void InstallerEndToEndTest::authorizedUserGetsTheUpdate()
{
    const QString component = makeComponent("2.0");
    QVERIFY(!component.isEmpty());
    const Run run = callInstaller("bexuser", {"update", component, component + ".minisig"});
    QVERIFY2(run.finished, qPrintable(run.errors));
    QCOMPARE(run.output.section(' ', 0, 1), QStringLiteral("reply 0"));
    QCOMPARE(readAll(installDirectory + "/version"), QByteArray("2.0"));
    QVERIFY(readAll(installDirectory + "/.bex-installed-version").startsWith("version:2.0 installed:"));
    // Root's, as the package left it.
    QFileInfo installed(installDirectory + "/korva");
    QCOMPARE(installed.ownerId(), 0u);
    // Nothing of the copy is left: it had no name.
    QVERIFY(QDir(installDirectory + "/.bex-installer-staging").isEmpty());
}

void InstallerEndToEndTest::callersThatMayNotAreRefused_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QStringList>("how");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no rule and no agent") << "bexother" << QStringList() << "error org.bex.korva.Installer.Error.NoAgent";
    QTest::newRow("an administrator without an agent") << "bexadmin" << QStringList() << "error org.bex.korva.Installer.Error.NoAgent";
    QTest::newRow("a rule that says no") << "bexno" << QStringList() << "error org.bex.korva.Installer.Error.NotAuthorized";
    QTest::newRow("an extra argument") << "bexuser" << QStringList{"extra-argument"} << "error org.freedesktop.DBus.Error.UnknownMethod";
    QTest::newRow("a caller that leaves at once") << "bexslow" << QStringList{"exit-after-send"} << "";
}

void InstallerEndToEndTest::callersThatMayNotAreRefused()
{
    QFETCH(QString, user);
    QFETCH(QStringList, how);
    QFETCH(QString, expected);
    const QString component = makeComponent("2.0");
    const Run run = callInstaller(user, QStringList{"update", component, component + ".minisig"} + how);
    QVERIFY2(run.finished, qPrintable(run.errors));
    QVERIFY2(expected.isEmpty() || run.output.startsWith(expected), qPrintable(run.output + run.errors));
    // A caller that left is told nothing; its request must still come to nothing.
    if (expected.isEmpty())
        QTest::qWait(5000);
    verifyUntouched(run.output);
    verifyServing();
}

void InstallerEndToEndTest::unfitComponentsAreRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");
    QTest::newRow("pipe") << "pipe" << "is not a regular file";
    QTest::newRow("socket") << "socket" << "is not a regular file";
    QTest::newRow("/dev/zero") << "dev-zero" << "is not a regular file";
    QTest::newRow("FIFO") << "fifo" << "is not a regular file";
    QTest::newRow("folder") << "folder" << "is not a regular file";
    QTest::newRow("oversized") << "oversized" << "is larger than 4294967296 bytes";
}

void InstallerEndToEndTest::unfitComponentsAreRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, expected);
    const QString signed_ = makeComponent("2.0");
    QString component = kind;
    if (kind == "fifo") {
        component = work.filePath("fifo");
        QFile::remove(component);
        QCOMPARE(::mkfifo(QFile::encodeName(component).constData(), 0666), 0);
        ::chmod(QFile::encodeName(component).constData(), 0666);
    } else if (kind == "folder") {
        component = QFileInfo(signed_).path();
    } else if (kind == "oversized") {
        component = work.filePath("oversized");
        QFile file(component);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize((qint64(4) << 30) + 1)); // sparse: no room taken
        file.setPermissions(file.permissions() | QFileDevice::ReadOther);
    }
    const Run run = callInstaller("bexuser", {"update", component, signed_ + ".minisig"});
    QVERIFY2(run.output.startsWith("error org.bex.korva.Installer.Error.Refused"), qPrintable(run.output + run.errors));
    QVERIFY2(run.output.contains(expected), qPrintable(run.output));
    verifyUntouched(kind);
}

void InstallerEndToEndTest::signaturesAreCheckedAgainAsRoot_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("comment");
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("expected");
    QTest::newRow("unsigned") << "2.0" << "" << "garbage" << "is not a minisign signature";
    QTest::newRow("another key") << "2.0" << "" << "other-key" << "signed with another key";
    QTest::newRow("tampered") << "2.0" << "" << "tamper" << "the signature does not match the component";
    QTest::newRow("another product") << "2.0" << "name:other version:2.0" << "" << "signed for another name: other";
    QTest::newRow("older") << "0.9" << "" << "" << "version 0.9 is older than version 1.0";
    QTest::newRow("rolled back") << "1.5" << "" << "rolled-back" << "which could not run here and was rolled back";
}

void InstallerEndToEndTest::signaturesAreCheckedAgainAsRoot()
{
    QFETCH(QString, version);
    QFETCH(QString, comment);
    QFETCH(QString, damage);
    QFETCH(QString, expected);
    QString key;
    if (damage == "other-key") {
        key = work.filePath("other.key");
        QFile::remove(key);
        QCOMPARE(QProcess::execute("minisign", {"-G", "-W", "-p", work.filePath("other.pub"), "-s", key}), 0);
    }
    const QString component = makeComponent(version, comment, key);
    QVERIFY(!component.isEmpty());
    if (damage == "garbage")
        writeFile(component + ".minisig", "not a signature\n");
    if (damage == "tamper") {
        QFile file(component);
        QVERIFY(file.open(QIODevice::Append));
        file.write("x");
    }
    if (damage == "rolled-back") {
        writeFile(installDirectory + "/.bex-installed-version",
                  "version:1.0 installed:2026-01-01T00:00:00.000Z rolledBack:1.5 rolledBackOn:2026-02-01T00:00:00.000Z\n");
        before = snapshot(installDirectory);
    }
    const Run run = callInstaller("bexuser", {"update", component, component + ".minisig"});
    QVERIFY2(run.output.startsWith("error org.bex.korva.Installer.Error.Refused"), qPrintable(run.output + run.errors));
    QVERIFY2(run.output.contains(expected), qPrintable(run.output));
    verifyUntouched(run.output);
}

void InstallerEndToEndTest::untrustedInstallDirectoriesAreRefused_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("expected");
    QTest::newRow("owned by a user") << "owner" << installDirectory + " belongs to user 61001, not to root";
    QTest::newRow("writable by others") << "others" << installDirectory + " is writable by others than root";
    QTest::newRow("parent owned by a user") << "parent-owner" << QFileInfo(installDirectory).path() + " belongs to user 61001";
    QTest::newRow("parent writable by its group") << "parent-group" << QFileInfo(installDirectory).path() + " is writable by others";
    QTest::newRow("a link") << "link" << installDirectory + " is a symbolic link";
}

void InstallerEndToEndTest::untrustedInstallDirectoriesAreRefused()
{
    QFETCH(QString, change);
    QFETCH(QString, expected);
    const QString component = makeComponent("2.0");
    const QByteArray directory = QFile::encodeName(installDirectory);
    const QByteArray parent = QFile::encodeName(QFileInfo(installDirectory).path());
    if (change == "owner")
        QCOMPARE(::chown(directory.constData(), 61001, 61001), 0);
    if (change == "others")
        QCOMPARE(::chmod(directory.constData(), 0757), 0);
    if (change == "parent-owner")
        QCOMPARE(::chown(parent.constData(), 61001, 61001), 0);
    if (change == "parent-group")
        QCOMPARE(::chmod(parent.constData(), 0775), 0);
    if (change == "link") {
        // The real install lies elsewhere; the link a user could have aimed anywhere.
        QCOMPARE(::rename(directory.constData(), (directory + "-real").constData()), 0);
        QCOMPARE(::symlink((directory + "-real").constData(), directory.constData()), 0);
    }
    const QMap<QString, QByteArray> changed = snapshot(change == "link" ? installDirectory + "-real" : installDirectory);
    const Run run = callInstaller("bexuser", {"update", component, component + ".minisig"});
    QVERIFY2(run.output.startsWith("error org.bex.korva.Installer.Error.Refused"), qPrintable(run.output + run.errors));
    QVERIFY2(run.output.contains(expected), qPrintable(run.output));
    QVERIFY(snapshot(change == "link" ? installDirectory + "-real" : installDirectory) == changed);
    verifyServing();
    ::chmod(parent.constData(), 0755);
    if (change == "link") {
        QFile::remove(installDirectory);
        QDir(installDirectory + "-real").removeRecursively();
    }
}

void InstallerEndToEndTest::stagingFolderMustBeRootsAlone_data()
{
    QTest::addColumn<QString>("staging");
    QTest::newRow("a link to elsewhere") << "link";
    QTest::newRow("open to others") << "open";
    QTest::newRow("a user's") << "user";
}

void InstallerEndToEndTest::stagingFolderMustBeRootsAlone()
{
    QFETCH(QString, staging);
    const QString component = makeComponent("2.0");
    const QByteArray path = QFile::encodeName(installDirectory + "/.bex-installer-staging");
    if (staging == "link") {
        QVERIFY(QDir().mkpath(work.filePath("elsewhere")));
        QCOMPARE(::symlink(QFile::encodeName(work.filePath("elsewhere")).constData(), path.constData()), 0);
    } else {
        QCOMPARE(::mkdir(path.constData(), 0700), 0);
        if (staging == "open")
            QCOMPARE(::chmod(path.constData(), 0777), 0);
        else
            QCOMPARE(::chown(path.constData(), 61001, 61001), 0);
    }
    before = snapshot(installDirectory);
    const Run run = callInstaller("bexuser", {"update", component, component + ".minisig"});
    QVERIFY2(run.output.contains("the staging folder .bex-installer-staging is not a folder of root's alone"),
             qPrintable(run.output + run.errors));
    verifyUntouched(run.output);
    if (staging == "link")
        QVERIFY(QDir(work.filePath("elsewhere")).isEmpty());
}

void InstallerEndToEndTest::changesThroughTheCallersDescriptorAreNotInstalled_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("rewritten from the start") << "rewrite-during-check";
    QTest::newRow("truncated from the start") << "truncate-during-check";
    QTest::newRow("rewritten while polkit decides") << "rewrite-while-polkit-decides";
    QTest::newRow("truncated while polkit decides") << "truncate-while-polkit-decides";
    QTest::newRow("rewritten after the copy") << "rewrite-after-copy";
    QTest::newRow("truncated after the copy") << "truncate-after-copy";
    QTest::newRow("changed, and signed again once read") << "signed-after-first-read";
}

// bexslow's yes takes three seconds, in a "sleep 3" that polkit starts once
// the installer asks, before anything is copied: the caller changes its file
// from the moment it sends, or from the moment that sleep runs (both surely
// before the copy: refused), or once the installer records the version as
// pending, surely after the copy and its check (exactly the signed bytes are
// installed). The last row hands over a changed byte and writes the signed
// byte back right after the installer's first read: only a check of the
// copy, not of the caller's file, refuses it. Whatever the caller does,
// either nothing is installed or exactly what was signed.
void InstallerEndToEndTest::changesThroughTheCallersDescriptorAreNotInstalled()
{
    QFETCH(QString, how);
    // Large enough that the run outlasts the caller's look at the record.
    const QString component = makeComponent("2.0", QString(), QString(), QString(), 32);
    const QByteArray signedBytes = readAll(component);
    QCOMPARE(::chown(QFile::encodeName(component).constData(), 61002, 61002), 0);
    const Run run = callInstaller("bexslow", {"update", component, component + ".minisig", how});
    if (how == "signed-after-first-read") {
        QCOMPARE(readAll(component), signedBytes); // signed again
        QVERIFY2(run.output.startsWith("error org.bex.korva.Installer.Error.Refused the signature does not match"),
                 qPrintable(run.output + run.errors));
        return verifyUntouched(run.output);
    }
    QVERIFY(readAll(component) != signedBytes); // it was changed
    if (how.contains("polkit-decides")) {
        QVERIFY2(run.output.startsWith("error org.bex.korva.Installer.Error.Refused the signature does not match"),
                 qPrintable(run.output + run.errors));
        verifyUntouched(run.output);
    } else if (how.endsWith("after-copy")) {
        QVERIFY2(run.output.startsWith("reply 0"), qPrintable(run.output + run.errors));
        QCOMPARE(readAll(installDirectory + "/version"), QByteArray("2.0"));
        QCOMPARE(readAll(installDirectory + "/korva"), readAll(harnessBin("fakekorva")));
    } else if (run.output.startsWith("reply 0")) {
        // The copy was made before the first change: what was signed is installed.
        QCOMPARE(readAll(installDirectory + "/korva"), readAll(harnessBin("fakekorva")));
    } else {
        QVERIFY2(run.output.startsWith("error org.bex.korva.Installer.Error.Refused the signature does not match"),
                 qPrintable(run.output + run.errors));
        verifyUntouched(run.output);
    }
}

// Signed, checked and authorized, but no program: it cannot start, and the
// version record is left as it was, not pending.
void InstallerEndToEndTest::signedFileThatCannotRunChangesNothing()
{
    const QString file = work.filePath("zeros");
    writeFile(file, QByteArray(1 << 20, '\0'));
    QCOMPARE(QProcess::execute("minisign", {"-S", "-s", qEnvironmentVariable("BEX_TEST_SIGNING_KEY"), "-m", file,
                                            "-t", "name:korva version:2.0"}),
             0);
    QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::ReadOther));
    QVERIFY(QFile::setPermissions(file + ".minisig", QFile::ReadOwner | QFile::ReadOther));
    const Run run = callInstaller("bexuser", {"update", file, file + ".minisig"});
    QVERIFY2(run.output.startsWith("reply 127 the component could not start"), qPrintable(run.output + run.errors));
    verifyUntouched(run.output);
}

void InstallerEndToEndTest::secondUpdateDuringAnUpdateIsRefused()
{
    const QString component = makeComponent("2.0");
    const Run run = callInstaller("bexslow", {"update", component, component + ".minisig", "twice"});
    const QStringList replies = run.output.split('\n');
    QCOMPARE(replies.size(), 2);
    QVERIFY2(replies.at(0).startsWith("error org.bex.korva.Installer.Error.Busy"), qPrintable(run.output));
    QVERIFY2(replies.at(1).startsWith("reply 0"), qPrintable(run.output));
}

// The installer is started by the bus, never by the caller: nothing of the
// caller's environment reaches it, and a user cannot change what the bus
// starts it with.
void InstallerEndToEndTest::callerEnvironmentReachesNothing()
{
    const Run activation = callInstaller("bexuser", {"activation-environment", "/tmp/evil.so"});
    QVERIFY2(activation.output.startsWith("error org.freedesktop.DBus.Error.AccessDenied"), qPrintable(activation.output));
    const QString component = makeComponent("2.0");
    const Run run = callInstaller("bexuser", {"update", component, component + ".minisig"},
                                  {"LD_PRELOAD=/tmp/evil.so", "GCONV_PATH=/tmp/evil", "PATH=/tmp/evil"});
    QVERIFY2(run.output.startsWith("reply 0"), qPrintable(run.output + run.errors));
    const Run pid = runAs("root", "dbus-send", {"--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                                "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                                "string:org.bex.korva.Installer"});
    const QString installerPid = pid.output.section("uint32 ", 1).trimmed();
    QVERIFY2(!installerPid.isEmpty(), qPrintable(pid.output + pid.errors));
    const QByteArray environment = readAll("/proc/" + installerPid + "/environ");
    for (const char *variable : {"LD_PRELOAD=", "GCONV_PATH=", "PATH=/tmp/evil"})
        QVERIFY2(!environment.contains(variable), environment.constData());
}

void InstallerEndToEndTest::userCannotOwnTheInstallersName()
{
    const Run run = callInstaller("bexuser", {"own-name"});
    QVERIFY2(run.output.startsWith("error org.freedesktop.DBus.Error.AccessDenied"), qPrintable(run.output + run.errors));
}

void InstallerEndToEndTest::installerRunByAUserRefuses()
{
    const Run run = runAs("bexuser", harnessBin("bex-installer"), {});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.errors.contains("bex-installer runs as root, started by the system bus"), qPrintable(run.errors));
    verifyServing();
}

void InstallerEndToEndTest::rollbackOnlyForItsCallerWithinTheWatch()
{
    if (BEX_HEALTH_SECONDS == 0)
        QSKIP("a build without a watch rolls nothing back");
    const Run stranger = callInstaller("bexother", {"rollback"});
    QVERIFY2(stranger.output.startsWith("error org.bex.korva.Installer.Error.NothingToRollBack"), qPrintable(stranger.output));
    const QString component = makeComponent("2.0");
    // Another connection of the same user is another caller.
    Run run = callInstaller("bexuser", {"update", component, component + ".minisig"});
    QVERIFY2(run.output.startsWith("reply 0"), qPrintable(run.output));
    run = callInstaller("bexuser", {"rollback"});
    QVERIFY2(run.output.startsWith("error org.bex.korva.Installer.Error.NothingToRollBack"), qPrintable(run.output));
    QCOMPARE(readAll(installDirectory + "/version"), QByteArray("2.0"));

    // The caller itself, within the watch: the version before comes back.
    init();
    const QString newer = makeComponent("2.0");
    run = callInstaller("bexuser", {"update-then-rollback", newer, newer + ".minisig"});
    QVERIFY2(run.output.startsWith("reply 0"), qPrintable(run.output));
    QVERIFY2(run.output.section('\n', 1).startsWith("reply 0"), qPrintable(run.output));
    QCOMPARE(readAll(installDirectory + "/version"), QByteArray("1.0"));
    QVERIFY(readAll(installDirectory + "/.bex-installed-version").contains("rolledBack:2.0"));

    // The caller itself, after the watch (5 s here) and the time korva has to start (30 s).
    init();
    const QString late = makeComponent("3.0");
    run = callInstaller("bexuser", {"update-then-rollback", late, late + ".minisig",
                                    QString::number(BEX_HEALTH_SECONDS + 31)});
    QVERIFY2(run.output.startsWith("reply 0"), qPrintable(run.output));
    QVERIFY2(run.output.section('\n', 1).startsWith("error org.bex.korva.Installer.Error.NothingToRollBack"),
             qPrintable(run.output));
    QCOMPARE(readAll(installDirectory + "/version"), QByteArray("3.0"));
}

// The bus cannot start polkitd: every request is a no.
void InstallerEndToEndTest::missingPolkitdMeansNo()
{
    const QString service = "/usr/share/dbus-1/system-services/org.freedesktop.PolicyKit1.service";
    const QByteArray saved = readAll(service);
    const Run pid = runAs("root", "dbus-send", {"--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                                "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                                "string:org.freedesktop.PolicyKit1"});
    QVERIFY(QFile::remove(service));
    runAs("root", "dbus-send", {"--system", "--type=method_call", "--dest=org.freedesktop.DBus", "/",
                                "org.freedesktop.DBus.ReloadConfig"});
    const QString polkitPid = pid.output.section("uint32 ", 1).trimmed();
    if (!polkitPid.isEmpty())
        ::kill(polkitPid.toInt(), SIGTERM);
    QTest::qWait(500);
    const QString component = makeComponent("2.0");
    const Run run = callInstaller("bexuser", {"update", component, component + ".minisig"});
    writeFile(service, saved);
    runAs("root", "dbus-send", {"--system", "--type=method_call", "--dest=org.freedesktop.DBus", "/",
                                "org.freedesktop.DBus.ReloadConfig"});
    QVERIFY2(run.output.startsWith("error org.bex.korva.Installer.Error.NotAuthorized"), qPrintable(run.output));
    verifyUntouched(run.output);
}

void InstallerEndToEndTest::administratorsPasswordDecides_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QString>("expected");
    QTest::newRow("the right password") << QByteArray("right-password\n") << "reply 0";
    QTest::newRow("a wrong password") << QByteArray("wrong-password\n") << "error org.bex.korva.Installer.Error.NotAuthorized";
}

// bexother has no rule: polkit asks for an administrator's password through
// the text agent registered for the caller, in the caller's terminal.
void InstallerEndToEndTest::administratorsPasswordDecides()
{
    QFETCH(QByteArray, password);
    QFETCH(QString, expected);
    const QString component = makeComponent("2.0");
    const QString call = QStringList{harnessBin("with-agent"), harnessBin("installercall"), "update", component,
                                     component + ".minisig"}
                             .join(' ');
    // The password is typed once the prompt shows, as a person would: the
    // agent drops what came before.
    QProcess terminal;
    terminal.start("setpriv", {"--reuid=bexother", "--regid=bexother", "--init-groups", "--reset-env", "script",
                               "-qec", call, "/dev/null"});
    QByteArray output;
    typePassword(terminal, output, password, expected.left(5).toUtf8());
    QVERIFY2(output.contains("Authentication is required to install korva 2.0"), output.constData());
    const bool finished = terminal.waitForFinished(120000);
    output += terminal.readAllStandardOutput();
    QVERIFY2(finished, output.constData());
    QVERIFY2(output.contains(expected.toUtf8()), output.constData());
    if (expected == "reply 0") {
        QCOMPARE(readAll(installDirectory + "/version"), QByteArray("2.0"));
    } else {
        verifyUntouched(QString::fromUtf8(output));
    }
}

// The password, typed once, is kept for the process that asked (no session
// here), so its second update needs none; another user, at the same time,
// gets nothing of it.
void InstallerEndToEndTest::keptAuthorizationIsTheCallersAlone()
{
    const QString first = makeComponent("2.0");
    const QString second = makeComponent("3.0");
    const QString third = makeComponent("4.0");
    const QString go = work.filePath("second-update");
    QFile::remove(go);
    const QString calls = QStringList{harnessBin("with-agent"), harnessBin("installercall"), "updates", first,
                                      first + ".minisig", second, second + ".minisig", go}
                              .join(' ');
    QProcess terminal;
    terminal.start("setpriv", {"--reuid=bexother", "--regid=bexother", "--init-groups", "--reset-env", "script",
                               "-qec", calls, "/dev/null"});
    QByteArray output;
    typePassword(terminal, output, "right-password\n", "reply ");
    // While bexother's authorization is kept, between its two updates:
    const Run stranger = callInstaller("bexadmin", {"update", third, third + ".minisig"});
    writeFile(go, "");
    QVERIFY(terminal.waitForFinished(120000));
    output += terminal.readAllStandardOutput();
    QCOMPARE(output.count("Password:"), 1);
    QCOMPARE(output.count("reply 0"), 2);
    QCOMPARE(readAll(installDirectory + "/version"), QByteArray("3.0"));
    QVERIFY2(stranger.output.startsWith("error org.bex.korva.Installer.Error.NoAgent"), qPrintable(stranger.output));
}

// bexother's agent dismisses the prompt, as a person who closes the password
// dialog does: polkit says so, and the installer answers Dismissed, not a
// plain no.
void InstallerEndToEndTest::dismissedPromptIsToldApart()
{
    const QString component = makeComponent("2.0");
    const QString ready = work.filePath("agent-ready");
    QFile::remove(ready);
    const QString script = QStringLiteral("%1 $$ %2 & while [ ! -e %2 ]; do sleep 0.05; done; exec %3 update %4 %4.minisig")
                               .arg(harnessBin("dismissingagent"), ready, harnessBin("installercall"), component);
    ::chmod(QFile::encodeName(work.path()).constData(), 0777);
    const Run run = runAs("bexother", "sh", {"-c", script});
    ::chmod(QFile::encodeName(work.path()).constData(), 0755);
    QProcess::execute("pkill", {"-f", harnessBin("dismissingagent")});
    QVERIFY2(run.output.startsWith("error org.bex.korva.Installer.Error.Dismissed the password prompt was dismissed"),
             qPrintable(run.output + run.errors));
    verifyUntouched(run.output);
}

namespace {

QString installerPid()
{
    const Run pid = runAs("root", "dbus-send", {"--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                                "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                                "string:org.bex.korva.Installer"});
    return pid.output.section("uint32 ", 1).trimmed();
}

// The bytes the installer has read and written through any call, from /proc.
QPair<qint64, qint64> installerIo()
{
    const QByteArray io = readAll("/proc/" + installerPid() + "/io");
    const auto field = [&io](const QByteArray &name) {
        const int at = io.indexOf(name + ": ");
        return at < 0 ? qint64(-1) : io.mid(at + name.size() + 2, io.indexOf('\n', at) - at - name.size() - 2).toLongLong();
    };
    return {field("rchar"), field("wchar")};
}

// A caller of `user`'s through the text agent, in a terminal of its own, its
// prompt shown and left open until the caller types or goes.
struct OpenPrompt {
    QProcess terminal;
    QByteArray output;

    bool open(const QString &user, const QStringList &call)
    {
        terminal.start("setpriv", {"--reuid=" + user, "--regid=" + user, "--init-groups", "--reset-env", "script",
                                   "-qec", call.join(' '), "/dev/null"});
        while (!output.contains("Password:") && terminal.waitForReadyRead(60000))
            output += terminal.readAllStandardOutput();
        return output.contains("Password:");
    }
};

} // namespace

// bexother's agent asks for a password that nobody types: nothing of the
// component is read, copied or written as root meanwhile, and it is a 4 GiB
// file (sparse: it costs the caller nothing) with a real signature.
void InstallerEndToEndTest::unauthorizedCallerCostsRootNothing()
{
    const QString signed_ = makeComponent("2.0");
    const QString large = work.filePath("large");
    {
        QFile file(large);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(qint64(4) << 30));
    }
    QVERIFY(QFile::setPermissions(large, QFile::ReadOwner | QFile::ReadOther));
    verifyServing();
    const QPair<qint64, qint64> ioBefore = installerIo();
    QVERIFY(ioBefore.first >= 0);
    QElapsedTimer timer;
    timer.start();
    const Run refused = callInstaller("bexother", {"update", large, signed_ + ".minisig"});
    const qint64 refusedMs = timer.elapsed();
    QVERIFY2(refused.output.startsWith("error org.bex.korva.Installer.Error.NoAgent"), qPrintable(refused.output));
    const QPair<qint64, qint64> ioAfter = installerIo();
    qInfo("An unauthorized request of a 4 GiB component: answered in %lld ms; the installer read %lld bytes and "
          "wrote %lld bytes through any call (bus messages included)",
          refusedMs, ioAfter.first - ioBefore.first, ioAfter.second - ioBefore.second);
    QVERIFY(ioAfter.first - ioBefore.first < (1 << 20));
    QVERIFY(ioAfter.second - ioBefore.second < (1 << 20));
    verifyUntouched(refused.output);
}

// bexuser is authorized at once, and leaves as soon as the installer begins
// to copy its component of 2 GiB: the copy stops, nothing is installed, and
// the installer writes far less than the component.
void InstallerEndToEndTest::callerThatLeavesStopsTheCopy()
{
    const QString signed_ = makeComponent("2.0");
    const QString large = work.filePath("large-leaving");
    {
        QFile file(large);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(qint64(2) << 30));
    }
    QCOMPARE(::chown(QFile::encodeName(large).constData(), 61001, 61001), 0);
    verifyServing();
    const QPair<qint64, qint64> ioBefore = installerIo();
    const Run run = callInstaller("bexuser", {"update", large, signed_ + ".minisig", "exit-on-first-read"});
    QVERIFY2(run.finished && run.output.isEmpty(), qPrintable(run.output + run.errors));
    // The installer is done with the request once its writes stand still.
    QPair<qint64, qint64> ioAfter = installerIo();
    for (int still = 0, tries = 0; still < 3 && tries < 300; ++tries) {
        QTest::qWait(200);
        const QPair<qint64, qint64> now = installerIo();
        still = now == ioAfter ? still + 1 : 0;
        ioAfter = now;
    }
    qInfo("A caller that left once its copy began: the installer read %lld bytes and wrote %lld of the 2 GiB",
          ioAfter.first - ioBefore.first, ioAfter.second - ioBefore.second);
    QVERIFY(ioAfter.second - ioBefore.second < (qint64(1) << 30));
    verifyUntouched(run.output);
}

void InstallerEndToEndTest::promptLeftOpenHoldsBackNobody_data()
{
    QTest::addColumn<QString>("othersVersion");
    QTest::addColumn<QString>("answerAfterPassword");
    QTest::newRow("the same version") << "2.0" << "error org.bex.korva.Installer.Error.AlreadyInstalled korva 2.0 is installed already";
    QTest::newRow("a newer version") << "3.0" << "error org.bex.korva.Installer.Error.Refused version 2.0 is older than version 3.0";
}

// bexother's prompt stays open while bexuser updates: bexuser waits for no
// one, bexother may not open a second request meanwhile, and once bexother's
// password is typed its update is checked against what bexuser installed:
// the version kept for a rollback (1.0) is not pushed out by a second update.
void InstallerEndToEndTest::promptLeftOpenHoldsBackNobody()
{
    QFETCH(QString, othersVersion);
    QFETCH(QString, answerAfterPassword);
    const QString waiting = makeComponent("2.0");
    const QString other = makeComponent(othersVersion);
    OpenPrompt prompt;
    QVERIFY2(prompt.open("bexother", {harnessBin("with-agent"), harnessBin("installercall"), "update", waiting,
                                      waiting + ".minisig"}),
             prompt.output.constData());
    const Run second = callInstaller("bexother", {"update", waiting, waiting + ".minisig"});
    QVERIFY2(second.output.startsWith("error org.bex.korva.Installer.Error.Busy"), qPrintable(second.output));
    QElapsedTimer timer;
    timer.start();
    const Run first = callInstaller("bexuser", {"update", other, other + ".minisig"});
    qInfo("bexuser's update took %lld ms while bexother's prompt stayed open", timer.elapsed());
    QVERIFY2(first.output.startsWith("reply 0"), qPrintable(first.output + first.errors));
    QCOMPARE(prompt.terminal.state(), QProcess::Running); // the prompt is still open
    QCOMPARE(readAll(installDirectory + "/version"), othersVersion.toUtf8());
    typePassword(prompt.terminal, prompt.output, "right-password\n", "error ");
    QVERIFY(prompt.terminal.waitForFinished(120000));
    prompt.output += prompt.terminal.readAllStandardOutput();
    QVERIFY2(prompt.output.contains(answerAfterPassword.toUtf8()), prompt.output.constData());
    QCOMPARE(readAll(installDirectory + "/version"), othersVersion.toUtf8());
    // What the first update kept is the version before it: its rollback brings 1.0 back.
    const Run rollback = runAs("root", other, {"--rollback=" + installDirectory});
    QVERIFY2(rollback.exitCode == 0, qPrintable(rollback.errors));
    QCOMPARE(readAll(installDirectory + "/version"), QByteArray("1.0"));
}

// Another user installed this version: the next user's request for it ends at
// once, with no password asked and nothing run.
void InstallerEndToEndTest::versionInstalledAlreadyAsksNobody()
{
    const QString component = makeComponent("2.0");
    const Run first = callInstaller("bexuser", {"update", component, component + ".minisig"});
    QVERIFY2(first.output.startsWith("reply 0"), qPrintable(first.output));
    before = snapshot(installDirectory);
    const Run again = callInstaller("bexother", {"update", component, component + ".minisig"});
    QVERIFY2(again.output.startsWith("error org.bex.korva.Installer.Error.AlreadyInstalled"), qPrintable(again.output));
    verifyUntouched(again.output);
}

QString InstallerEndToEndTest::userFolder(const QString &user, const QString &name)
{
    const QString folder = work.filePath(user + "-" + name);
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    QProcess::execute("chown", {user + ":" + user, folder});
    return folder;
}

Run InstallerEndToEndTest::runBex(const QString &user, const QString &component, const QString &bex)
{
    const QStringList command = bexCommand(user, component, bex);
    return runAs(user, command.at(2), command.mid(3), command.mid(0, 2));
}

// The environment's two words, then bex and its arguments.
QStringList InstallerEndToEndTest::bexCommand(const QString &user, const QString &component, const QString &bex)
{
    return {"KORVA_CMDLINE=--from-test", "BEX_TEST_RECORD=" + userFolder(user, "record"),
            bex.isEmpty() ? harnessBin("bex") : bex, qEnvironmentVariable("BEX_ACCESS_WORD"), "-c", component, "-t",
            installDirectory, "-o", userFolder(user, "logs")};
}

namespace {

QJsonObject statusIn(const QString &folder)
{
    return QJsonDocument::fromJson(readAll(folder + "/BEX.status.json")).object();
}

// The relaunched korva runs on after bex has exited.
bool waitForFile(const QString &path)
{
    for (int tries = 0; tries < 600 && !QFileInfo::exists(path); ++tries)
        QTest::qWait(100);
    return QFileInfo::exists(path);
}

} // namespace

// korva 1.0 in the root-owned install directory, run by an ordinary user:
// bex waits as that user, bex-installer unpacks 2.0 as root, and bex
// relaunches korva as that user.
void InstallerEndToEndTest::usersKorvaIsUpdatedAndRelaunchedAsTheUser()
{
    const QString component = makeComponent("2.0");
    const Run run = runBex("bexuser", component);
    QVERIFY2(run.finished, qPrintable(run.errors));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(readAll(installDirectory + "/version"), QByteArray("2.0"));
    QCOMPARE(QFileInfo(installDirectory + "/korva").ownerId(), 0u);
    const QString relaunched = work.filePath("bexuser-record/korva-pid");
    QVERIFY(waitForFile(relaunched));
    QCOMPARE(QFileInfo(relaunched).ownerId(), 61001u);
    const QJsonObject status = statusIn(work.filePath("bexuser-logs"));
    QCOMPARE(status.value("state").toString(), QStringLiteral("updated"));
    QCOMPARE(status.value("unpackedAsRoot").toBool(), true);
    QVERIFY(readAll(work.filePath("bexuser-logs/BEX.trace")).contains("to unpack as root once authorized"));
}

// bexother has no rule and no agent: polkit says no, nothing changes, and
// the installed korva comes back.
void InstallerEndToEndTest::refusedAuthorizationBringsKorvaBack()
{
    if (!BEX_RELAUNCH_ON_FAILURE)
        QSKIP("a build without BEX_RELAUNCH_ON_FAILURE brings nothing back");
    const QString component = makeComponent("2.0");
    const Run run = runBex("bexother", component);
    QVERIFY2(run.finished, qPrintable(run.errors));
    QVERIFY(run.exitCode != 0);
    verifyUntouched("a refused authorization");
    QVERIFY(waitForFile(work.filePath("bexother-record/korva-pid")));
    const QJsonObject status = statusIn(work.filePath("bexother-logs"));
    QCOMPARE(status.value("failedStep").toString(), QStringLiteral("authorization"));
    QCOMPARE(status.value("refusal").toString(), QStringLiteral("noAgent"));
    QVERIFY2(status.value("detail").toString().contains("no administrator authorized the update: no password prompt"),
             qPrintable(status.value("detail").toString()));
}

void InstallerEndToEndTest::korvaThatCannotRunIsRolledBackThroughTheInstaller_data()
{
    QTest::addColumn<bool>("besideKorva");
    QTest::newRow("bex as packaged") << false;
    QTest::newRow("bex beside korva, root's") << true;
}

// The new korva cannot run: bex asks the installer, on the same connection,
// to roll back what it installed. bex may run from the install directory
// itself, where the README puts it: the rollback goes ahead all the same.
void InstallerEndToEndTest::korvaThatCannotRunIsRolledBackThroughTheInstaller()
{
    QFETCH(bool, besideKorva);
    if (BEX_HEALTH_SECONDS == 0)
        QSKIP("a build without a watch rolls nothing back");
    QString bex;
    if (besideKorva) {
        bex = installDirectory + "/bex";
        QVERIFY(QFile::copy(harnessBin("bex"), bex));
    }
    const QString component = makeComponent("2.0", QString(), QString(), qEnvironmentVariable("BEX_BROKEN_KORVA"));
    const Run run = runBex("bexuser", component, bex);
    QVERIFY2(run.finished, qPrintable(run.errors));
    QCOMPARE(run.exitCode, 6);
    QCOMPARE(readAll(installDirectory + "/version"), QByteArray("1.0"));
    QVERIFY(readAll(installDirectory + "/.bex-installed-version").contains("rolledBack:2.0"));
    QCOMPARE(statusIn(work.filePath("bexuser-logs")).value("state").toString(), QStringLiteral("rolledBack"));
}

// bexslow's update of the root-owned korva holds the lock that every user's
// bex takes: bexuser's korva is told by whom before it hands over, and
// bexuser's bex, started meanwhile, waits for it. bexslow installs 2.0; then
// bexuser's bex finds 2.0 installed, relaunches korva at once as updated and
// installs nothing, so the previous version kept for a rollback is still 1.0.
void InstallerEndToEndTest::secondUsersUpdateWaitsForTheFirstAndKeepsThePreviousVersion()
{
    const QString component = makeComponent("2.0");
    QVERIFY(QFile::copy(harnessBin("bex"), installDirectory + "/bex"));
    QVERIFY(QFile::copy(harnessBin("korva"), installDirectory + "/korva-sample"));
    QProcess first;
    first.start("setpriv", QStringList{"--reuid=bexslow", "--regid=bexslow", "--init-groups", "--reset-env", "env"}
                               + bexCommand("bexslow", component));
    QVERIFY(first.waitForStarted());
    const qint64 firstPid = first.processId();
    for (int tries = 0; tries < 600 && !isUpdateLockHeld(QLatin1String(systemUpdateLockPath)); ++tries)
        QTest::qWait(10);
    QVERIFY(isUpdateLockHeld(QLatin1String(systemUpdateLockPath)));

    const Run refused = runAs("bexuser", installDirectory + "/korva-sample", {"--self-update=" + component});
    QVERIFY2(refused.errors.contains("korva: cannot update: An update of " + installDirectory
                                     + " is in progress, held by PID " + QString::number(firstPid)
                                     + " (bex) of user bexslow: it updates korva for every user"),
             qPrintable(refused.errors));

    const Run second = runBex("bexuser", component);
    QVERIFY2(first.waitForFinished(120000), first.readAllStandardError().constData());
    QCOMPARE(first.exitCode(), 0);
    QVERIFY2(second.finished && second.exitCode == 0, qPrintable(second.errors));
    const QJsonObject status = statusIn(work.filePath("bexuser-logs"));
    QCOMPARE(status.value("state").toString(), QStringLiteral("updated"));
    QCOMPARE(status.value("installedAlready").toBool(), true);
    const QByteArray trace = readAll(work.filePath("bexuser-logs/BEX.trace"));
    QVERIFY2(trace.contains("Waiting for the update of [" + QFile::encodeName(installDirectory) + "] that PID ["
                            + QByteArray::number(firstPid) + "] ([bex]) of user [bexslow] holds"),
             trace.constData());
    QVERIFY2(trace.contains("[korva 2.0] is installed already: nothing to unpack"), trace.constData());
    QVERIFY(waitForFile(work.filePath("bexuser-record/korva-pid")));
    QCOMPARE(readAll(installDirectory + "/version"), QByteArray("2.0"));
    const Run rollback = runAs("root", component, {"--rollback=" + installDirectory});
    QVERIFY2(rollback.exitCode == 0, qPrintable(rollback.errors));
    QCOMPARE(readAll(installDirectory + "/version"), QByteArray("1.0"));
}

// A program of another user's runs from the installation when the rollback
// comes: the rollback waits for it, and says whose it is.
void InstallerEndToEndTest::anotherUsersProgramStopsTheRollbackAndIsNamed()
{
    if (BEX_HEALTH_SECONDS == 0)
        QSKIP("a build without a watch rolls nothing back");
    const QString component = makeComponent("2.0");
    QProcess caller;
    caller.start("setpriv", {"--reuid=bexuser", "--regid=bexuser", "--init-groups", "--reset-env",
                             harnessBin("installercall"), "update-then-rollback", component, component + ".minisig", "3"});
    for (int tries = 0; tries < 600 && readAll(installDirectory + "/version") != "2.0"; ++tries)
        QTest::qWait(50);
    QCOMPARE(readAll(installDirectory + "/version"), QByteArray("2.0"));
    QVERIFY(QFile::copy(QStandardPaths::findExecutable("sleep"), installDirectory + "/napper"));
    QVERIFY(QFile::setPermissions(installDirectory + "/napper", QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther
                                                                     | QFile::ExeOther));
    QProcess napper;
    napper.start("setpriv", {"--reuid=bexother", "--regid=bexother", "--init-groups", "--reset-env",
                             installDirectory + "/napper", "60"});
    QVERIFY(napper.waitForStarted());
    QVERIFY(caller.waitForFinished(120000));
    napper.kill();
    napper.waitForFinished();
    const QString output = QString::fromLocal8Bit(caller.readAllStandardOutput());
    QVERIFY2(output.section('\n', 1).startsWith("reply 1 a program of the installation is running (process "),
             qPrintable(output));
    QVERIFY2(output.contains(installDirectory + "/napper, run by bexother): close it first"), qPrintable(output));
    QCOMPARE(readAll(installDirectory + "/version"), QByteArray("2.0"));
}

QTEST_GUILESS_MAIN(InstallerEndToEndTest)
#include "tst_installer_e2e.moc"
