// The relaunched korva, through the real binary: what it gets and that it
// outlives bex.

#include "childprocess.h"
#include "sandbox.h"

#include <QTest>

#include <fcntl.h>
#include <unistd.h>

class RelaunchEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void missingKorvaStopsTheUpdate();
    void korvaOutlivesBexAndCanPrint();
    void korvaStartsWithNothingOfBex();
    void bexSurvivesOutputThatNobodyReads();
    void firstArgumentVariableIsUsed();
};

void RelaunchEndToEndTest::missingKorvaStopsTheUpdate()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    // The component succeeds but puts no korva in the target, so the run gets past the unpack and
    // fails only at the relaunch.
    sandbox.installComponent("#!/bin/sh\nexit 0\n");
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QVERIFY(run.finished);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 3);
    const QString failure =
        QStringLiteral("Update Helper startProcess()::ERROR: Unable to start component process [0]");
    // Skips the ten messages traced before the start of korva. The failure is expected twice, then
    // the exit line as in any ordinary ending.
    QCOMPARE(sandbox.traceMessages().mid(10),
             (QStringList{"Starting KORVA, command line args []", failure, failure,
                          "Exiting KORVA Update Helper"}));
}

void RelaunchEndToEndTest::korvaOutlivesBexAndCanPrint()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    sandbox.installComponent();
    // The fake korva waits for this file, which is made only after run() has returned. That fixes
    // the order: bex is gone before korva may finish.
    sandbox.environment.insert("BEX_TEST_KORVA_WAIT", sandbox.path("bex-has-exited"));
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QCOMPARE(run.exitCode, 0);
    // Has to be checked before the file is written; afterwards korva could finish at any moment
    // and the check would prove nothing.
    QVERIFY(!sandbox.hasRecord("korva-done"));

    sandbox.writeFile("bex-has-exited", "");
    QVERIFY(sandbox.waitForRecord("korva-done"));
    QCOMPARE(sandbox.record("korva-printed"), QByteArray("printed\n"));
    QFile output(sandbox.path("bex.stdout"));
    QVERIFY(output.open(QIODevice::ReadOnly));
    // korva writes this after bex has exited, and it arrives in the file that took bex's output:
    // the inherited descriptor must still be open and usable.
    QCOMPARE(output.readAll(), QByteArray("korva still alive\n"));
}

void RelaunchEndToEndTest::korvaStartsWithNothingOfBex()
{
    Sandbox sandbox;
    sandbox.installFakePs(2);
    sandbox.installComponent();
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QCOMPARE(run.exitCode, 0);
    QVERIFY(sandbox.waitForRecord("korva-done"));
    QStringList descriptors = QString::fromLatin1(sandbox.record("korva-fds")).split('\n', Qt::SkipEmptyParts);
    descriptors.sort();
    // A descriptor that bex had left open across the exec would show up as a further number. The
    // list is sorted first because the order in which korva recorded it does not matter.
    QCOMPARE(descriptors, (QStringList{"0", "1", "2"}));
    // An ignored signal stays ignored across exec, whereas a handled one goes back to the default.
    // Were bex to ignore SIGPIPE and not restore it in the child, korva would inherit that.
    QCOMPARE(sandbox.record("korva-sigpipe"), QByteArray("default\n"));
}

void RelaunchEndToEndTest::bexSurvivesOutputThatNobodyReads()
{
    Sandbox sandbox;
    sandbox.installFakePs(1);
    sandbox.installComponent();
    int pipeEnds[2];
    // With O_CLOEXEC neither pipe end itself survives into bex. The copies that dup2 makes below
    // do not carry the flag, so only descriptors 1 and 2 lead to the pipe.
    QCOMPARE(::pipe2(pipeEnds, O_CLOEXEC), 0);
    ::close(pipeEnds[0]); // nobody will ever read

    ChildProcess bex;
    // Runs in the child between fork and exec, where only async-signal-safe calls such as dup2 may
    // be made. From then on a write to either output fails with EPIPE, or raises SIGPIPE where
    // that is not ignored.
    bex.setChildProcessModifier([writeEnd = pipeEnds[1]] {
        ::dup2(writeEnd, STDOUT_FILENO);
        ::dup2(writeEnd, STDERR_FILENO);
    });
    sandbox.start(bex, sandbox.arguments(sandbox.path("target")), "bex");
    const BexRun run = sandbox.finish(bex, "bex");
    ::close(pipeEnds[1]);

    QVERIFY(run.finished);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(sandbox.traceMessages().last(), QStringLiteral("Exiting KORVA Update Helper"));
    QVERIFY(sandbox.waitForRecord("korva-done"));
}

// Two variables that both match, in an order env sets: not the alphabetical one.
void RelaunchEndToEndTest::firstArgumentVariableIsUsed()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    sandbox.installComponent();
    QStringList environment{"-i"};
    for (const QString &name : sandbox.environment.keys())
        environment << name + '=' + sandbox.environment.value(name);
    // In sorted order KORVA_CMDLINE comes before KORVA_CMDLINE_SAVED, so a lookup through a sorted
    // map would yield --second and fail the test.
    environment << "KORVA_CMDLINE_SAVED=--first \"a b\"=c" << "KORVA_CMDLINE=--second";
    // env takes its assignments first and then the program to run, so the real program is appended
    // here, before the next line replaces it.
    sandbox.programArguments = environment << sandbox.program;
    sandbox.program = "/usr/bin/env";
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QCOMPARE(run.exitCode, 0);
    QVERIFY(sandbox.waitForRecord("korva-done"));
    // Quotes group and are dropped, even in the middle of an argument: "a b"=c arrives as the
    // single argument a b=c.
    QCOMPARE(nulSeparated(sandbox.record("korva-args")), (QStringList{"--first", "a b=c"}));
}

QTEST_GUILESS_MAIN(RelaunchEndToEndTest)
#include "tst_relaunch_e2e.moc"
