// A bex built with an update key, through the real binary and real minisign
// keys and signatures: only a component that the vendor signed for korva, not
// older than the version installed, runs, and the bytes checked are the bytes
// that run.

#include "sandbox.h"
#include "signature.h"
#include "updatelock.h"

#include <bex/client.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <csignal>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

class SignatureEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void signedComponentUpdates();
    void refusedComponentNeverRuns_data();
    void refusedComponentNeverRuns();
    void unrunnableComponentFailsTheUnpack_data();
    void unrunnableComponentFailsTheUnpack();
    void olderVersionIsRefusedTheSameAllowed();
    void versionRecordStaysOneLine();
    void versionCountsWhileItsComponentOutlivesBex();
    void freshInstallByTheComponentHasAFloor();
    void copyNeverFillsTheInstallFileSystem_data();
    void copyNeverFillsTheInstallFileSystem();
    void fileChangedAfterTheCheckNeverRuns_data();
    void fileChangedAfterTheCheckNeverRuns();
    void stopCutsALongCheckShort();
    void handOverChecksTheSignatureFirst();
    void makeComponentSignsOnlyVersionsBexAccepts_data();
    void makeComponentSignsOnlyVersionsBexAccepts();
};

namespace {

QString signingKey()
{
    return qEnvironmentVariable("BEX_TEST_SIGNING_KEY");
}

// Signs `file` as minisign -S does; false when minisign fails.
bool sign(const QString &file, const QString &trustedComment, const QString &secretKey = signingKey(),
          const QStringList &options = {})
{
    QFile::remove(file + ".minisig");
    QProcess minisign;
    minisign.start("minisign", QStringList{"-S", "-s", secretKey, "-m", file, "-t", trustedComment} + options);
    return minisign.waitForFinished(60000) && minisign.exitStatus() == QProcess::NormalExit
        && minisign.exitCode() == 0;
}

// A component made by make-component, which reads itself through /proc/self/exe: the fake
// korva, and a file that tells which version was installed.
void makeComponent(const Sandbox &sandbox, const QString &version)
{
    QDir(sandbox.path()).mkpath("payload");
    QFile::remove(sandbox.path("payload/korva"));
    QVERIFY(QFile::copy(fakeKorvaBinary(), sandbox.path("payload/korva")));
    sandbox.writeFile("payload/version", version.toUtf8());
    const QString maker = qEnvironmentVariable("BEX_MAKE_COMPONENT");
    QCOMPARE(QProcess::execute(maker, {"--sign", signingKey(), "--version", version, sandbox.path("payload"),
                                       sandbox.path("component")}),
             0);
}

void verifyUpdated(Sandbox &sandbox, const QString &log, const QString &version)
{
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target"), log), log);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QFile installed(sandbox.path("target/version"));
    QVERIFY(installed.open(QIODevice::ReadOnly));
    QCOMPARE(installed.readAll(), version.toUtf8());
}

} // namespace

void SignatureEndToEndTest::signedComponentUpdates()
{
    Sandbox sandbox;
    sandbox.installFakePs(1);
    makeComponent(sandbox, "2.0");
    verifyUpdated(sandbox, "log", "2.0");
    QVERIFY(sandbox.waitForRecord("korva-pid"));
    QCOMPARE(sandbox.traceMessages(), successTrace(8, 1, sandbox.path("component"), sandbox.path("target"), QString()));
    QCOMPARE(sandbox.status().value("state").toString(), QStringLiteral("updated"));
    QFile record(sandbox.path("target/.bex-installed-version"));
    QVERIFY(record.open(QIODevice::ReadOnly));
    QVERIFY2(record.readAll().startsWith("version:2.0 installed:"), "no record of the installed version");
}

