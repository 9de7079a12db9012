// What every child of bex starts with: only standard input, output and error of
// bex's descriptors, through the path children really take, and through each
// fallback of the descriptor marking (for kernels without close_range), forced
// by calling it directly.

#include "childprocess.h"
#include "descriptors.h"

#include <QProcess>
#include <QTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

class ChildProcessTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void childrenInheritOnlyTheStandardStreams();
    void listedDescriptorsAreMarked();
    void unreadableListFallsBackToTheLoop();

private:
    // Descriptors open without close-on-exec, one of them far up, as a process
    // may inherit them.
    QList<int> inherited;
};

namespace {

bool closedOnExec(int descriptor)
{
    return (::fcntl(descriptor, F_GETFD) & FD_CLOEXEC) != 0;
}

int openWithoutCloseOnExec(int wanted)
{
    const int opened = ::open("/dev/null", O_RDONLY);
    if (wanted < 0 || opened < 0)
        return opened;
    const int moved = ::dup2(opened, wanted);
    ::close(opened);
    return moved;
}

} // namespace

void ChildProcessTest::init()
{
    rlimit limit{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int high = int(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - 1;
    inherited = {openWithoutCloseOnExec(-1), openWithoutCloseOnExec(high)};
    for (int descriptor : inherited) {
        QVERIFY(descriptor > 2);
        QVERIFY(!closedOnExec(descriptor));
    }
}

void ChildProcessTest::cleanup()
{
    for (int descriptor : inherited)
        ::close(descriptor);
}

void ChildProcessTest::childrenInheritOnlyTheStandardStreams()
{
    ChildProcess child;
    prepareChildProcess(child);
    // The shell lists the descriptors it was started with.
    child.start("/bin/sh", {"-c", "ls /proc/$$/fd"});
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitCode(), 0);
    const QList<QByteArray> descriptors = child.readAllStandardOutput().split('\n');
    for (int descriptor : inherited)
        QVERIFY2(!descriptors.contains(QByteArray::number(descriptor)), qPrintable(QString::number(descriptor)));
    for (const char *standard : {"0", "1", "2"})
        QVERIFY(descriptors.contains(standard));
}

void ChildProcessTest::listedDescriptorsAreMarked()
{
    QVERIFY(markListedDescriptorsCloseOnExec("/proc/self/fd"));
    for (int descriptor : inherited)
        QVERIFY2(closedOnExec(descriptor), qPrintable(QString::number(descriptor)));
    // Standard input, output and error stay for the child.
    for (int descriptor = 0; descriptor <= 2; ++descriptor)
        QVERIFY(!closedOnExec(descriptor));
}

void ChildProcessTest::unreadableListFallsBackToTheLoop()
{
    QVERIFY(!markListedDescriptorsCloseOnExec("/nonexistent/fd"));
    QVERIFY(!closedOnExec(inherited.first()));
    markAllDescriptorsCloseOnExec();
    for (int descriptor : inherited)
        QVERIFY2(closedOnExec(descriptor), qPrintable(QString::number(descriptor)));
    for (int descriptor = 0; descriptor <= 2; ++descriptor)
        QVERIFY(!closedOnExec(descriptor));
}

QTEST_GUILESS_MAIN(ChildProcessTest)
#include "tst_childprocess.moc"
