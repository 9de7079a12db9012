// Which failed updates left the installation as it was, so that the installed
// korva may be relaunched, and why the others may not.

#include "recovery.h"

#include <QTest>

// addColumn and QFETCH carry the step as a meta-type, so the macro has to stand at global scope
// before the table uses it.
Q_DECLARE_METATYPE(StatusFile::Step)

class RecoveryTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reasonNotToRelaunch_data();
    void reasonNotToRelaunch();
};

void RecoveryTest::reasonNotToRelaunch_data()
{
    using Step = StatusFile::Step;
    QTest::addColumn<StatusFile::Step>("step");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("crashed");
    QTest::addColumn<int>("stopSignal");
    QTest::addColumn<QString>("reason"); // empty: relaunch

    QTest::newRow("refused signature") << Step::Signature << -1 << false << 0 << "";
    // In this table -1 is the exit code of a step where no component ran to an end. It does not
    // stand in the way of a relaunch, unlike code 3 below.
    QTest::newRow("component missing or unable to start") << Step::Unpack << -1 << false << 0 << "";
    QTest::newRow("component changed nothing") << Step::Unpack << 1 << false << 0 << "";
    QTest::newRow("component half in place")
        << Step::Unpack << 3 << false << 0 << "the component exited with code 3: the installation may have changed";
    QTest::newRow("component exited 0 yet failed after") // not a failure of the unpack: never seen as one
        << Step::Relaunch << 0 << false << 0 << "the new version could not be started";
    // With crashed set, exitCode holds a signal number. The same 1 that means "changed nothing"
    // after an ordinary exit therefore blocks the relaunch here.
    QTest::newRow("component crashed with signal 1")
        << Step::Unpack << 1 << true << 0 << "the component was killed by signal 1: the installation may have changed";
    // Exit code 1 alone would allow the relaunch (see the row without a stop); the stop signal
    // overrides it.
    QTest::newRow("component changed nothing, but a stop came")
        << Step::Unpack << 1 << false << 15 << "a stop signal (15) came";
    QTest::newRow("refused, but a stop came") << Step::Signature << -1 << false << 2 << "a stop signal (2) came";
    QTest::newRow("process list") << Step::Listing << -1 << false << 0 << "the process list could not be read";
    QTest::newRow("install directory")
        << Step::Directory << -1 << false << 0 << "the install directory could not be entered";
}

void RecoveryTest::reasonNotToRelaunch()
{
    QFETCH(StatusFile::Step, step);
    QFETCH(int, exitCode);
    QFETCH(bool, crashed);
    QFETCH(int, stopSignal);
    QFETCH(QString, reason);
    // The leading :: is needed: inside the class the plain name finds this slot, which takes no
    // arguments. A null and an empty QString compare equal, so either one passes in the rows that
    // expect a relaunch.
    QCOMPARE(::reasonNotToRelaunch(FailedUpdate{step, exitCode, crashed, stopSignal}), reason);
}

QTEST_GUILESS_MAIN(RecoveryTest)
#include "tst_recovery.moc"
