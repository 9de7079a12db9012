// The controller's wait routine, in this process.

#include "updatehelper.h"

#include <QTest>
#include <QTimer>

class UpdateHelperTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void waitHandlesEventsOncePerPass();
};

// Events are handled once, at the start of a wait, then the wait sleeps: a
// source of events that never runs dry (a timer that is always due, as a
// child's notifications can be) must not keep the wait handling events.
void UpdateHelperTest::waitHandlesEventsOncePerPass()
{
    QTimer alwaysDue;
    int handled = 0;
    connect(&alwaysDue, &QTimer::timeout, this, [&handled] { ++handled; });
    alwaysDue.start(0);
    waitWithEvents(300);
    waitWithEvents(300);
    QVERIFY2(handled >= 1 && handled <= 4, qPrintable(QStringLiteral("handled %1 times").arg(handled)));
}

QTEST_GUILESS_MAIN(UpdateHelperTest)
#include "tst_updatehelper.moc"
