// bex where nobody controls its surroundings, through the real binary: outputs
// that nobody reads or that are full, standard streams that are closed, a trace
// file that cannot be written, a terminal that hangs up.

#include "childprocess.h"
#include "sandbox.h"

#include <QStandardPaths>
#include <QTest>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

class SurroundingsEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void deadOutputsHarmNeitherComponentNorKorva_data();
    void deadOutputsHarmNeitherComponentNorKorva();
    void fullOutputNeverHoldsUpTheComponent();
    void fullStandardErrorNeverHoldsUpBex();
    void socketWithoutPeerIsNotPassedToKorva();
    void hungUpTerminalIsNotPassedToKorva();
    void closedStandardStreamsAreNeverReused();
    void unwritableTraceCostsOneLine_data();
    void unwritableTraceCostsOneLine();
    void hangUpDoesNotStopBex();
    void terminalNeverStopsTheComponent();
    void inheritedDescriptorsAreClosedAtStart();
};

namespace {

// Prints to both outputs, then records that it got to its end.
QByteArray talkativeComponent(int kibibytes)
{
    return Sandbox::defaultComponent() + R"(
echo "component says hello"
echo "component warns" >&2
head -c )" + QByteArray::number(kibibytes * 1024) + R"( /dev/zero
head -c )" + QByteArray::number(kibibytes * 1024) + R"( /dev/zero >&2
echo finished > "$BEX_TEST_RECORD/component-finished"
)";
}

struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;
    Pipe()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            qFatal("pipe2 failed");
        readEnd = ends[0];
        writeEnd = ends[1];
    }
    ~Pipe()
    {
        ::close(readEnd);
        ::close(writeEnd);
    }
};

void closeReadEnd(Pipe &pipe)
{
    ::close(pipe.readEnd);
    pipe.readEnd = -1;
}

QStringList korvaOutputs(const Sandbox &sandbox)
{
    return QString::fromLocal8Bit(sandbox.record("korva-outputs")).split('\n', Qt::SkipEmptyParts);
}

} // namespace

void SurroundingsEndToEndTest::deadOutputsHarmNeitherComponentNorKorva_data()
{
    QTest::addColumn<bool>("outputDead");
    QTest::addColumn<bool>("errorDead");
    QTest::newRow("both without a reader") << true << true;
    QTest::newRow("output without a reader") << true << false;
    QTest::newRow("error without a reader") << false << true;
}

void SurroundingsEndToEndTest::deadOutputsHarmNeitherComponentNorKorva()
{
    QFETCH(bool, outputDead);
    QFETCH(bool, errorDead);
    Sandbox sandbox;
    sandbox.installFakePs(1);
    sandbox.installComponent(talkativeComponent(256));
    Pipe pipe;
    closeReadEnd(pipe); // as when korva started bex with pipes and exited

    ChildProcess bex;
    bex.setChildProcessModifier([&] {
        if (outputDead)
            ::dup2(pipe.writeEnd, STDOUT_FILENO);
        if (errorDead)
            ::dup2(pipe.writeEnd, STDERR_FILENO);
    });
    sandbox.start(bex, sandbox.arguments(sandbox.path("target")), "bex");
    const BexRun run = sandbox.finish(bex, "bex");

    QVERIFY(run.finished);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(sandbox.record("component-finished"), QByteArray("finished\n"));
    QCOMPARE(sandbox.traceMessages(), successTrace(8, 1, sandbox.path("component"), sandbox.path("target"), ""));
    // korva outlives bex: the null device stands in for an output without a reader.
    QVERIFY(sandbox.waitForRecord("korva-done"));
    QCOMPARE(korvaOutputs(sandbox),
             (QStringList{outputDead ? "/dev/null" : sandbox.path("bex.stdout"),
                          errorDead ? "/dev/null" : sandbox.path("bex.stderr")}));
    if (!outputDead)
        QVERIFY(run.standardOutput.startsWith("component says hello\n"));
    if (!errorDead)
        QVERIFY(run.standardError.contains("component warns\n"));
}

void SurroundingsEndToEndTest::fullOutputNeverHoldsUpTheComponent()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    sandbox.installComponent(talkativeComponent(1024));
    Pipe pipe; // its reader stays, but never reads: the pipe fills up at once
    sandbox.hangLimitMs = 60000;

    ChildProcess bex;
    bex.setChildProcessModifier([&] {
        ::dup2(pipe.writeEnd, STDOUT_FILENO);
        ::dup2(pipe.writeEnd, STDERR_FILENO);
    });
    sandbox.start(bex, sandbox.arguments(sandbox.path("target")), "bex");
    const BexRun run = sandbox.finish(bex, "bex");

    QVERIFY2(run.finished, "bex or the component blocked on a full output");
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(sandbox.record("component-finished"), QByteArray("finished\n"));
    QVERIFY(sandbox.waitForRecord("korva-done"));
    // A reader is still there, so korva gets bex's outputs.
    const QStringList outputs = korvaOutputs(sandbox);
    QCOMPARE(outputs.size(), 2);
    QVERIFY2(outputs.at(0).startsWith("pipe:") && outputs.at(1) == outputs.at(0), qPrintable(outputs.join(' ')));
}

