// What SIGTERM, SIGINT and SIGQUIT do to a run of the real binary: a stop while
// bex waits for korva changes nothing; a stop during the unpack waits for the
// component, which never sees it, and korva is not relaunched.

#include "childprocess.h"
#include "sandbox.h"

#include <QDir>
#include <QJsonObject>
#include <QTest>

#include <csignal>
#include <unistd.h>

// The tests run the real bex in a Sandbox with a fake ps and a component script, let a signal
// reach it at a chosen moment, and compare exit code, trace, status and the records left behind.
// Record files keep both sides in step: a test waits for ps-count or component-started before it
// signals, and a component that has to outlast the signal loops until the test writes record/go. A
// clean stop is checked by verifyStopped(); a failed component is checked apart, because its own
// exit code wins.
class StopSignalsEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void stopWhileWaitingChangesNothing_data();
    void stopWhileWaitingChangesNothing();
    void stopDuringTheUnpackLetsTheComponentFinish_data();
    void stopDuringTheUnpackLetsTheComponentFinish();
    void stopBeforeTheComponentStartsRunsNothing();
    void stopNeverHidesAFailure();
};

namespace {

// Starts bex as the leader of a process group of its own, like a shell's job.
void startInItsOwnGroup(Sandbox &sandbox, ChildProcess &bex)
{
    // Runs in the child between fork and exec, so the group exists, with bex's pid as its id,
    // before any signal is sent. Without it, kill(-pid) would find no such group.
    bex.setChildProcessModifier([] { ::setpgid(0, 0); });
    sandbox.start(bex, sandbox.arguments(sandbox.path("target")), "bex");
    QVERIFY(bex.waitForStarted());
}

// bex must still be running here: processId() is 0 for a process that is not.
void sendStop(const QProcess &bex, int signal, bool toTheGroup)
{
    const pid_t pid = pid_t(bex.processId());
    // A negative pid addresses the whole group: for pid 4711, kill(-4711) also reaches the
    // children of bex that are still in its group.
    QCOMPARE(::kill(toTheGroup ? -pid : pid, signal), 0);
}

void verifyStopped(const Sandbox &sandbox, const BexRun &run, int signal)
{
    QVERIFY2(run.finished, "bex did not stop");
    // Death by the signal itself would be CrashExit, so bex has to catch it and leave by its own
    // exit.
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 5);
    // Only the last two messages are compared, since what precedes them depends on when the stop
    // came.
    QCOMPARE(sandbox.traceMessages().mid(sandbox.traceMessages().size() - 2),
             (QStringList{QStringLiteral("Stopped by signal %1").arg(signal), "Exiting KORVA Update Helper"}));
    const QJsonObject status = sandbox.status();
    QCOMPARE(status.value("state").toString(), QStringLiteral("stopped"));
    QCOMPARE(status.value("signal").toInt(), signal);
    QCOMPARE(status.value("exitStatus").toInt(), 5);
    QVERIFY(!sandbox.hasRecord("korva-pid"));
}

} // namespace

void StopSignalsEndToEndTest::stopWhileWaitingChangesNothing_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("toTheGroup"); // as Ctrl-C in a terminal sends it
    QTest::newRow("SIGTERM") << int(SIGTERM) << false;
    // The only row in which children in bex's group are signalled too.
    QTest::newRow("SIGINT to the process group") << int(SIGINT) << true;
    QTest::newRow("SIGQUIT") << int(SIGQUIT) << false;
}

