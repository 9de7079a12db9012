// A bex built to relaunch the installed korva after a failed update that left
// the installation as it was: korva comes back with its arguments after every
// such failure, and never after one that may have changed the installation, a
// stop, or when there is no korva to relaunch. The relaunched korva learns why.

#include "readmeexample.h"
#include "sandbox.h"

#include <bex/client.h>

#include <QDir>
#include <QProcess>
#include <QFileInfo>
#include <QJsonObject>
#include <QMap>
#include <QTest>

#include <csignal>
#include <unistd.h>

class RecoveryEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void unchangedInstallationGetsKorvaBack_data();
    void unchangedInstallationGetsKorvaBack();
    void unknownInstallationIsNotRelaunched_data();
    void unknownInstallationIsNotRelaunched();
    void stopDuringTheUnpackRelaunchesNothing();
    void stopWhileWaitingRelaunchesNothing();
    void relaunchedSampleKorvaTellsWhyOnce();
    void successIsUnchanged();
    void readmeTraceIsTheBinarys();
    void installedKorvaThatCannotRunIsTold();
};

namespace {

const QString arguments = QStringLiteral("--profile=work \"my notes.txt\"");
const QStringList argumentList{QStringLiteral("--profile=work"), QStringLiteral("my notes.txt")};
const QString relaunchLine = QStringLiteral("The update changed nothing: relaunching the installed KORVA");

QString makeComponent() { return qEnvironmentVariable("BEX_MAKE_COMPONENT"); }

// The installation of korva 1.0 (the fake korva, which records how it was
// started), with a settings file and a library.
void installOldKorva(const Sandbox &sandbox)
{
    QVERIFY(QDir().mkpath(sandbox.path("target/lib")));
    QVERIFY(QFile::copy(fakeKorvaBinary(), sandbox.path("target/korva")));
    sandbox.writeFile("target/lib/libkorva.so", "old library\n");
    sandbox.writeFile("target/settings", "the user's settings\n");
}

// A payload of korva 2.0: a korva that records that it ran, and a library.
void writeNewPayload(const Sandbox &sandbox)
{
    QVERIFY(QDir().mkpath(sandbox.path("payload/lib")));
    sandbox.writeScript("payload/korva", "#!/bin/sh\necho 2.0 > \"$BEX_TEST_RECORD/new-korva-ran\"\n");
    for (int file = 1; file <= 20; ++file)
        sandbox.writeFile(QStringLiteral("payload/data%1").arg(file), "new data\n");
    sandbox.writeFile("payload/lib/libkorva.so", "new library\n");
}

// Signs the component as the vendor would, in a build that checks signatures.
void signComponent(const QString &component, const QString &version = QStringLiteral("2.0"))
{
#if BEX_CHECKS_SIGNATURES
    QFile::remove(component + ".minisig");
    QCOMPARE(QProcess::execute("minisign", {"-S", "-s", qEnvironmentVariable("BEX_TEST_SIGNING_KEY"), "-m",
                                            component, "-t", "name:korva version:" + version}),
             0);
#else
    Q_UNUSED(component)
    Q_UNUSED(version)
#endif
}

// Makes the component from the payload, signed where the build checks. With a
// fault, from the test build of the engine, which bex's environment then tells
// to fail one call (BEX_ENGINE_FAULT, see component/syscalls.h).
void buildComponent(Sandbox &sandbox, const QString &fault = QString())
{
    QProcess maker;
    if (!fault.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("BEX_COMPONENT_ENGINE", qEnvironmentVariable("BEX_COMPONENT_ENGINE_FAULTS"));
        maker.setProcessEnvironment(environment);
        sandbox.environment.insert("BEX_ENGINE_FAULT", fault);
    }
    maker.start(makeComponent(), {sandbox.path("payload"), sandbox.path("component")});
    QVERIFY(maker.waitForFinished(60000));
    QCOMPARE(maker.exitCode(), 0);
    signComponent(sandbox.path("component"));
}

// The size of the engine that make-component puts before the payload.
qint64 engineSize()
{
    return QFileInfo(QFileInfo(makeComponent()).dir().filePath("bex-component-engine")).size();
}

bool korvaRelaunched(const Sandbox &sandbox)
{
    return sandbox.hasRecord("korva-args");
}

} // namespace

