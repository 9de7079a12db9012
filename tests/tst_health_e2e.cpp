// A bex built to watch the korva it relaunched after an update: a new korva
// that cannot run (it crashes at start, or a library it needs is missing) is
// rolled back with the component's --rollback and the old korva relaunched; one
// that runs, ends normally or is ended by a user stands, and so does the update
// when bex is stopped during the watch.

#include "readmeexample.h"
#include "sandbox.h"

#include <bex/client.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <unistd.h>

class HealthEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void brokenKorvaIsRolledBack_data();
    void brokenKorvaIsRolledBack();
    void korvaThatRunsStands_data();
    void korvaThatRunsStands();
    void failedRollbackLeavesKorvaClosed();
    void stopDuringTheWatchKeepsTheUpdate();
    void newKorvaIsToldAtOnceAndOthersWait();
    void rolledBackVersionIsNotInstalledAgain();
    void sampleKorvaTellsTheRollbackOnce();
    void sampleKorvaIsToldDuringTheWatch();
    void readmeTraceIsTheBinarys();
    void bexKilledDuringTheWatchLeavesTheUpdateUnwatched();
    void restoredKorvaThatCannotRunEndsIt_data();
    void restoredKorvaThatCannotRunEndsIt();
    void componentChangedDuringTheWatch_data();
    void componentChangedDuringTheWatch();
};

namespace {

const QString arguments = QStringLiteral("--profile=work \"my notes.txt\"");
const QStringList argumentList{QStringLiteral("--profile=work"), QStringLiteral("my notes.txt")};

QString makeComponentScript() { return qEnvironmentVariable("BEX_MAKE_COMPONENT"); }

// bex's version record, which a rollback leaves on purpose, is left out.
const QStringList versionRecord{QStringLiteral(".bex-installed-version")};

// korva 1.0 is the fake korva, which records how it was started; a library
// and the user's settings lie beside it.
void installOldKorva(const Sandbox &sandbox, const QString &korva = fakeKorvaBinary())
{
    QVERIFY(QDir().mkpath(sandbox.path("target/lib")));
    QVERIFY(QFile::copy(korva, sandbox.path("target/korva")));
    sandbox.writeFile("target/lib/libkorva.so", "old library\n");
    sandbox.writeFile("target/settings", "the user's settings\n");
}

// The component of korva 2.0, made by make-component (signed where the build
// checks): `korva` is the new korva's file.
void buildComponent(const Sandbox &sandbox, const QString &korva, const QString &version = QStringLiteral("2.0"))
{
    QVERIFY(QDir().mkpath(sandbox.path("payload/lib")));
    QFile::remove(sandbox.path("payload/korva"));
    QVERIFY(QFile::copy(korva, sandbox.path("payload/korva")));
    sandbox.writeFile("payload/lib/libkorva.so", "new library\n");
    QStringList options;
#if BEX_CHECKS_SIGNATURES
    options << "--sign" << qEnvironmentVariable("BEX_TEST_SIGNING_KEY") << "--version" << version;
#else
    Q_UNUSED(version)
#endif
    QCOMPARE(QProcess::execute(makeComponentScript(),
                               options + QStringList{sandbox.path("payload"), sandbox.path("component")}),
             0);
}

// A new korva written as a script: it records that it ran, then runs `body`.
QString newKorvaScript(const Sandbox &sandbox, const QByteArray &body)
{
    sandbox.writeScript("new-korva", "#!/bin/sh\necho $$ > \"$BEX_TEST_RECORD/new-korva-pid\"\n" + body + "\n");
    return sandbox.path("new-korva");
}

// Until the file appears; the korvas that outlive bex write theirs later.
void waitFor(const Sandbox &sandbox, const QString &name)
{
    QVERIFY2(sandbox.waitForRecord(name), qPrintable(name));
}

QStringList traceFromNewKorva(const Sandbox &sandbox)
{
    const QStringList trace = sandbox.traceMessages();
    const qsizetype start = trace.indexOf("Starting KORVA, command line args [" + arguments + "]");
    return start < 0 ? trace : QStringList(trace.mid(start));
}

} // namespace