void SignatureEndToEndTest::refusedComponentNeverRuns_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("reason"); // the start of it; "<component>" stands for the path

    QTest::newRow("no signature file") << "none" << "no signature file: <component>.minisig";
    QTest::newRow("signed with another key") << "another key" << "signed with another key (key ID ";
    QTest::newRow("component changed after signing") << "changed" << "the signature does not match the component";
    QTest::newRow("trusted comment changed") << "comment" << "the trusted comment was changed";
    QTest::newRow("signed for another name") << "name" << "signed for another name: kovra, not korva";
    QTest::newRow("no version") << "no version" << "the trusted comment has no version";
    QTest::newRow("legacy signature") << "legacy" << "the signature is not minisign's prehashed kind";
    QTest::newRow("not a signature") << "garbage" << "the signature file <component>.minisig is not a minisign";
}

void SignatureEndToEndTest::refusedComponentNeverRuns()
{
    QFETCH(QString, damage);
    QFETCH(QString, reason);
    Sandbox sandbox;
    sandbox.installFakePs(0);
    sandbox.installComponent();
    const QString component = sandbox.path("component");
    reason.replace("<component>", component);
    QString comment = "name:korva version:2.0";
    if (damage == "name")
        comment = "name:kovra version:2.0";
    if (damage == "no version")
        comment = "name:korva release:2.0";
    if (damage == "another key") {
        QCOMPARE(QProcess::execute("minisign", {"-G", "-W", "-p", sandbox.path("other.pub"), "-s",
                                                sandbox.path("other.key")}),
                 0);
        QVERIFY(sign(component, comment, sandbox.path("other.key")));
    } else if (damage != "none") {
        QVERIFY(sign(component, comment, signingKey(), damage == "legacy" ? QStringList{"-l"} : QStringList{}));
    }
    if (damage == "changed") {
        QFile file(component);
        QVERIFY(file.open(QIODevice::Append));
        file.write("# one more line\n");
    }
    if (damage == "comment" || damage == "garbage") {
        QFile signature(component + ".minisig");
        QVERIFY(signature.open(QIODevice::ReadOnly));
        QByteArray text = signature.readAll();
        signature.close();
        text = damage == "comment" ? text.replace("version:2.0", "version:9.0") : QByteArray("not a signature\n");
        sandbox.writeFile("component.minisig", text);
    }

    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 3);
    const QStringList trace = sandbox.traceMessages();
    const QString refusal = trace.value(trace.size() - 2);
    QVERIFY2(refusal.startsWith("Unable to verify setupComponent [" + reason) && refusal.endsWith(']'),
             qPrintable(trace.join('\n')));
    QCOMPARE(trace.mid(trace.size() - 3), (QStringList{refusal, refusal, "Exiting KORVA Update Helper"}));
    const QJsonObject status = sandbox.status();
    QCOMPARE(status.value("state").toString(), QStringLiteral("failed"));
    QCOMPARE(status.value("failedStep").toString(), QStringLiteral("signature"));
    QCOMPARE(status.value("exitStatus").toInt(), 3);
    QCOMPARE("Unable to verify setupComponent [" + status.value("detail").toString() + "]", refusal);
    QVERIFY(!status.contains("refusal")); // a refusal of its signature, not of its version
    QCOMPARE(bex::LastUpdate::read(sandbox.path("log")).failure(), bex::LastUpdate::Failure::SignatureRefused);
    QVERIFY2(!sandbox.hasRecord("component-args"), "the refused component ran");
    QVERIFY(!sandbox.hasRecord("korva-pid"));
}

// What could not run at all fails as in a build without a key, with a genuine
// signature beside it, and is never read: a device or a FIFO would be read for ever.
void SignatureEndToEndTest::unrunnableComponentFailsTheUnpack_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("detail"); // "<component>" stands for the path
    QTest::newRow("missing") << "missing" << "component not found: <component>";
    QTest::newRow("a folder") << "folder" << "component not executable: <component>";
    QTest::newRow("not executable") << "plain" << "component not executable: <component>";
    QTest::newRow("a link to a device") << "device" << "component not executable: <component>";
    QTest::newRow("a FIFO") << "fifo" << "component not executable: <component>";
}

