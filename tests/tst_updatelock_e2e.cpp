// One update at a time per target directory, through the real binary.

#include "sandbox.h"

#include <QDir>
#include <QTest>

class UpdateLockEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void secondHelperForTheSameTargetRefuses();
    void lockOfADeadHelperDoesNotBlock();
};

namespace {

QByteArray countingComponent()
{
    return Sandbox::defaultComponent() + R"(
echo ran >> "$BEX_TEST_RECORD/component-runs"
)";
}

} // namespace

void UpdateLockEndToEndTest::secondHelperForTheSameTargetRefuses()
{
    Sandbox sandbox;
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
    QCOMPARE(sandbox.traceMessages("log-second/BEX.trace"),
             (QStringList{"Rcv'd 8 args", "Another update is in progress for [" + target + "]",
                          "Exiting KORVA Update Helper"}));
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
    sandbox.installFakePs(1000);
    sandbox.installComponent(countingComponent());
    const QString target = sandbox.path("target");

    QProcess crashed;
    sandbox.start(crashed, sandbox.arguments(target), "crashed");
    QVERIFY(sandbox.waitForRecord("ps-count")); // the first bex is listing
    crashed.kill();
    QVERIFY(crashed.waitForFinished());
    // The lock stays behind, outside the target directory.
    QCOMPARE(QDir(sandbox.path("runtime")).entryList({"*.lock"}).size(), 1);

    sandbox.installFakePs(0);
    for (const QString &name : {QStringLiteral("next"), QStringLiteral("after")}) {
        const BexRun run = sandbox.run(sandbox.arguments(target), name);
        QCOMPARE(run.exitCode, 0);
    }
    QCOMPARE(sandbox.record("component-runs"), QByteArray("ran\nran\n"));
}

QTEST_GUILESS_MAIN(UpdateLockEndToEndTest)
#include "tst_updatelock_e2e.moc"