void HealthEndToEndTest::brokenKorvaIsRolledBack_data()
{
    QTest::addColumn<QString>("korva"); // the new one
    QTest::addColumn<QString>("ended"); // as the trace tells it; %1: the install directory
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("signal");
    QTest::newRow("a library it needs is missing") << "library" << "exit code 127" << 127 << 0;
    QTest::newRow("it segfaults at start") << "segfault" << "killed by signal 11" << -1 << 11;
    QTest::newRow("it aborts at start") << "abort" << "killed by signal 6" << -1 << 6;
    QTest::newRow("its interpreter is missing: it cannot be started")
        << "interpreter" << "not started: %1/korva could not be started" << -1 << 0;
}

void HealthEndToEndTest::brokenKorvaIsRolledBack()
{
    QFETCH(QString, korva);
    QFETCH(QString, ended);
    QFETCH(int, exitCode);
    QFETCH(int, signal);
    Sandbox sandbox;
    sandbox.installFakePs(0);
    installOldKorva(sandbox);
    const bool started = korva != "interpreter";
    if (korva == "library") {
        buildComponent(sandbox, qEnvironmentVariable("BEX_BROKEN_KORVA"));
    } else if (korva == "segfault") {
        buildComponent(sandbox, newKorvaScript(sandbox, "kill -SEGV $$"));
    } else if (korva == "abort") {
        buildComponent(sandbox, newKorvaScript(sandbox, "kill -ABRT $$"));
    } else {
        sandbox.writeScript("new-korva", "#!/nonexistent/interpreter\n");
        buildComponent(sandbox, sandbox.path("new-korva"));
    }
    ended = ended.arg(sandbox.path("target"));
    sandbox.environment.insert("KORVA_CMDLINE", arguments);
    const QMap<QString, QByteArray> before = sandbox.snapshot("target", versionRecord);

    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 6);
    waitFor(sandbox, "korva-done");
    QCOMPARE(nulSeparated(sandbox.record("korva-args")), argumentList);
    QCOMPARE(sandbox.snapshot("target", versionRecord), before); // the old version, byte for byte; nothing kept

    const QString target = sandbox.path("target");
    const QString watchOrFailure = started ? QStringLiteral("Watching KORVA for %1 seconds").arg(BEX_HEALTH_SECONDS)
                                           : "Update Helper startProcess()::ERROR: Unable to start component process [0]";
    QCOMPARE(traceFromNewKorva(sandbox),
             (QStringList{"Starting KORVA, command line args [" + arguments + "]", watchOrFailure,
                          "KORVA cannot run [" + ended + "]: rolling the update back",
                          "Starting [" + sandbox.path("component") + "] --rollback=" + target,
                          "The rollback ended with exit status [0] and exit code [0]",
                          "Starting KORVA, command line args [" + arguments + "]",
                          QStringLiteral("Watching the restored KORVA for %1 seconds").arg(BEX_HEALTH_SECONDS),
                          "Exiting KORVA Update Helper"}));
    const QJsonObject status = sandbox.status();
    QCOMPARE(status.value("state").toString(), "rolledBack");
    QCOMPARE(status.value("exitStatus").toInt(), 6);
    QCOMPARE(status.value("message").toString(), "Rolled back: KORVA could not run [" + ended + "]");
    const QJsonObject unable = status.value("unableToRun").toObject();
    QCOMPARE(unable.value("exitCode").toInt(-1), exitCode);
    QCOMPARE(unable.value("signal").toInt(0), signal);
    QCOMPARE(unable.contains("error"), !started);
    QCOMPARE(unable.value("pid").toInt() > 0, started);
    QCOMPARE(status.value("rollbackExitCode").toInt(), 0);
    QCOMPARE(QByteArray::number(qint64(status.value("relaunchedPid").toDouble())), sandbox.record("korva-pid"));
    if (korva == "library") { // the loader's words, which bex read back from its standard error
        QVERIFY2(unable.value("lastLine").toString().contains("error while loading shared libraries"),
                 qPrintable(unable.value("lastLine").toString()));
    }
#if BEX_CHECKS_SIGNATURES
    QCOMPARE(status.value("rolledBackVersion").toString(), "2.0");
#endif
    const bex::LastUpdate last = bex::LastUpdate::read(sandbox.path("log"));
    QCOMPARE(last.failure(), bex::LastUpdate::Failure::RolledBack);
    QCOMPARE(last.unableToRunExitCode(), exitCode);
    QCOMPARE(last.unableToRunSignal(), signal);
    QVERIFY(last.isFinal() && !last.isUpdated());
}