void RecoveryEndToEndTest::unchangedInstallationGetsKorvaBack_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("failedStep");
    QTest::newRow("the component is missing") << "missing" << "unpack";
    QTest::newRow("the component is not executable") << "not executable" << "unpack";
    QTest::newRow("the component exits 1") << "exit 1" << "unpack";
    QTest::newRow("a damaged component") << "damaged" << "unpack";
    QTest::newRow("a conflict in the install directory") << "conflict" << "unpack";
    QTest::newRow("a move fails half way: undone") << "failed move" << "unpack";
    QTest::newRow("an immutable file half way, as root: undone") << "immutable" << "unpack";
    QTest::newRow("a folder turns read-only half way, as an ordinary user") << "read-only" << "unpack";
    QTest::newRow("a stop to the component alone, half way: undone") << "component stopped" << "unpack";
#if BEX_CHECKS_SIGNATURES
    QTest::newRow("no signature") << "unsigned" << "signature";
    QTest::newRow("an older version") << "older" << "signature";
#endif
}

void RecoveryEndToEndTest::unchangedInstallationGetsKorvaBack()
{
    QFETCH(QString, failure);
    QFETCH(QString, failedStep);
    Sandbox sandbox;
    sandbox.installFakePs(0);
    installOldKorva(sandbox);
    writeNewPayload(sandbox);
    sandbox.environment.insert("KORVA_CMDLINE", arguments);
    if (failure == "missing") {
    } else if (failure == "not executable") {
        sandbox.writeFile("component", "#!/bin/sh\nexit 0\n");
        signComponent(sandbox.path("component"));
    } else if (failure == "exit 1") {
        sandbox.installComponent("#!/bin/sh\necho 'cannot reach the server; nothing was changed' >&2\nexit 1\n");
        signComponent(sandbox.path("component"));
    } else if (failure == "damaged") {
        buildComponent(sandbox);
        QFile component(sandbox.path("component"));
        // The payload cut in half, the program before it whole.
        QVERIFY(component.open(QIODevice::ReadWrite)
                && component.resize(engineSize() + (component.size() - engineSize()) / 2));
        component.close();
        signComponent(sandbox.path("component")); // signed as damaged: the payload's checksum catches it
    } else if (failure == "conflict") {
        QVERIFY(QDir().mkpath(sandbox.path("target/data7/inside")));
        buildComponent(sandbox);
    } else if (failure == "failed move") {
        buildComponent(sandbox, "fail:rename:10:EIO");
    } else if (failure == "immutable") {
        buildComponent(sandbox);
        if (::geteuid() != 0)
            QSKIP("only root can make a file immutable");
        if (QProcess::execute("chattr", {"+i", sandbox.path("target/lib/libkorva.so")}) != 0)
            QSKIP("this file system has no immutable files");
    } else if (failure == "component stopped") {
        buildComponent(sandbox, "signal:rename:10:TERM:self"); // bex gets no stop
    } else if (failure == "read-only") {
        buildComponent(sandbox, "chmod:rename:1:555:lib"); // lib turns read-only as the moves begin
        sandbox.runBexAsAnotherUserWhenRoot();
    } else if (failure == "unsigned") {
        buildComponent(sandbox);
        QVERIFY(QFile::remove(sandbox.path("component.minisig")));
    } else if (failure == "older") {
        buildComponent(sandbox);
        signComponent(sandbox.path("component"), "1.5");
        sandbox.writeFile("target/.bex-installed-version", "version:2.1 installed:2026-12-01T00:00:00.000Z\n");
    }
    const QMap<QString, QByteArray> before = sandbox.snapshot("target");

    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QProcess::execute("chmod", {"755", sandbox.path("target/lib")});
    if (failure == "immutable")
        QProcess::execute("chattr", {"-i", sandbox.path("target/lib/libkorva.so")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 3);
    QCOMPARE(sandbox.snapshot("target"), before);
    QVERIFY(sandbox.waitForRecord("korva-done"));
    QCOMPARE(nulSeparated(sandbox.record("korva-args")), argumentList);
    QVERIFY(!sandbox.hasRecord("new-korva-ran"));
    QCOMPARE(sandbox.record("korva-cwd"), QFile::encodeName(sandbox.path()));

    const QStringList trace = sandbox.traceMessages();
    const qsizetype relaunch = trace.indexOf(relaunchLine);
    QVERIFY2(relaunch > 0, qPrintable(trace.join('\n')));
    QStringList expected{trace.at(relaunch - 1), relaunchLine, "Starting KORVA, command line args [" + arguments + "]",
                         "Exiting KORVA Update Helper"};
    if (BEX_HEALTH_SECONDS > 0) // the installed korva is watched like a new one
        expected.insert(3, QStringLiteral("Watching the installed KORVA for %1 seconds").arg(BEX_HEALTH_SECONDS));
    QCOMPARE(trace.mid(relaunch - 1), expected);
    QCOMPARE(trace.at(relaunch - 1), trace.at(relaunch - 2)); // the failure, traced twice as before
    const QJsonObject status = sandbox.status();
    QCOMPARE(status.value("state").toString(), "failed");
    QCOMPARE(status.value("exitStatus").toInt(), 3);
    QCOMPARE(status.value("failedStep").toString(), failedStep);
    QCOMPARE(QByteArray::number(qint64(status.value("relaunchedPid").toDouble())), sandbox.record("korva-pid"));
}

void RecoveryEndToEndTest::unknownInstallationIsNotRelaunched_data()
{
    QTest::addColumn<QByteArray>("component");
    QTest::addColumn<bool>("korvaInstalled");
    QTest::addColumn<QString>("reason");
    QTest::newRow("the component exits 3")
        << QByteArray("#!/bin/sh\nexit 3\n") << true
        << "the component exited with code 3: the installation may have changed";
    QTest::newRow("the component exits 2")
        << QByteArray("#!/bin/sh\nexit 2\n") << true
        << "the component exited with code 2: the installation may have changed";
    QTest::newRow("the component crashes")
        << QByteArray("#!/bin/sh\nkill -SEGV $$\n") << true
        << "the component was killed by signal 11: the installation may have changed";
    QTest::newRow("korva is missing from the target")
        << QByteArray("#!/bin/sh\nexit 1\n") << false << "[%1/korva] is missing";
}

void RecoveryEndToEndTest::unknownInstallationIsNotRelaunched()
{
    QFETCH(QByteArray, component);
    QFETCH(bool, korvaInstalled);
    QFETCH(QString, reason);
    Sandbox sandbox;
    sandbox.installFakePs(0);
    if (korvaInstalled)
        installOldKorva(sandbox);
    sandbox.installComponent(component);
    signComponent(sandbox.path("component"));
    sandbox.environment.insert("KORVA_CMDLINE", arguments);

    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 3);
    QVERIFY(!korvaRelaunched(sandbox));
    const QStringList trace = sandbox.traceMessages();
    QCOMPARE(trace.mid(trace.size() - 2),
             (QStringList{"KORVA is not relaunched: " + reason.arg(sandbox.path("target")),
                          "Exiting KORVA Update Helper"}));
    const QJsonObject status = sandbox.status();
    QCOMPARE(status.value("state").toString(), "failed");
    QVERIFY(!status.contains("relaunchedPid"));
}