void SignatureEndToEndTest::unrunnableComponentFailsTheUnpack()
{
    QFETCH(QString, kind);
    QFETCH(QString, detail);
    Sandbox sandbox;
    sandbox.hangLimitMs = 60000;
    sandbox.installFakePs(0);
    sandbox.installComponent();
    const QString component = sandbox.path("component");
    QVERIFY(sign(component, "name:korva version:2.0"));
    if (kind != "plain")
        QVERIFY(QFile::remove(component));
    if (kind == "plain")
        QVERIFY(QFile::setPermissions(component, QFile::ReadOwner | QFile::WriteOwner));
    if (kind == "folder")
        QVERIFY(QDir().mkpath(component));
    if (kind == "device")
        QVERIFY(QFile::link("/dev/zero", component));
    if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(component).constData(), 0755), 0);

    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 3);
    const QJsonObject status = sandbox.status();
    QCOMPARE(status.value("failedStep").toString(), QStringLiteral("unpack"));
    QCOMPARE(status.value("message").toString(), QStringLiteral("Unable to extract setupComponent"));
    QCOMPARE(status.value("detail").toString(), detail.replace("<component>", component));
}

void SignatureEndToEndTest::olderVersionIsRefusedTheSameAllowed()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    makeComponent(sandbox, "1.10");
    verifyUpdated(sandbox, "log-first", "1.10");

    makeComponent(sandbox, "1.9"); // older: 10 > 9
    const BexRun older = sandbox.run(sandbox.arguments(sandbox.path("target"), "log-older"), "older");
    QCOMPARE(older.exitCode, 3);
    const QString detail = sandbox.status("log-older/BEX.status.json").value("detail").toString();
    QVERIFY2(detail.startsWith("version 1.9 is older than version 1.10, installed on 20"), qPrintable(detail));
    QCOMPARE(sandbox.status("log-older/BEX.status.json").value("refusal").toString(), "olderVersion");
    QCOMPARE(bex::LastUpdate::read(sandbox.path("log-older")).failure(), bex::LastUpdate::Failure::OlderVersion);

    makeComponent(sandbox, "1.10.0"); // the same version again
    verifyUpdated(sandbox, "log-same", "1.10.0");
    makeComponent(sandbox, "2.0");
    verifyUpdated(sandbox, "log-newer", "2.0");
}

// The record is read and written again at each step of an update (a version
// pending, one rolled back): it stays one line, its words as they were.
void SignatureEndToEndTest::versionRecordStaysOneLine()
{
    Sandbox sandbox;
    QVERIFY(QDir().mkpath(sandbox.path("target")));
    sandbox.writeFile("target/.bex-installed-version", "version:1.0 installed:2026-12-01T10:00:00.000Z\n");
    InstalledVersion record = readInstalledVersion(sandbox.path("target"));
    QCOMPARE(record.installed, QStringLiteral("2026-12-01T10:00:00.000Z"));
    record.pending = QStringLiteral("2.0");
    record.pendingSince = QStringLiteral("2026-12-02T10:00:00.000Z");
    QCOMPARE(installedVersionRecord(record), QByteArray("version:1.0 installed:2026-12-01T10:00:00.000Z pending:2.0 "
                                                        "since:2026-12-02T10:00:00.000Z\n"));
    sandbox.writeFile("target/.bex-installed-version", installedVersionRecord(record));
    record = readInstalledVersion(sandbox.path("target"));
    record.pending.clear();
    record.rolledBack = QStringLiteral("2.0");
    record.rolledBackOn = QStringLiteral("2026-12-03T10:00:00.000Z");
    QCOMPARE(installedVersionRecord(record), QByteArray("version:1.0 installed:2026-12-01T10:00:00.000Z rolledBack:2.0 "
                                                        "rolledBackOn:2026-12-03T10:00:00.000Z\n"));
}