void HealthEndToEndTest::korvaThatRunsStands_data()
{
    QTest::addColumn<QByteArray>("body"); // of the new korva
    QTest::addColumn<QString>("ended");
    QTest::newRow("it exits 0 at once: a quick command-line run") << QByteArray("exit 0") << "exit code 0";
    QTest::newRow("it exits 2 at once: an error of its own") << QByteArray("exit 2") << "exit code 2";
    QTest::newRow("a user's SIGTERM ends it during the watch") << QByteArray("kill -TERM $$") << "killed by signal 15";
    QTest::newRow("it runs past the watch")
        << QByteArray("while [ ! -e \"$BEX_TEST_RECORD/quit\" ]; do sleep 0.1; done") << "still running";
}

void HealthEndToEndTest::korvaThatRunsStands()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, ended);
    Sandbox sandbox;
    sandbox.installFakePs(0);
    installOldKorva(sandbox);
    buildComponent(sandbox, newKorvaScript(sandbox, body));
    sandbox.environment.insert("KORVA_CMDLINE", arguments);

    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QVERIFY(sandbox.hasRecord("new-korva-pid"));
    if (ended == "still running")
        QCOMPARE(::kill(sandbox.record("new-korva-pid").trimmed().toInt(), 0), 0); // it outlives bex
    sandbox.writeFile("record/quit", "");
    QVERIFY(!sandbox.hasRecord("korva-args")); // the old one never came back
    QCOMPARE(traceFromNewKorva(sandbox),
             (QStringList{"Starting KORVA, command line args [" + arguments + "]",
                          QStringLiteral("Watching KORVA for %1 seconds").arg(BEX_HEALTH_SECONDS),
                          "KORVA stood the watch [" + ended + "]", "Exiting KORVA Update Helper"}));
    const QJsonObject status = sandbox.status();
    QCOMPARE(status.value("state").toString(), "updated");
    QCOMPARE(QFile(sandbox.path("target/korva")).readAll(), QFile(sandbox.path("new-korva")).readAll());
    QVERIFY(QFile::exists(sandbox.path("target/.update-previous")));
}

// The new korva crashes, and the component cannot roll it back.
void HealthEndToEndTest::failedRollbackLeavesKorvaClosed()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    installOldKorva(sandbox);
    sandbox.installComponent("#!/bin/sh\ncase $1 in\n"
                             "  --unpack=*) printf '#!/bin/sh\\nkill -SEGV $$\\n' > korva ;;\n"
                             "  --rollback=*) echo 'nothing to roll back to; nothing was changed' >&2; exit 1 ;;\n"
                             "esac\n");
#if BEX_CHECKS_SIGNATURES
    QCOMPARE(QProcess::execute("minisign", {"-S", "-s", qEnvironmentVariable("BEX_TEST_SIGNING_KEY"), "-m",
                                            sandbox.path("component"), "-t", "name:korva version:2.0"}),
             0);
#endif
    sandbox.environment.insert("KORVA_CMDLINE", arguments);

    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 3);
    QVERIFY(!sandbox.hasRecord("korva-args"));
    const QJsonObject status = sandbox.status();
    QCOMPARE(status.value("state").toString(), "failed");
    QCOMPARE(status.value("failedStep").toString(), "rollback");
    QCOMPARE(status.value("rollbackExitCode").toInt(), 1);
    QCOMPARE(status.value("detail").toString(), "rollback exited with code 1: " + sandbox.path("component")
                                                    + "; it said: nothing to roll back to; nothing was changed");
    QCOMPARE(bex::LastUpdate::read(sandbox.path("log")).failure(), bex::LastUpdate::Failure::RollbackFailed);
    QVERIFY(!status.contains("relaunchedPid")); // the new korva that crashed is nobody's relaunched korva
    const QStringList trace = sandbox.traceMessages();
    QCOMPARE(trace.mid(trace.indexOf("The rollback ended with exit status [0] and exit code [1]")),
             (QStringList{"The rollback ended with exit status [0] and exit code [1]", "Unable to roll back the update",
                          "Unable to roll back the update",
#if BEX_RELAUNCH_ON_FAILURE
                          "KORVA is not relaunched: the rollback failed: the installation may have changed",
#endif
                          "Exiting KORVA Update Helper"}));
}