void StopSignalsEndToEndTest::stopWhileWaitingChangesNothing()
{
    QFETCH(int, signal);
    QFETCH(bool, toTheGroup);
    Sandbox sandbox;
    sandbox.hangLimitMs = 60000;
    // Keeps korva listed for far longer than the test needs, so bex is still waiting when the
    // signal arrives.
    sandbox.installFakePs(1000);
    sandbox.installComponent();
    ChildProcess bex;
    startInItsOwnGroup(sandbox, bex);
    // A ps-count record means that bex has begun to list processes; an earlier signal would test
    // its startup instead.
    QVERIFY(sandbox.waitForRecord("ps-count"));
    sendStop(bex, signal, toTheGroup);
    const BexRun run = sandbox.finish(bex, "bex");

    verifyStopped(sandbox, run, signal);
    QVERIFY(!sandbox.hasRecord("component-args"));
    QCOMPARE(QDir(sandbox.path("target")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    // The key is absent, rather than 0, when no component ran.
    QVERIFY(!sandbox.status().contains("componentExitCode"));
}

void StopSignalsEndToEndTest::stopDuringTheUnpackLetsTheComponentFinish_data()
{
    stopWhileWaitingChangesNothing_data();
}

void StopSignalsEndToEndTest::stopDuringTheUnpackLetsTheComponentFinish()
{
    QFETCH(int, signal);
    QFETCH(bool, toTheGroup);
    Sandbox sandbox;
    sandbox.hangLimitMs = 60000;
    // korva is not listed at all, so bex goes on to the unpack.
    sandbox.installFakePs(0);
    // Goes on once the test has stopped bex, and prints all the while.
    sandbox.installComponent(R"(#!/bin/sh
echo started > "$BEX_TEST_RECORD/component-started"
while [ ! -e "$BEX_TEST_RECORD/go" ]; do echo waiting; sleep 0.05; done
i=0
while [ $i -lt 200 ]; do echo "line $i"; i=$((i + 1)); done
cp "$BEX_FAKE_KORVA" ./korva
echo finished > "$BEX_TEST_RECORD/component-finished"
)");
    ChildProcess bex;
    startInItsOwnGroup(sandbox, bex);
    QVERIFY(sandbox.waitForRecord("component-started"));
    sendStop(bex, signal, toTheGroup);
    QTest::qWait(300); // bex would have cut the component short by now
    // Only the file's existence ends the component's loop, so it can be empty.
    sandbox.writeFile("record/go", "");
    const BexRun run = sandbox.finish(bex, "bex");

    verifyStopped(sandbox, run, signal);
    QCOMPARE(sandbox.record("component-finished"), QByteArray("finished\n"));
    QVERIFY(run.standardOutput.contains("line 199\n"));
    // The default of -1 makes a missing key fail; a plain toInt() would turn it into the expected
    // 0.
    QCOMPARE(sandbox.status().value("componentExitCode").toInt(-1), 0);
    QVERIFY(sandbox.traceMessages().contains("Waiting for Unpack KORVA BEXProcess process to finish"));
}

void StopSignalsEndToEndTest::stopBeforeTheComponentStartsRunsNothing()
{
    Sandbox sandbox;
    sandbox.hangLimitMs = 60000;
    sandbox.installFakePs(0);
    sandbox.installComponent();
    // SIGTERM comes while bex records that the unpack begins.
    sandbox.environment.insert("LD_PRELOAD", qEnvironmentVariable("BEX_STOP_WHILE_STARTING"));
    // AddressSanitizer refuses to start when a preloaded library comes before its runtime.
    // Appending after a colon keeps the options already set.
    sandbox.environment.insert("ASAN_OPTIONS", sandbox.environment.value("ASAN_OPTIONS")
                                                   + ":verify_asan_link_order=0");
    // No sendStop() here: the signal arises inside the run, so one call can start bex and wait for
    // it.
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));

    verifyStopped(sandbox, run, SIGTERM);
    QVERIFY2(!sandbox.hasRecord("component-args"), "the component ran after the stop");
    QCOMPARE(QDir(sandbox.path("target")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    QVERIFY(!sandbox.status().contains("componentExitCode"));
}

// A component that exits with 3 after the stop gives exit code 3 and state "failed", not 5 and
// "stopped"; the signal is still noted in trace and status.
void StopSignalsEndToEndTest::stopNeverHidesAFailure()
{
    Sandbox sandbox;
    sandbox.hangLimitMs = 60000;
    sandbox.installFakePs(0);
    sandbox.installComponent(R"(#!/bin/sh
echo started > "$BEX_TEST_RECORD/component-started"
while [ ! -e "$BEX_TEST_RECORD/go" ]; do sleep 0.05; done
exit 3
)");
    ChildProcess bex;
    startInItsOwnGroup(sandbox, bex);
    QVERIFY(sandbox.waitForRecord("component-started"));
    sendStop(bex, SIGTERM, false);
    // Written only after the signal is sent, so the component cannot fail before the stop.
    sandbox.writeFile("record/go", "");
    const BexRun run = sandbox.finish(bex, "bex");

    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 3);
    const QStringList trace = sandbox.traceMessages();
    // The failure is traced before the stop. Exit status 0 is a normal exit, so the 3 is the
    // component's own code.
    QCOMPARE(trace.mid(trace.size() - 5),
             (QStringList{"BEXProcess exit status is [0] and exit code is [3]", "Unable to extract setupComponent",
                          "Unable to extract setupComponent", "Stopped by signal 15",
                          "Exiting KORVA Update Helper"}));
    const QJsonObject status = sandbox.status();
    QCOMPARE(status.value("state").toString(), QStringLiteral("failed"));
    QCOMPARE(status.value("exitStatus").toInt(), 3);
    QCOMPARE(status.value("failedStep").toString(), QStringLiteral("unpack"));
    QCOMPARE(status.value("message").toString(), QStringLiteral("Unable to extract setupComponent"));
    QCOMPARE(status.value("detail").toString(),
             QStringLiteral("component exited with code 3: ") + sandbox.path("component"));
    QCOMPARE(status.value("signal").toInt(), int(SIGTERM));
    QVERIFY(!sandbox.hasRecord("korva-pid"));
}

QTEST_GUILESS_MAIN(StopSignalsEndToEndTest)
#include "tst_stopsignals_e2e.moc"