// bex is killed while a signed 3.0 installs; the component goes on and installs
// it. An older version must not come in afterwards.
void SignatureEndToEndTest::versionCountsWhileItsComponentOutlivesBex()
{
    Sandbox sandbox;
    sandbox.hangLimitMs = 60000;
    sandbox.installFakePs(0);
    makeComponent(sandbox, "2.0");
    verifyUpdated(sandbox, "log-first", "2.0");

    // It writes what the made component of 3.0 below brings there, byte for
    // byte: a file that another program changed otherwise counts as the
    // user's, which a made component never replaces.
    sandbox.installComponent(R"(#!/bin/sh
echo started > "$BEX_TEST_RECORD/component-started"
while [ ! -e "$BEX_TEST_RECORD/go" ]; do sleep 0.05; done
printf 3.0 > version
)");
    QVERIFY(sign(sandbox.path("component"), "name:korva version:3.0"));
    const QString target = sandbox.path("target");
    QProcess killed;
    sandbox.start(killed, sandbox.arguments(target, "log-killed"), "killed");
    QVERIFY(sandbox.waitForRecord("component-started"));
    killed.kill();
    QVERIFY(killed.waitForFinished());
    sandbox.writeFile("record/go", "");
    QTRY_VERIFY_WITH_TIMEOUT(!isUpdateLockHeld(updateLockPath(target)), 30000);
    QFile installed(sandbox.path("target/version"));
    QVERIFY(installed.open(QIODevice::ReadOnly));
    QCOMPARE(installed.readAll(), QByteArray("3.0"));

    makeComponent(sandbox, "2.5");
    const BexRun older = sandbox.run(sandbox.arguments(target, "log-older"), "older");
    QCOMPARE(older.exitCode, 3);
    const QString detail = sandbox.status("log-older/BEX.status.json").value("detail").toString();
    QVERIFY2(detail.startsWith("version 2.5 is older than version 3.0, whose install began on 20"), qPrintable(detail));
    makeComponent(sandbox, "3.0"); // the same version again, to finish what was begun
    verifyUpdated(sandbox, "log-again", "3.0");
}

// A vendor's installer runs the signed component itself, without bex: the
// version it installed is the floor from then on.
void SignatureEndToEndTest::freshInstallByTheComponentHasAFloor()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    makeComponent(sandbox, "1.0");
    const QString target = sandbox.path("target");
    QVERIFY(QDir().mkpath(target));
    QProcess install;
    install.setWorkingDirectory(target);
    install.start(sandbox.path("component"), {"--unpack=" + target});
    QVERIFY(install.waitForFinished(60000));
    QCOMPARE(install.exitCode(), 0);
    QFile record(target + "/.bex-installed-version");
    QVERIFY(record.open(QIODevice::ReadOnly));
    QVERIFY2(record.readAll().startsWith("version:1.0 installed:20"), "no record of the fresh install");

    makeComponent(sandbox, "0.9");
    const BexRun older = sandbox.run(sandbox.arguments(target, "log-older"), "older");
    QCOMPARE(older.exitCode, 3);
    const QString detail = sandbox.status("log-older/BEX.status.json").value("detail").toString();
    QVERIFY2(detail.startsWith("version 0.9 is older than version 1.0, installed on 20"), qPrintable(detail));
}

// Another user's component is copied before it is checked and run: not before
// its signature file and key are, and never into less room than it needs.
void SignatureEndToEndTest::copyNeverFillsTheInstallFileSystem_data()
{
    QTest::addColumn<bool>("isSigned");
    QTest::addColumn<QString>("reason");
    QTest::newRow("without a signature file") << false << "no signature file: <component>.minisig";
    QTest::newRow("signed, larger than the room left")
        << true << "the component (1048576 bytes) must be copied where nobody else can change it, and <target> has only ";
}