// A stop while bex watches ends the watch: the update stands.
void HealthEndToEndTest::stopDuringTheWatchKeepsTheUpdate()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    installOldKorva(sandbox);
    buildComponent(sandbox,
                   newKorvaScript(sandbox, "while [ ! -e \"$BEX_TEST_RECORD/quit\" ]; do sleep 0.1; done"));
    QProcess bex;
    sandbox.start(bex, sandbox.arguments(sandbox.path("target")), "bex");
    waitFor(sandbox, "new-korva-pid");
    for (int attempt = 0; attempt < 600 && sandbox.status().value("state").toString() != "watching"; ++attempt)
        QTest::qWait(20);
    QCOMPARE(sandbox.status().value("state").toString(), "watching");
    ::kill(pid_t(bex.processId()), SIGTERM);
    const BexRun run = sandbox.finish(bex, "bex");
    sandbox.writeFile("record/quit", "");
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    const QJsonObject status = sandbox.status();
    QCOMPARE(status.value("state").toString(), "updated");
    QCOMPARE(status.value("signal").toInt(), 15);
    QCOMPARE(sandbox.traceMessages().mid(sandbox.traceMessages().size() - 2),
             (QStringList{"Stopped by signal 15", "Exiting KORVA Update Helper"}));
}

// What the new korva reads at its start, during the watch (the test reads it
// in its place while it runs): the update as done, at once and once; a second
// hand-over meets the held lock.
void HealthEndToEndTest::newKorvaIsToldAtOnceAndOthersWait()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    installOldKorva(sandbox);
    buildComponent(sandbox, newKorvaScript(sandbox, "touch \"$BEX_TEST_RECORD/korva-ready\"\n"
                                                    "while [ ! -e \"$BEX_TEST_RECORD/quit\" ]; do sleep 0.1; done"));
    QProcess bex;
    sandbox.start(bex, sandbox.arguments(sandbox.path("target"), sandbox.path("target/logs")), "bex");
    waitFor(sandbox, "korva-ready");
    for (int attempt = 0; attempt < 600 && sandbox.status("target/logs/BEX.status.json").value("state") != "watching";
         ++attempt)
        QTest::qWait(20);

    bex::LastUpdate last = bex::LastUpdate::read(sandbox.path("target/logs"));
    QCOMPARE(last.state(), "watching");
    QVERIFY(last.waitUntilFinal(0)); // returns at once: the outcome is there
    QVERIFY(last.isUpdated() && last.isWatching() && last.isFinal());
    QCOMPARE(last.failure(), bex::LastUpdate::Failure::None);
    QVERIFY(last.isNew() && last.markSeen());

    bex::HandOver second(sandbox.path("component"));
    second.setHelper(bexBinary());
    second.setInstallDirectory(sandbox.path("target"));
    QVERIFY2(second.check().startsWith("An update of " + sandbox.path("target") + " is in progress"),
             qPrintable(second.check()));
    QVERIFY2(second.check().contains(QStringLiteral("(bex watches the new version it relaunched for up to %1 seconds; ")
                                         .arg(BEX_HEALTH_SECONDS)),
             qPrintable(second.check()));
    QProcess other;
    sandbox.start(other, sandbox.arguments(sandbox.path("target"), sandbox.path("other")), "other");
    QCOMPARE(sandbox.finish(other, "other").exitCode, 4);

    sandbox.writeFile("record/quit", "");
    const BexRun run = sandbox.finish(bex, "bex");
    QCOMPARE(run.exitCode, 0);
    // The same outcome, told once: the watch ending well is no news.
    const bex::LastUpdate after = bex::LastUpdate::read(sandbox.path("target/logs"));
    QCOMPARE(after.state(), "updated");
    QCOMPARE(after.finished(), last.finished());
    QVERIFY(!after.isNew());
}

