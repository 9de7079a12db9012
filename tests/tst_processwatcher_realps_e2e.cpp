// bex against real "ps" programs (procps, also under variables that change its
// listing, BusyBox and toybox) and
// a real process named korva. Runs alone: it reads the real process list, where
// other tests' korvas would show up.

#include "sandbox.h"

#include <QStandardPaths>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

class RealProcessListTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void unpacksOnlyAfterKorvaHasEnded_data();
    void unpacksOnlyAfterKorvaHasEnded();
    void exitedKorvaNotYetReapedDoesNotHoldTheUpdate_data();
    void exitedKorvaNotYetReapedDoesNotHoldTheUpdate();
    void korvaWithDefunctAmongItsArgumentsHoldsTheUpdate();
};

namespace {

QString copyOf(const QString &program, const Sandbox &sandbox)
{
    const QString copy = sandbox.path("korva");
    const QString original = QStandardPaths::findExecutable(program);
    return !original.isEmpty() && QFile::copy(original, copy) ? copy : QString();
}

// Puts the chosen ps first on PATH: "procps" leaves the machine's own, "procps
// with PS_FORMAT" sets a format of its own in bex's environment, "busybox" makes
// ps BusyBox's applet.
void choosePs(Sandbox &sandbox, const QString &ps)
{
    if (ps == QLatin1String("procps with PS_FORMAT"))
        sandbox.environment.insert("PS_FORMAT", "pid,comm");
    // procps cuts the command column to fit: "korva" would be listed as "kor".
    if (ps == QLatin1String("procps with COLUMNS"))
        sandbox.environment.insert("COLUMNS", "28");
    // procps then reads -e as BSD's "show the environment" and lists only the
    // processes of bex's terminal: none at all, without one.
    if (ps == QLatin1String("procps with I_WANT_A_BROKEN_PS"))
        sandbox.environment.insert("I_WANT_A_BROKEN_PS", "1");
    if (ps == QLatin1String("busybox") || ps == QLatin1String("toybox")) {
        const QString multicall = QStandardPaths::findExecutable(ps);
        QVERIFY2(!multicall.isEmpty(), qPrintable(ps + " is missing: scripts/setup installs it"));
        QVERIFY(QFile::link(multicall, sandbox.path("bin/ps")));
    }
}

// The component asks procps whether korva still runs (a zombie that the test
// has not reaped yet has ended) and records the answer in korva-at-unpack.
QByteArray korvaCheckingComponent()
{
    return Sandbox::defaultComponent() + R"(
if /bin/ps -e -o stat=,comm= | grep -q '^[^Z]* korva$'; then state=running; else state=gone; fi
echo "$state" > "$BEX_TEST_RECORD/korva-at-unpack"
)";
}

void addPsRows()
{
    QTest::addColumn<QString>("ps");
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("procps") << "procps" << QByteArray("PID TTY          TIME CMD");
    QTest::newRow("procps with PS_FORMAT") << "procps with PS_FORMAT"
                                           << QByteArray("PID TTY          TIME CMD");
    QTest::newRow("procps with COLUMNS") << "procps with COLUMNS" << QByteArray("PID TTY          TIME CMD");
    QTest::newRow("procps with I_WANT_A_BROKEN_PS") << "procps with I_WANT_A_BROKEN_PS"
                                                    << QByteArray("PID TTY          TIME CMD");
    QTest::newRow("busybox") << "busybox" << QByteArray("PID   USER     COMMAND");
    QTest::newRow("toybox") << "toybox" << QByteArray("PID TTY          TIME CMD");
}

} // namespace

void RealProcessListTest::unpacksOnlyAfterKorvaHasEnded_data()
{
    addPsRows();
}

void RealProcessListTest::unpacksOnlyAfterKorvaHasEnded()
{
    QFETCH(QString, ps);
    QFETCH(QByteArray, header);
    Sandbox sandbox;
    choosePs(sandbox, ps);
    QVERIFY(!copyOf("sleep", sandbox).isEmpty());

    sandbox.installComponent(korvaCheckingComponent());

    // Started by its path, with arguments, as BusyBox's ps then shows it.
    QProcess korva;
    korva.start(sandbox.path("korva"), {"5"});
    QVERIFY(korva.waitForStarted());
    bool korvaEnded = false;
    connect(&korva, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this, [&] { korvaEnded = true; });

    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QVERIFY(run.finished);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 0);
    QVERIFY(korvaEnded || korva.waitForFinished(10000));
    QCOMPARE(sandbox.record("korva-at-unpack"), QByteArray("gone\n"));

    const QStringList trace = sandbox.traceMessages();
    QVERIFY2(trace.count("Looking for [korva*] in process list") >= 2, qPrintable(trace.join('\n')));
    QCOMPARE(trace.count("Process [korva*] not in process list"), 1);
    QCOMPARE(trace.last(), QStringLiteral("Exiting KORVA Update Helper"));
    QVERIFY(run.standardError.contains(header));
}

void RealProcessListTest::exitedKorvaNotYetReapedDoesNotHoldTheUpdate_data()
{
    addPsRows();
}

void RealProcessListTest::exitedKorvaNotYetReapedDoesNotHoldTheUpdate()
{
    QFETCH(QString, ps);
    Sandbox sandbox;
    choosePs(sandbox, ps);
    const QString korva = copyOf("true", sandbox);
    QVERIFY(!korva.isEmpty());
    sandbox.installComponent();

    // A child that has exited and is not waited for stays listed as korva.
    const QByteArray program = QFile::encodeName(korva);
    const pid_t zombie = ::fork();
    if (zombie == 0) {
        ::execl(program.constData(), "korva", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    QVERIFY(zombie > 0);
    siginfo_t info{};
    QCOMPARE(::waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);

    sandbox.hangLimitMs = 60000;
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    ::waitpid(zombie, nullptr, 0);
    QVERIFY2(run.finished, "bex waited for a korva that has exited and is not yet reaped");
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.standardError.contains(QByteArray::number(zombie) + " "));
    QCOMPARE(sandbox.traceMessages().mid(1, 3), listingTrace(0));
}

// BusyBox shows command lines: a live korva may end its own with "<defunct>".
void RealProcessListTest::korvaWithDefunctAmongItsArgumentsHoldsTheUpdate()
{
    Sandbox sandbox;
    choosePs(sandbox, "busybox");
    QVERIFY(!copyOf("sh", sandbox).isEmpty());
    sandbox.installComponent(korvaCheckingComponent());
    QProcess korva;
    korva.start(sandbox.path("korva"), {"-c", "sleep 3; :", "<defunct>"});
    QVERIFY(korva.waitForStarted());

    sandbox.hangLimitMs = 60000;
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.standardError.contains("korva -c sleep 3; : <defunct>"));
    QCOMPARE(sandbox.record("korva-at-unpack"), QByteArray("gone\n"));
    korva.waitForFinished();
}

QTEST_GUILESS_MAIN(RealProcessListTest)
#include "tst_processwatcher_realps_e2e.moc"