void SignatureEndToEndTest::copyNeverFillsTheInstallFileSystem()
{
    QFETCH(bool, isSigned);
    QFETCH(QString, reason);
    if (::geteuid() != 0)
        QSKIP("only root can mount a small file system and give a file to another user here");
    Sandbox sandbox;
    sandbox.installFakePs(0);
    const QString component = sandbox.path("component");
    const QString target = sandbox.path("target");
    sandbox.writeFile("component", "#!/bin/sh\nexit 0\n" + QByteArray(1024 * 1024 - 17, '#'));
    QCOMPARE(::chmod(QFile::encodeName(component).constData(), 0755), 0);
    if (isSigned)
        QVERIFY(sign(component, "name:korva version:2.0"));
    QCOMPARE(::chown(QFile::encodeName(component).constData(), 65534, 65534), 0);
    QVERIFY(QDir().mkpath(target));
    if (::mount("tmpfs", QFile::encodeName(target).constData(), "tmpfs", 0, "size=256k") != 0)
        QSKIP("no small file system can be mounted here");
    const auto unmount = qScopeGuard([&] { ::umount(QFile::encodeName(target).constData()); });

    const BexRun run = sandbox.run(sandbox.arguments(target));
    QCOMPARE(run.exitCode, 3);
    const QString detail = sandbox.status().value("detail").toString();
    reason.replace("<component>", component).replace("<target>", target);
    QVERIFY2(detail.startsWith(reason), qPrintable(detail));
}

void SignatureEndToEndTest::fileChangedAfterTheCheckNeverRuns_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("permissions");
    QTest::addColumn<bool>("anotherOwner");
    QTest::newRow("another file renamed over it") << "rename" << 0755 << false;
    // A file others may write: bex runs a private copy.
    QTest::newRow("its content rewritten by anybody") << "in place" << 0777 << (::geteuid() == 0);
    // Its owner may rewrite it whatever its mode: bex runs a private copy.
    QTest::newRow("its content rewritten by its owner, another user") << "in place" << 0755 << true;
}

void SignatureEndToEndTest::fileChangedAfterTheCheckNeverRuns()
{
    QFETCH(QString, mode);
    QFETCH(int, permissions);
    QFETCH(bool, anotherOwner);
    // The test plays the other user from inside bex (the preloaded swap), which
    // only root may do to another user's file.
    if (anotherOwner && ::geteuid() != 0)
        QSKIP("only root can rewrite another user's component from inside bex");
    Sandbox sandbox;
    sandbox.installFakePs(0);
    makeComponent(sandbox, "2.0");
    const QByteArray component = QFile::encodeName(sandbox.path("component"));
    QCOMPARE(::chmod(component.constData(), mode_t(permissions)), 0);
    if (anotherOwner)
        QCOMPARE(::chown(component.constData(), 65534, 65534), 0);
    sandbox.environment.insert("LD_PRELOAD", qEnvironmentVariable("BEX_SWAP_BEFORE_EXEC"));
    sandbox.environment.insert("BEX_TEST_SWAP", sandbox.path("component"));
    sandbox.environment.insert("BEX_TEST_SWAP_MODE", mode);
    sandbox.environment.insert("BEX_TEST_SWAP_CONTENT",
                               "#!/bin/sh\necho swapped > \"$BEX_TEST_RECORD/swapped-ran\"\n");

    verifyUpdated(sandbox, "log", "2.0");
    QVERIFY2(!sandbox.hasRecord("swapped-ran"), "the file changed after the check ran");
    QFile swapped(sandbox.path("component"));
    QVERIFY(swapped.open(QIODevice::ReadOnly));
    QVERIFY2(swapped.readAll().contains("swapped-ran"), "the test did not change the file");
}