// In a build with an update key, the version that could not run is refused
// from then on, by bex and by check(): only a newer one comes next.
void HealthEndToEndTest::rolledBackVersionIsNotInstalledAgain()
{
#if !BEX_CHECKS_SIGNATURES
    QSKIP("only a build with an update key keeps a version record");
#else
    Sandbox sandbox;
    sandbox.installFakePs(0);
    installOldKorva(sandbox);
    buildComponent(sandbox, newKorvaScript(sandbox, "kill -SEGV $$"));
    QCOMPARE(sandbox.run(sandbox.arguments(sandbox.path("target"))).exitCode, 6);
    waitFor(sandbox, "korva-done");

    const QString refusal = "version 2.0 is not newer than version 2.0, which could not run here and was rolled back on "
        + QDateTime::currentDateTimeUtc().toString("yyyy-MM-dd");
    bex::HandOver again(sandbox.path("component"));
    again.setHelper(bexBinary());
    again.setInstallDirectory(sandbox.path("target"));
    QVERIFY2(again.check().contains(refusal), qPrintable(again.check()));
    QVERIFY2(again.check().endsWith(". Ship a newer version."), qPrintable(again.check())); // no download mends it
    QCOMPARE(sandbox.run(sandbox.arguments(sandbox.path("target"))).exitCode, 3);
    QCOMPARE(sandbox.status().value("detail").toString(), refusal);
    QCOMPARE(sandbox.status().value("refusal").toString(), "rolledBackVersion");
    QCOMPARE(bex::LastUpdate::read(sandbox.path("log")).failure(), bex::LastUpdate::Failure::RolledBackVersion);

    buildComponent(sandbox, newKorvaScript(sandbox, "exit 0"), "2.0.1");
    QCOMPARE(sandbox.run(sandbox.arguments(sandbox.path("target"))).exitCode, 0);
#endif
}

// korva 1.0, relaunched after its update to a korva 2.0 that could not start,
// tells the user so at that start, and only then.
void HealthEndToEndTest::sampleKorvaTellsTheRollbackOnce()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    installOldKorva(sandbox, qEnvironmentVariable("BEX_SAMPLE_KORVA"));
    buildComponent(sandbox, qEnvironmentVariable("BEX_BROKEN_KORVA"));
    QVERIFY(QDir().mkpath(sandbox.path("target/logs")));

    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target"), sandbox.path("target/logs")));
    QCOMPARE(run.exitCode, 6);
    const QByteArray told = sandbox.waitForText("bex.stdout", "running as before");
#if BEX_CHECKS_SIGNATURES
    const QByteArray which = "version 2.0";
#else
    const QByteArray which = "the new version";
#endif
    // In korva 2.0's own words too, which bex read back from its standard error.
    static const QRegularExpression sentence(
        "korva 1\\.0: " + QRegularExpression::escape(which)
        + " could not start and was undone \\(it exited with code 127: \\S*korva: error while loading shared "
          "libraries: libkorvaextras\\.so: [^\n]*\\)\\. korva 1\\.0 is running as before\\.\n");
    QVERIFY2(QString::fromUtf8(told).contains(sentence), told.constData());
    QVERIFY2(!Sandbox::outputOf(sandbox.path("target/korva")).contains("undone"), "told twice");
}

// The sample korva 2.0 reads its outcome at its start, with the README's idiom,
// while bex watches it: it is told the update as done and watched, without
// waiting for the watch to end.
void HealthEndToEndTest::sampleKorvaIsToldDuringTheWatch()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    installOldKorva(sandbox, qEnvironmentVariable("BEX_SAMPLE_KORVA"));
    buildComponent(sandbox, QFileInfo(qEnvironmentVariable("BEX_SAMPLE_KORVA")).path() + "/../korva-2.0/korva");
    QVERIFY(QDir().mkpath(sandbox.path("target/logs")));

    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target"), sandbox.path("target/logs")));
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.standardOutput.contains("korva 2.0: last update: updated at "),
             run.standardOutput.constData());
    QVERIFY2(run.standardOutput.contains(" (bex is watching that this version runs)\n"),
             run.standardOutput.constData());
    QVERIFY(sandbox.traceMessages("target/logs/BEX.trace").contains("KORVA stood the watch [exit code 0]"));
}