// The listings echoed to standard error fill its pipe after a few listings.
void SurroundingsEndToEndTest::fullStandardErrorNeverHoldsUpBex()
{
    Sandbox sandbox;
    sandbox.hangLimitMs = 60000;
    sandbox.installFakePsScript(Sandbox::countListings() + R"(
echo "    PID TTY          TIME CMD"
[ "$count" -lt 3 ] && echo "   $BEX_TEST_LIVE_PID pts/0    00:00:00 korva"
)" + Sandbox::psSelfLine() + R"(
i=0
while [ $i -lt 2000 ]; do
  echo "  $((i + 10000)) ?        00:00:00 a-worker-with-a-rather-long-name-$i"
  i=$((i + 1))
done
)");
    sandbox.installComponent();
    Pipe pipe; // its reader stays, but never reads

    ChildProcess bex;
    bex.setChildProcessModifier([&] { ::dup2(pipe.writeEnd, STDERR_FILENO); });
    sandbox.start(bex, sandbox.arguments(sandbox.path("target")), "bex");
    const BexRun run = sandbox.finish(bex, "bex");

    QVERIFY2(run.finished, "bex blocked on its standard error");
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(sandbox.traceMessages().mid(1, 6), listingTrace(3));
    QVERIFY(sandbox.waitForRecord("korva-done"));
}

// A socket whose other end has closed polls as hung up, and nothing else tells:
// the component prints nothing, so no write finds it gone.
void SurroundingsEndToEndTest::socketWithoutPeerIsNotPassedToKorva()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    sandbox.installComponent();
    int ends[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ::close(ends[1]);

    ChildProcess bex;
    bex.setChildProcessModifier([&] { ::dup2(ends[0], STDOUT_FILENO); });
    sandbox.start(bex, sandbox.arguments(sandbox.path("target")), "bex");
    const BexRun run = sandbox.finish(bex, "bex");
    ::close(ends[0]);

    QCOMPARE(run.exitCode, 0);
    QVERIFY(sandbox.waitForRecord("korva-done"));
    QCOMPARE(korvaOutputs(sandbox).value(0), QStringLiteral("/dev/null"));
}

void SurroundingsEndToEndTest::hungUpTerminalIsNotPassedToKorva()
{
    Sandbox sandbox;
    sandbox.installFakePs(1);
    sandbox.installComponent(); // prints nothing: only the check at relaunch can tell
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(master >= 0);
    QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
    const QByteArray terminal = ::ptsname(master);

    ChildProcess bex;
    bex.setChildProcessModifier([&] {
        const int slave = ::open(terminal.constData(), O_RDWR | O_NOCTTY);
        ::dup2(slave, STDOUT_FILENO);
        ::dup2(slave, STDERR_FILENO);
        ::close(slave);
    });
    sandbox.start(bex, sandbox.arguments(sandbox.path("target")), "bex");
    QVERIFY(bex.waitForStarted());
    ::close(master); // the terminal window closes while bex waits for korva
    const BexRun run = sandbox.finish(bex, "bex");

    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QVERIFY(sandbox.waitForRecord("korva-done"));
    QCOMPARE(korvaOutputs(sandbox), (QStringList{"/dev/null", "/dev/null"}));
}

void SurroundingsEndToEndTest::closedStandardStreamsAreNeverReused()
{
    Sandbox sandbox;
    sandbox.installFakePs(2); // listings are echoed to standard error
    sandbox.installComponent();

    ChildProcess bex;
    bex.setChildProcessModifier([] {
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
    });
    sandbox.start(bex, sandbox.arguments(sandbox.path("target")), "bex");
    const BexRun run = sandbox.finish(bex, "bex");

    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    // The trace holds its own lines only, none of the echoed listings.
    QCOMPARE(sandbox.traceMessages(), successTrace(8, 2, sandbox.path("component"), sandbox.path("target"), ""));
    QVERIFY(sandbox.waitForRecord("korva-done"));
    QCOMPARE(korvaOutputs(sandbox), (QStringList{"/dev/null", "/dev/null"}));
    QStringList descriptors = QString::fromLatin1(sandbox.record("korva-fds")).split('\n', Qt::SkipEmptyParts);
    descriptors.sort();
    QCOMPARE(descriptors, (QStringList{"0", "1", "2"}));
}

void SurroundingsEndToEndTest::unwritableTraceCostsOneLine_data()
{
    QTest::addColumn<QString>("output");   // -o, relative to the sandbox; null: no -o
    QTest::addColumn<QString>("tracePath"); // as bex names it
    QTest::addColumn<QString>("reason");

    QTest::newRow("folder under a regular file") << "plain/log" << "plain/log/BEX.trace" << "Not a directory";
    if (::geteuid() != 0) // root may write /BEX.trace
        QTest::newRow("no -o") << QString() << "/BEX.trace" << "Permission denied";
}

