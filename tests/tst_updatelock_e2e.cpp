// One update at a time per target directory, through the real binary.

#include "childprocess.h"
#include "sandbox.h"
#include "updatelock.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QDeadlineTimer>
#include <QTest>

#include <csignal>
#include <unistd.h>

// Runs real bex processes against one target and checks that a second update is refused with exit
// status 4 while the first is under way. Most tests start a first bex with a fake ps that keeps it
// listing, wait for the ps-count record, and only then start the rival. The component appends a
// line to component-runs each time it runs, so that record shows how many updates really unpacked.
// Other tests kill bex, to show that a leftover lock file does not block and that a running
// component still holds the lock.
class UpdateLockEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void secondHelperForTheSameTargetRefuses();
    void lockOfADeadHelperDoesNotBlock();
    void lockLastsAsLongAsTheComponent();
    void runsSharingATraceFolderKeepEveryLine();
    void oneLockPerUserWhereverBexStarts_data();
    void oneLockPerUserWhereverBexStarts();
};

namespace {

QByteArray countingComponent()
{
    // The line is appended, not overwritten, so two runs leave "ran\nran\n" and a refused run adds
    // nothing.
    return Sandbox::defaultComponent() + R"(
echo ran >> "$BEX_TEST_RECORD/component-runs"
)";
}

} // namespace