// The README's trace of a watch and a rollback, line numbers and all; the
// README shows a watch of 15 seconds, its component in /tmp and korva in
// /opt/korva.
void HealthEndToEndTest::readmeTraceIsTheBinarys()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    installOldKorva(sandbox);
    buildComponent(sandbox, qEnvironmentVariable("BEX_BROKEN_KORVA"));
    sandbox.environment.insert("KORVA_CMDLINE", "--profile=work \"my notes.txt\" --open=/tmp/a.txt");
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QCOMPARE(run.exitCode, 6);
    QStringList example = readmeExampleAfter("<!-- readme-check: watch trace -->");
    QVERIFY(!example.isEmpty());
    example.replaceInStrings("for 15 seconds", QStringLiteral("for %1 seconds").arg(BEX_HEALTH_SECONDS));
    example.replaceInStrings("/tmp/korva-2.0.update", sandbox.path("component"));
    example.replaceInStrings("/opt/korva", sandbox.path("target"));
    const QStringList trace = traceFileLines(sandbox.path("log/BEX.trace"));
    compareWithExample(trace.mid(trace.size() - example.size()), example, sandbox.path(), QString());
}

void HealthEndToEndTest::restoredKorvaThatCannotRunEndsIt_data()
{
    QTest::addColumn<QByteArray>("oldKorva"); // a script
    QTest::addColumn<QString>("ended");       // as the trace tells it; %1: the install directory
    QTest::newRow("the old korva exits 127 too") << QByteArray("#!/bin/sh\nexit 127\n") << "exit code 127";
    QTest::newRow("the old korva crashes too") << QByteArray("#!/bin/sh\nkill -SEGV $$\n") << "killed by signal 11";
    QTest::newRow("the old korva cannot be started")
        << QByteArray("#!/nonexistent/interpreter\n") << "not started: %1/korva could not be started";
}

// The korva put back is watched like the new one. When it cannot run either,
// bex says so and stops there: one rollback, no loop, and an outcome that says
// no working korva is left.
void HealthEndToEndTest::restoredKorvaThatCannotRunEndsIt()
{
    QFETCH(QByteArray, oldKorva);
    QFETCH(QString, ended);
    Sandbox sandbox;
    sandbox.installFakePs(0);
    sandbox.writeScript("old-korva", oldKorva);
    installOldKorva(sandbox, sandbox.path("old-korva"));
    buildComponent(sandbox, newKorvaScript(sandbox, "kill -SEGV $$"));
    ended = ended.arg(sandbox.path("target"));
    sandbox.environment.insert("KORVA_CMDLINE", arguments);

    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 3);
    const QStringList trace = sandbox.traceMessages();
    QCOMPARE(trace.filter("--rollback=").size(), 1);
    const QString failure = "Unable to run the restored KORVA [" + ended + "]";
    QCOMPARE(trace.mid(trace.indexOf("The rollback ended with exit status [0] and exit code [0]")).last(1),
             QStringList{"Exiting KORVA Update Helper"});
    QCOMPARE(trace.filter(failure).size(), 2); // traced where it failed, and as the run's failure
#if BEX_RELAUNCH_ON_FAILURE
    QVERIFY(trace.contains("KORVA is not relaunched: the version put back cannot run either"));
#endif
    const QJsonObject status = sandbox.status();
    QCOMPARE(status.value("state").toString(), "failed");
    QCOMPARE(status.value("exitStatus").toInt(), 3);
    QCOMPARE(status.value("failedStep").toString(), "restored");
    QCOMPARE(status.value("message").toString(), failure);
    QVERIFY2(status.value("detail").toString().startsWith("the version put back cannot run either (" + ended + ")"),
             qPrintable(status.value("detail").toString()));
    QVERIFY(status.value("relaunchedUnableToRun").isObject());
    QVERIFY(!status.contains("relaunchedPid"));
    const bex::LastUpdate last = bex::LastUpdate::read(sandbox.path("log"));
    QCOMPARE(last.failure(), bex::LastUpdate::Failure::NoWorkingKorva);
    QVERIFY(last.isFinal() && !last.relaunchedAfterFailure());
}

void HealthEndToEndTest::componentChangedDuringTheWatch_data()
{
    QTest::addColumn<bool>("inPlace");
    QTest::newRow("another file renamed over it: the checked bytes roll back") << false;
    QTest::newRow("rewritten in place by its owner: it does not run again") << true;
}