// A stop while the component runs: it finishes (here saying it changed
// nothing), and bex ends as asked, without relaunching anything.
void RecoveryEndToEndTest::stopDuringTheUnpackRelaunchesNothing()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    installOldKorva(sandbox);
    sandbox.installComponent("#!/bin/sh\ntouch \"$BEX_TEST_RECORD/component-started\"\n"
                             "while [ ! -e \"$BEX_TEST_RECORD/go-on\" ]; do sleep 0.05; done\nexit 1\n");
    signComponent(sandbox.path("component"));
    QProcess bex;
    sandbox.start(bex, sandbox.arguments(sandbox.path("target")), "bex");
    QVERIFY(sandbox.waitForRecord("component-started"));
    ::kill(pid_t(bex.processId()), SIGTERM);
    sandbox.writeFile("record/go-on", "");
    const BexRun run = sandbox.finish(bex, "bex");
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 3); // the component's failure, which the stop does not hide
    QVERIFY(!korvaRelaunched(sandbox));
    QVERIFY(sandbox.traceMessages().contains("KORVA is not relaunched: a stop signal (15) came"));
    QCOMPARE(sandbox.status().value("signal").toInt(), 15);
    QVERIFY(!sandbox.status().contains("relaunchedPid"));
}

void RecoveryEndToEndTest::stopWhileWaitingRelaunchesNothing()
{
    Sandbox sandbox;
    sandbox.installFakePs(1000);
    installOldKorva(sandbox);
    sandbox.installComponent();
    QProcess bex;
    sandbox.start(bex, sandbox.arguments(sandbox.path("target")), "bex");
    QVERIFY(sandbox.waitForRecord("ps-count"));
    ::kill(pid_t(bex.processId()), SIGTERM);
    const BexRun run = sandbox.finish(bex, "bex");
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 5);
    QVERIFY(!korvaRelaunched(sandbox));
    QCOMPARE(sandbox.status().value("state").toString(), "stopped");
    QVERIFY(!sandbox.traceMessages().contains(relaunchLine));
}

