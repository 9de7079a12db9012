// Which ends of a freshly relaunched korva mean that it cannot run on this
// machine, so that its update is rolled back.

#include "healthwatch.h"

#include <QTest>

#include <csignal>

// Feeds hand-built KorvaEnd values, one per table row, to unableToRun() and describeEnd(), so the
// verdict and its wording are checked together without starting a process.
class HealthWatchTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void unableToRun_data();
    void unableToRun();
};

void HealthWatchTest::unableToRun_data()
{
    QTest::addColumn<bool>("ended");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("startError");
    QTest::addColumn<bool>("unable");
    QTest::addColumn<QString>("described");

    QTest::newRow("still running") << false << -1 << 0 << "" << false << "still running";
    QTest::newRow("not started") << true << -1 << 0 << "no korva" << true << "not started: no korva";
    // Shells use 127 for a command not found and 126 for one that cannot be executed; the rows for
    // 1 and 128 keep the match to exactly these two.
    QTest::newRow("a library missing") << true << 127 << 0 << "" << true << "exit code 127";
    QTest::newRow("cannot execute") << true << 126 << 0 << "" << true << "exit code 126";
    QTest::newRow("a quick command-line run") << true << 0 << 0 << "" << false << "exit code 0";
    QTest::newRow("an error of its own") << true << 1 << 0 << "" << false << "exit code 1";
    QTest::newRow("exit code 128") << true << 128 << 0 << "" << false << "exit code 128";
    for (int crash : {SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE, SIGSYS, SIGTRAP})
        QTest::addRow("crash by signal %d", crash)
            << true << -1 << crash << "" << true << QStringLiteral("killed by signal %1").arg(crash);
    // A user, the system or a closed pipe can cause these ends, so counting them as unable would
    // undo an update that works.
    for (int stop : {SIGTERM, SIGKILL, SIGINT, SIGHUP, SIGPIPE})
        QTest::addRow("ended by signal %d, not a crash", stop)
            << true << -1 << stop << "" << false << QStringLiteral("killed by signal %1").arg(stop);
}

void HealthWatchTest::unableToRun()
{
    QFETCH(bool, ended);
    QFETCH(int, exitCode);
    QFETCH(int, signal);
    QFETCH(QString, startError);
    const KorvaEnd end{ended, exitCode, signal, startError, QString()};
    // The leading :: is needed: inside this method the plain name finds the test slot, which takes
    // no argument.
    QTEST(::unableToRun(end), "unable");
    QTEST(describeEnd(end), "described");
}

QTEST_GUILESS_MAIN(HealthWatchTest)
#include "tst_healthwatch.moc"
