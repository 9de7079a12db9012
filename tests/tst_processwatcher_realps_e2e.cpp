// bex against the machine's own "ps" and a real process named korva. Runs alone:
// it reads the real process list, where other tests' korvas would show up.

#include "sandbox.h"

#include <QStandardPaths>
#include <QTest>

class RealProcessListTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void unpacksOnlyAfterKorvaHasEnded();
};

void RealProcessListTest::unpacksOnlyAfterKorvaHasEnded()
{
    Sandbox sandbox;
    const QString sleep = QStandardPaths::findExecutable("sleep");
    QVERIFY(!sleep.isEmpty());
    QVERIFY(QFile::copy(sleep, sandbox.path("korva")));

    // The component asks the real ps whether korva is still there.
    sandbox.installComponent(Sandbox::defaultComponent() + R"(
if ps -e -o comm= | grep -qx korva; then state=running; else state=gone; fi
echo "$state" > "$BEX_TEST_RECORD/korva-at-unpack"
)");

    QProcess korva;
    korva.start(sandbox.path("korva"), {"5"});
    QVERIFY(korva.waitForStarted());
    bool korvaEnded = false;
    connect(&korva, &QProcess::finished, this, [&] { korvaEnded = true; });

    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QVERIFY(run.finished);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 0);
    QVERIFY(korvaEnded);
    QCOMPARE(sandbox.record("korva-at-unpack"), QByteArray("gone\n"));

    const QStringList trace = sandbox.traceMessages();
    QVERIFY2(trace.count("Looking for [korva*] in process list") >= 2, qPrintable(trace.join('\n')));
    QCOMPARE(trace.count("Process [korva*] not in process list"), 1);
    QCOMPARE(trace.last(), QStringLiteral("Exiting KORVA Update Helper"));
    QVERIFY(run.standardError.contains("PID TTY"));
}

QTEST_GUILESS_MAIN(RealProcessListTest)
#include "tst_processwatcher_realps_e2e.moc"