void SurroundingsEndToEndTest::unwritableTraceCostsOneLine()
{
    QFETCH(QString, output);
    QFETCH(QString, tracePath);
    QFETCH(QString, reason);
    Sandbox sandbox;
    sandbox.installFakePs(3);
    sandbox.installComponent();
    sandbox.writeFile("plain", "a regular file\n");
    QStringList arguments = sandbox.arguments(sandbox.path("target"), output);
    if (output.isNull())
        arguments = arguments.mid(0, 5);

    const BexRun run = sandbox.run(arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    const QByteArray warning = "bex: cannot open the trace file " + QFile::encodeName(tracePath) + " (" + reason.toLatin1()
        + "); going on without a trace\n";
    QVERIFY2(run.standardError.startsWith(warning), run.standardError.constData());
    QCOMPARE(run.standardError.count("bex: "), 1);
    QVERIFY2(!run.standardError.contains("QIODevice"), run.standardError.constData());
    QVERIFY(sandbox.waitForRecord("korva-done"));
}

void SurroundingsEndToEndTest::hangUpDoesNotStopBex()
{
    Sandbox sandbox;
    sandbox.installFakePs(3);
    sandbox.installComponent();
    QProcess bex;
    sandbox.start(bex, sandbox.arguments(sandbox.path("target")), "bex");
    QVERIFY(sandbox.waitForRecord("ps-count")); // bex is waiting for korva
    // As when the terminal it was started from closes.
    QCOMPARE(::kill(pid_t(bex.processId()), SIGHUP), 0);
    const BexRun run = sandbox.finish(bex, "bex");

    QVERIFY(run.finished);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(sandbox.traceMessages(), successTrace(8, 3, sandbox.path("component"), sandbox.path("target"), ""));
    // What bex ignores, its children do not.
    QVERIFY(sandbox.waitForRecord("korva-done"));
    QCOMPARE(sandbox.record("korva-sighup"), QByteArray("default\n"));
}


void SurroundingsEndToEndTest::terminalNeverStopsTheComponent()
{
    Sandbox sandbox;
    sandbox.hangLimitMs = 60000;
    sandbox.installFakePs(0);
    // Sets up the terminal that korva was started from, as an installer might.
    sandbox.installComponent(Sandbox::defaultComponent() + R"(
stty sane < "$BEX_TEST_TERMINAL" 2> "$BEX_TEST_RECORD/stty-errors"
echo $? > "$BEX_TEST_RECORD/stty-status"
)");
    // korva started bex from a shell in a terminal, without a session of its own.
    QByteArray command = "#!/bin/sh\nBEX_TEST_TERMINAL=$(tty) exec";
    for (const QString &argument : QStringList{bexBinary()} + sandbox.arguments(sandbox.path("target")))
        command += " '" + QFile::encodeName(argument) + "'";
    sandbox.writeScript("in-terminal", command + "\n");
    const QString script = QStandardPaths::findExecutable("script");
    QVERIFY2(!script.isEmpty(), "script (util-linux) is missing");
    sandbox.program = script;
    sandbox.programArguments = QStringList{"-qec", sandbox.path("in-terminal"), "/dev/null"};
    const BexRun run = sandbox.run({});

    QVERIFY2(run.finished, "a terminal stopped the component");
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(sandbox.record("stty-status"), QByteArray("0\n"));
    // bex led the terminal's session, which its exit hangs up: korva is elsewhere.
    QVERIFY(sandbox.waitForRecord("korva-session"));
    QVERIFY(sandbox.record("korva-session").trimmed() != QByteArray::number(qint64(sandbox.status().value("pid").toDouble())));
    QVERIFY(sandbox.waitForRecord("korva-pid"));
}

void SurroundingsEndToEndTest::inheritedDescriptorsAreClosedAtStart()
{
    Sandbox sandbox;
    sandbox.hangLimitMs = 60000;
    sandbox.installFakePs(1000); // korva stays listed: bex waits until stopped
    sandbox.installComponent();
    // A pipe whose reader waits for its end, handed to bex without close-on-exec.
    int ends[2];
    QCOMPARE(::pipe(ends), 0);
    QProcess bex;
    sandbox.start(bex, sandbox.arguments(sandbox.path("target")), "bex");
    QVERIFY(bex.waitForStarted());
    ::close(ends[1]);
    QVERIFY(sandbox.waitForRecord("ps-count"));

    pollfd reader{ends[0], POLLIN, 0};
    const int ready = ::poll(&reader, 1, 30000); // catches a hang only
    char byte;
    const bool ended = ready == 1 && ::read(ends[0], &byte, 1) == 0;
    ::close(ends[0]);
    const bool bexStillWaits = bex.state() == QProcess::Running;
    ::kill(pid_t(bex.processId()), SIGTERM);
    const BexRun run = sandbox.finish(bex, "bex");
    QVERIFY(bexStillWaits);
    QVERIFY2(ended, "bex kept the inherited pipe open");
    QCOMPARE(run.exitCode, 5);
}

QTEST_GUILESS_MAIN(SurroundingsEndToEndTest)
#include "tst_surroundings_e2e.moc"