// A component of 64 GiB (sparse) takes a while to read: a stop ends the check
// and the run, as a stop.
void SignatureEndToEndTest::stopCutsALongCheckShort()
{
    Sandbox sandbox;
    sandbox.hangLimitMs = 60000;
    sandbox.installFakePs(0);
    sandbox.installComponent();
    QVERIFY(sign(sandbox.path("component"), "name:korva version:2.0"));
    QFile component(sandbox.path("component"));
    QVERIFY(component.open(QIODevice::ReadWrite));
    QVERIFY(component.resize(qint64(64) << 30));
    component.close();

    QProcess bex;
    sandbox.start(bex, sandbox.arguments(sandbox.path("target")), "bex");
    // The check begins right after this state is written, and takes many seconds.
    QTRY_COMPARE_WITH_TIMEOUT(sandbox.status().value("state").toString(), QStringLiteral("unpacking"), 30000);
    QCOMPARE(::kill(pid_t(bex.processId()), SIGTERM), 0);
    const BexRun run = sandbox.finish(bex, "bex");
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 5);
    QCOMPARE(sandbox.status().value("state").toString(), QStringLiteral("stopped"));
    QVERIFY(!sandbox.hasRecord("component-args"));
}

void SignatureEndToEndTest::handOverChecksTheSignatureFirst()
{
    Sandbox sandbox;
    QDir(sandbox.path()).mkpath("app");
    QVERIFY(QFile::copy(bexBinary(), sandbox.path("app/bex")));
    makeComponent(sandbox, "2.0");
    bex::HandOver update(sandbox.path("component"));
    update.setHelper(sandbox.path("app/bex"));
    update.setInstallDirectory(sandbox.path("app"));
    update.setArguments({});
    QCOMPARE(update.check(), QString());

    // After a newer version was installed, an older one is refused beforehand.
    sandbox.writeFile("app/.bex-installed-version", "version:2.1 installed:2026-12-01T10:00:00.000Z\n");
    const QString older = update.check();
    QVERIFY2(older.startsWith("The update component " + sandbox.path("component")
                              + " would be refused: version 2.0 is older than version 2.1, installed on 2026-12-01"),
             qPrintable(older));
    QVERIFY2(older.endsWith(". Ship a newer version."), qPrintable(older)); // no download mends it

    QVERIFY(QFile::remove(sandbox.path("component.minisig")));
    const QString problem = update.check();
    QVERIFY2(problem.startsWith("The update component " + sandbox.path("component") + " would be refused: no signature"),
             qPrintable(problem));
    QVERIFY2(problem.endsWith(". Download the update again, signed by the vendor."), qPrintable(problem));
}

void SignatureEndToEndTest::makeComponentSignsOnlyVersionsBexAccepts_data()
{
    QTest::addColumn<QString>("version");
    QTest::newRow("letters") << "2.0b";
    QTest::newRow("an empty number") << "2..0";
    QTest::newRow("a dot at the end") << "2.0.";
    QTest::newRow("more than 9 digits") << "2026121601";
    QTest::newRow("blank") << " 2.0";
}

void SignatureEndToEndTest::makeComponentSignsOnlyVersionsBexAccepts()
{
    QFETCH(QString, version);
    Sandbox sandbox;
    QDir(sandbox.path()).mkpath("payload");
    sandbox.writeFile("payload/korva", "korva");
    const QString maker = qEnvironmentVariable("BEX_MAKE_COMPONENT");
    QProcess make;
    make.start(maker, {"--sign", signingKey(), "--version", version, sandbox.path("payload"), sandbox.path("component")});
    QVERIFY(make.waitForFinished(60000));
    QCOMPARE(make.exitCode(), 2);
    QVERIFY2(make.readAllStandardError().contains("not '" + version.toUtf8() + "'"), "no reason given");
    QVERIFY(!QFile::exists(sandbox.path("component")));
    QVERIFY(!QFile::exists(sandbox.path("component.minisig")));
}

QTEST_GUILESS_MAIN(SignatureEndToEndTest)
#include "tst_signature_e2e.moc"