// The rollback runs the bytes that were checked, or nothing. The new korva
// itself changes the component before it crashes, so the change surely falls
// within the watch.
void HealthEndToEndTest::componentChangedDuringTheWatch()
{
#if !BEX_CHECKS_SIGNATURES
    QSKIP("only a build with an update key checks what it runs");
#else
    QFETCH(bool, inPlace);
    Sandbox sandbox;
    sandbox.installFakePs(0);
    installOldKorva(sandbox);
    sandbox.writeScript("unchecked", "#!/bin/sh\ntouch \"$BEX_TEST_RECORD/unchecked-ran\"\nexit 0\n");
    const QByteArray change = inPlace ? "cat \"" + QFile::encodeName(sandbox.path("unchecked")) + "\" > \""
                                            + QFile::encodeName(sandbox.path("component")) + "\""
                                      : "cp \"" + QFile::encodeName(sandbox.path("unchecked")) + "\" \""
                                            + QFile::encodeName(sandbox.path("component.new")) + "\" && mv \""
                                            + QFile::encodeName(sandbox.path("component.new")) + "\" \""
                                            + QFile::encodeName(sandbox.path("component")) + "\"";
    buildComponent(sandbox, newKorvaScript(sandbox, change + "\nkill -SEGV $$"));
    const QMap<QString, QByteArray> before = sandbox.snapshot("target", versionRecord);
    sandbox.environment.insert("KORVA_CMDLINE", arguments);

    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QVERIFY(run.finished);
    QVERIFY(!sandbox.hasRecord("unchecked-ran"));
    const QJsonObject status = sandbox.status();
    if (!inPlace) {
        QCOMPARE(run.exitCode, 6);
        QCOMPARE(sandbox.snapshot("target", versionRecord), before);
        return;
    }
    QCOMPARE(run.exitCode, 3);
    QCOMPARE(status.value("failedStep").toString(), "rollback");
    QCOMPARE(status.value("detail").toString(), "the component has changed since it was checked, and was not run "
                                                "again: " + sandbox.path("component"));
    QVERIFY(sandbox.traceMessages().contains("The component has changed since it was checked: it does not run again"));
#endif
}

// A bex killed while it watches leaves the state "watching" behind; nothing
// holds the update lock any more, and readers tell a watch cut off, not one
// that goes on for ever.
void HealthEndToEndTest::bexKilledDuringTheWatchLeavesTheUpdateUnwatched()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    installOldKorva(sandbox);
    buildComponent(sandbox,
                   newKorvaScript(sandbox, "while [ ! -e \"$BEX_TEST_RECORD/quit\" ]; do sleep 0.1; done"));
    QVERIFY(QDir().mkpath(sandbox.path("target/logs")));
    QProcess bex;
    sandbox.start(bex, sandbox.arguments(sandbox.path("target"), sandbox.path("target/logs")), "bex");
    waitFor(sandbox, "new-korva-pid");
    const auto state = [&] { return sandbox.status("target/logs/BEX.status.json").value("state").toString(); };
    for (int attempt = 0; attempt < 600 && state() != "watching"; ++attempt)
        QTest::qWait(20);
    QCOMPARE(state(), "watching");
    QVERIFY(bex::LastUpdate::read(sandbox.path("target/logs")).isWatching());
    ::kill(pid_t(bex.processId()), SIGKILL);
    sandbox.finish(bex, "bex");

    const bex::LastUpdate last = bex::LastUpdate::read(sandbox.path("target/logs"));
    QVERIFY(!last.isWatching());
    QVERIFY(last.isWatchCutOff());
    QVERIFY(last.isUpdated() && last.isFinal() && !last.isCutOff());
    QVERIFY(QFile::copy(qEnvironmentVariable("BEX_SAMPLE_KORVA"), sandbox.path("target/sample-korva")));
    QProcess sample;
    sample.start(sandbox.path("target/sample-korva"), {});
    QVERIFY(sample.waitForFinished(30000));
    const QByteArray said = sample.readAllStandardOutput();
    sandbox.writeFile("record/quit", "");
    QVERIFY2(said.contains("(bex stopped watching it before the end: it stands, unwatched)\n"), said.constData());
}

QTEST_GUILESS_MAIN(HealthEndToEndTest)
#include "tst_health_e2e.moc"