// The sample korva 1.0, relaunched after a damaged update, says at that start,
// and only then, that the update did not happen and why.
void RecoveryEndToEndTest::relaunchedSampleKorvaTellsWhyOnce()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    QVERIFY(QDir().mkpath(sandbox.path("target")));
    QVERIFY(QFile::copy(qEnvironmentVariable("BEX_SAMPLE_KORVA"), sandbox.path("target/korva")));
    writeNewPayload(sandbox);
    QCOMPARE(QProcess::execute(makeComponent(), {sandbox.path("payload"), sandbox.path("component")}), 0);
    QFile component(sandbox.path("component"));
    // 100 bytes of the payload turn to zeros, as a disk error would leave them.
    QVERIFY(component.open(QIODevice::ReadWrite) && component.seek(engineSize() + 50));
    QCOMPARE(component.write(QByteArray(100, '\0')), qint64(100));
    component.close();
    signComponent(sandbox.path("component"));
    QVERIFY(QDir().mkpath(sandbox.path("target/logs")));

    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target"), sandbox.path("target/logs")));
    QCOMPARE(run.exitCode, 3);
    // The relaunched korva writes into bex's output, which is this run's file.
    const QByteArray told = sandbox.waitForText("bex.stdout", "running as before");
    QVERIFY2(told.contains("korva 1.0: the update did not happen: it could not be installed (component exited "
                           "with code 1: "
                           + QFile::encodeName(sandbox.path("component"))
                           + "; it said: the update is damaged: its payload's BLAKE2b is "),
             told.constData());
    QVERIFY2(told.contains("; nothing was changed). korva 1.0 is running as before.\n"), told.constData());

    // Once: the next start says nothing of it.
    QVERIFY2(!Sandbox::outputOf(sandbox.path("target/korva")).contains("did not happen"), "told twice");
}

// In this build too, a successful update is traced and recorded exactly as in
// the default build.
void RecoveryEndToEndTest::successIsUnchanged()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    sandbox.installComponent();
    signComponent(sandbox.path("component"));
    sandbox.environment.insert("KORVA_CMDLINE", arguments);
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QCOMPARE(run.exitCode, 0);
    QVERIFY(sandbox.waitForRecord("korva-done"));
    QStringList expected = successTrace(8, 0, sandbox.path("component"), sandbox.path("target"), arguments);