void UpdateLockEndToEndTest::secondHelperForTheSameTargetRefuses()
{
    Sandbox sandbox;
    // The same 3 is passed to successTrace below, which builds the trace expected of the first
    // run.
    sandbox.installFakePs(3);
    sandbox.installComponent(countingComponent());
    const QString target = sandbox.path("target");

    QProcess first;
    sandbox.start(first, sandbox.arguments(target, "log-first"), "first");
    QVERIFY(sandbox.waitForRecord("ps-count")); // the first bex is listing

    // Another spelling of the same directory.
    const BexRun second = sandbox.run(sandbox.arguments(target + "/./", "log-second"), "second");
    QVERIFY(second.finished);
    QCOMPARE(second.exitStatus, QProcess::NormalExit);
    QCOMPARE(second.exitCode, 4);
    // The refused run names the target in its plain spelling although it was given target/./.
    // Separate log folders keep the two traces apart.
    QCOMPARE(sandbox.traceMessages("log-second/BEX.trace"),
             (QStringList{"Rcv'd 8 args", "Another update is in progress for [" + target + "]",
                          "Exiting KORVA Update Helper"}));
    // This and the next check must come before finish(), while the first bex is still waiting and
    // has unpacked nothing.
    QCOMPARE(QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    QVERIFY(!sandbox.hasRecord("component-runs"));

    const BexRun firstRun = sandbox.finish(first, "first");
    QCOMPARE(firstRun.exitCode, 0);
    QCOMPARE(sandbox.traceMessages("log-first/BEX.trace"),
             successTrace(8, 3, sandbox.path("component"), target, QString()));
    QCOMPARE(sandbox.record("component-runs"), QByteArray("ran\n"));
}

void UpdateLockEndToEndTest::lockOfADeadHelperDoesNotBlock()
{
    Sandbox sandbox;
    // A count this high keeps bex listing until the test kills it.
    sandbox.installFakePs(1000);
    sandbox.installComponent(countingComponent());
    const QString target = sandbox.path("target");

    QProcess crashed;
    sandbox.start(crashed, sandbox.arguments(target), "crashed");
    QVERIFY(sandbox.waitForRecord("ps-count")); // the first bex is listing
    // On Unix this sends SIGKILL, so bex gets no chance to clean up.
    crashed.kill();
    QVERIFY(crashed.waitForFinished());
    // The lock stays behind, outside the target directory.
    QVERIFY(QFileInfo::exists(userLockPlace().directory + '/' + lockFileName(target)));

    sandbox.installFakePs(0);
    // The first pass has to get past the dead helper's lock, the second past whatever a normal run
    // leaves behind.
    for (const QString &name : {QStringLiteral("next"), QStringLiteral("after")}) {
        const BexRun run = sandbox.run(sandbox.arguments(target), name);
        QCOMPARE(run.exitCode, 0);
    }
    QCOMPARE(sandbox.record("component-runs"), QByteArray("ran\nran\n"));
}

void UpdateLockEndToEndTest::lockLastsAsLongAsTheComponent()
{
    Sandbox sandbox;
    sandbox.hangLimitMs = 60000;
    sandbox.installFakePs(0);
    // This component blocks until the go record appears, which lets the test decide when unpacking
    // ends. It writes its run line before component-started, so the count is complete once the
    // test sees the latter. The copy at the end provides the korva to relaunch.
    sandbox.installComponent(R"(#!/bin/sh
echo ran >> "$BEX_TEST_RECORD/component-runs"
echo started > "$BEX_TEST_RECORD/component-started"
while [ ! -e "$BEX_TEST_RECORD/go" ]; do sleep 0.05; done
cp "$BEX_FAKE_KORVA" ./korva
)");
    const QString target = sandbox.path("target");
    const QString lockPath = updateLockPath(target);
    QVERIFY(!lockPath.isEmpty());

    // bex's whole process group is killed while the component, in a session of
    // its own, unpacks.
    ChildProcess killed;
    // bex becomes the leader of its own process group, so the group's id equals its process id and
    // the signal below does not reach the test itself.
    killed.setChildProcessModifier([] { ::setpgid(0, 0); });
    sandbox.start(killed, sandbox.arguments(target, "log-killed"), "killed");
    QVERIFY(killed.waitForStarted());
    QVERIFY(sandbox.waitForRecord("component-started"));
    // A negative id addresses a whole group: for process 4321, kill(-4321) signals every process
    // in group 4321.
    QCOMPARE(::kill(-pid_t(killed.processId()), SIGKILL), 0);
    QVERIFY(killed.waitForFinished());

    // The bex that started the update is dead by now, so this refusal is owed to the component
    // alone.
    const BexRun second = sandbox.run(sandbox.arguments(target, "log-second"), "second");
    QCOMPARE(second.exitCode, 4);
    QCOMPARE(sandbox.record("component-runs"), QByteArray("ran\n"));
    QVERIFY(isUpdateLockHeld(lockPath));

    // Once the component has ended, nothing holds the lock, and the relaunched
    // korva, which runs on, does not either.
    sandbox.writeFile("record/go", "");
    QDeadlineTimer deadline(60000); // catches a hang only
    // The component is not a child of this test, which therefore cannot wait for its exit and
    // polls the lock instead.
    while (isUpdateLockHeld(lockPath) && !deadline.hasExpired())
        QTest::qWait(20);
    QVERIFY2(!isUpdateLockHeld(lockPath), "the lock outlived the component");
    // Keeps the relaunched korva running until the named file exists, so the lock is examined
    // while korva is alive. The go record is still there, so the third run's component does not
    // block.
    sandbox.environment.insert("BEX_TEST_KORVA_WAIT", sandbox.path("korva-may-go"));
    const BexRun third = sandbox.run(sandbox.arguments(target, "log-third"), "third");
    QCOMPARE(third.exitCode, 0);
    QVERIFY(sandbox.waitForRecord("korva-pid"));
    QVERIFY2(!isUpdateLockHeld(lockPath), "the relaunched korva holds the lock");
    sandbox.writeFile("korva-may-go", "");
    QVERIFY(sandbox.waitForRecord("korva-done"));
    // One line comes from the killed run's component and one from the third run; the refused
    // second run added none.
    QCOMPARE(sandbox.record("component-runs"), QByteArray("ran\nran\n"));
}

// Both runs write to log/BEX.trace, the second while the first is still listing. The test checks
// that each line is whole, then takes out the second run's messages and expects exactly the first
// run's trace to remain, in order.
void UpdateLockEndToEndTest::runsSharingATraceFolderKeepEveryLine()
{
    Sandbox sandbox;
    sandbox.installFakePs(3);
    sandbox.installComponent(countingComponent());
    const QString target = sandbox.path("target");

    QProcess first;
    sandbox.start(first, sandbox.arguments(target), "first");
    QVERIFY(sandbox.waitForRecord("ps-count"));
    const BexRun second = sandbox.run(sandbox.arguments(target), "second");
    QCOMPARE(second.exitCode, 4);
    QCOMPARE(sandbox.finish(first, "first").exitCode, 0);

    QFile file(sandbox.path("log/BEX.trace"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString trace = QString::fromLatin1(file.readAll());
    QVERIFY(trace.endsWith("\r\n"));
    // Every line whole: a banner line or "file[line]: message".
    static const QRegularExpression wellFormed(QStringLiteral(
        "^(/{70}|\\w+\\.cpp: TRACE session beginning .*|Application Version: .*|\\w+\\.cpp\\[\\d+\\]: .*)$"));
    QStringList messages;
    // Dropping the final "\r\n" keeps split() from yielding an empty last line, which would not
    // match the pattern.
    for (const QString &line : trace.chopped(2).split("\r\n")) {
        QVERIFY2(wellFormed.match(line).hasMatch(), qPrintable(line));
        // Banner lines are left out. From "x.cpp[7]: Rcv'd 8 args" the message kept is "Rcv'd 8
        // args", the text after the three characters "]: ".
        if (line.contains("]: "))
            messages << line.mid(line.indexOf("]: ") + 3);
    }
    // Two banners show that the second run did not truncate the first run's trace.
    QCOMPARE(trace.count("TRACE session beginning"), 2);
    // The second run's lines: its "Rcv'd" came after the first run's, its exit
    // line before the first run's.
    QCOMPARE(messages.count("Another update is in progress for [" + target + "]"), 1);
    messages.removeOne("Another update is in progress for [" + target + "]");
    messages.removeAt(messages.lastIndexOf("Rcv'd 8 args"));
    // removeOne takes the earliest match, which is the second run's exit line, whereas the line
    // above needs lastIndexOf to find the later "Rcv'd".
    messages.removeOne("Exiting KORVA Update Helper");
    QCOMPARE(messages, successTrace(8, 3, sandbox.path("component"), target, QString()));
}

void UpdateLockEndToEndTest::oneLockPerUserWhereverBexStarts_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("firstValue");
    // An empty value means that the variable is not set at all for that run.
    QTest::addColumn<QString>("secondValue");
    // A desktop session's bex and one from cron or su, which have no runtime directory.
    QTest::newRow("with and without XDG_RUNTIME_DIR") << "XDG_RUNTIME_DIR" << "runtime" << QString();
    QTest::newRow("other temporary directories") << "TMPDIR" << "tmp-first" << "tmp-second";
}

void UpdateLockEndToEndTest::oneLockPerUserWhereverBexStarts()
{
    QFETCH(QString, variable);
    QFETCH(QString, firstValue);
    QFETCH(QString, secondValue);
    Sandbox sandbox;
    sandbox.installFakePs(3);
    sandbox.installComponent(countingComponent());
    const QString target = sandbox.path("target");
    // This comes before setVariable, so the TMPDIR row runs without a runtime directory and the
    // other row can still set one.
    sandbox.environment.remove("XDG_RUNTIME_DIR"); // as cron or su start bex
    // Removing first makes an empty value leave the variable unset. Any other value becomes a
    // folder created inside the sandbox and passed as a full path.
    const auto setVariable = [&](const QString &value) {
        sandbox.environment.remove(variable);
        if (!value.isEmpty()) {
            QDir(sandbox.path()).mkpath(value);
            sandbox.environment.insert(variable, sandbox.path(value));
        }
    };

    setVariable(firstValue);
    QProcess first;
    sandbox.start(first, sandbox.arguments(target, "log-first"), "first");
    QVERIFY(sandbox.waitForRecord("ps-count")); // the first bex is listing
    setVariable(secondValue);
    const BexRun second = sandbox.run(sandbox.arguments(target, "log-second"), "second");
    // The second bex finds the first one's lock although its environment differs, for example
    // TMPDIR at tmp-second instead of tmp-first.
    QCOMPARE(second.exitCode, 4);
    QCOMPARE(sandbox.finish(first, "first").exitCode, 0);
    QCOMPARE(sandbox.record("component-runs"), QByteArray("ran\n"));
}

QTEST_GUILESS_MAIN(UpdateLockEndToEndTest)
#include "tst_updatelock_e2e.moc"