#if BEX_HEALTH_SECONDS > 0
    // A build that also watches the new korva says so before the exit line.
    expected.insert(expected.size() - 1, QStringLiteral("Watching KORVA for %1 seconds").arg(BEX_HEALTH_SECONDS));
    expected.insert(expected.size() - 1, QStringLiteral("KORVA stood the watch [exit code 0]"));
#endif
    QCOMPARE(sandbox.traceMessages(), expected);
    QCOMPARE(sandbox.status().value("state").toString(), "updated");
    QVERIFY(sandbox.status().contains("relaunchedPid"));
}

// The README's trace of a relaunch after a failure, line numbers and all.
void RecoveryEndToEndTest::readmeTraceIsTheBinarys()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    installOldKorva(sandbox);
    sandbox.installComponent("#!/bin/sh\nexit 1\n");
    signComponent(sandbox.path("component"));
    sandbox.environment.insert("KORVA_CMDLINE", "--profile=work \"my notes.txt\" --open=/tmp/a.txt");
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QCOMPARE(run.exitCode, 3);
    QStringList example = readmeExampleAfter("<!-- readme-check: recovery trace -->");
    QVERIFY(!example.isEmpty());
    if (BEX_HEALTH_SECONDS > 0) { // the README's build watches nothing; this one does
        const QStringList trace = traceFileLines(sandbox.path("log/BEX.trace"));
        const QString watchLine = trace.value(trace.size() - 2);
        QVERIFY2(watchLine.endsWith(QStringLiteral(": Watching the installed KORVA for %1 seconds").arg(BEX_HEALTH_SECONDS)),
                 qPrintable(watchLine));
        example.insert(example.size() - 1, watchLine);
    }
    const QStringList trace = traceFileLines(sandbox.path("log/BEX.trace"));
    compareWithExample(trace.mid(trace.size() - example.size()), example, sandbox.path(), QString());
}

// With a watch, the installed korva that bex brings back after a failure is
// watched like a new one: when it cannot run either, the outcome says that no
// working korva is left, and nothing else is tried.
void RecoveryEndToEndTest::installedKorvaThatCannotRunIsTold()
{
#if BEX_HEALTH_SECONDS == 0
    QSKIP("only a build with BEX_HEALTH_SECONDS watches the korva it relaunches");
#else
    Sandbox sandbox;
    sandbox.installFakePs(0);
    QVERIFY(QDir().mkpath(sandbox.path("target")));
    sandbox.writeScript("target/korva", "#!/bin/sh\ntouch \"$BEX_TEST_RECORD/installed-korva-ran\"\nexit 127\n");
    sandbox.installComponent("#!/bin/sh\nexit 1\n");
    signComponent(sandbox.path("component"));
    sandbox.environment.insert("KORVA_CMDLINE", arguments);

    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 3);
    QVERIFY(sandbox.hasRecord("installed-korva-ran"));
    const QStringList trace = sandbox.traceMessages();
    QCOMPARE(trace.mid(trace.indexOf(relaunchLine)),
             (QStringList{relaunchLine, "Starting KORVA, command line args [" + arguments + "]",
                          QStringLiteral("Watching the installed KORVA for %1 seconds").arg(BEX_HEALTH_SECONDS),
                          "The installed KORVA cannot run either [exit code 127]: no working KORVA is left",
                          "Exiting KORVA Update Helper"}));
    const QJsonObject status = sandbox.status();
    QCOMPARE(status.value("state").toString(), "failed");
    QCOMPARE(status.value("failedStep").toString(), "unpack");
    QCOMPARE(status.value("relaunchedUnableToRun").toObject().value("exitCode").toInt(), 127);
    QVERIFY(!status.contains("relaunchedPid"));
    const bex::LastUpdate last = bex::LastUpdate::read(sandbox.path("log"));
    QCOMPARE(last.failure(), bex::LastUpdate::Failure::NoWorkingKorva);
    QVERIFY(!last.relaunchedAfterFailure());
#endif
}

QTEST_GUILESS_MAIN(RecoveryEndToEndTest)
#include "tst_recovery_e2e.moc"
