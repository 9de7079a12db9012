// How bex reads the process list, through the real binary and a fake "ps".

#include "sandbox.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QStandardPaths>
#include <QTest>

// Each test builds a Sandbox of its own, installs a ps script and a component, runs bex and then
// reads what was left behind. Two kinds of evidence complement each other: the trace tells what
// bex decided, and the record files tell what really ran, such as how many listings came before
// the unpacking or whether the component was started at all.
class ProcessWatcherEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void waitsWhileKorvaIsListed();
    void matchesTheCommandNameColumn_data();
    void matchesTheCommandNameColumn();
    void readsTheWholeListing_data();
    void readsTheWholeListing();
    void listingLinesGoToStandardError();
    void failedListingStopsTheUpdate_data();
    void failedListingStopsTheUpdate();
    void hangingListingStopsTheUpdate();
    void psCannotBeToldAnotherFormat();
    void bexNamedLikeKorvaDoesNotWaitForItself();
    void bexesNamedLikeKorvaDoNotWaitForEachOther();
    void processNamedLikeBexThatIsNotBexHoldsTheWait();
};

namespace {

// Records how many listings had run when the component started.
QByteArray countingComponent()
{
    // The copy keeps the count as it stood at that moment. Three listings with korva and one
    // without give 4; a process list that never holds the wait gives 1.
    return Sandbox::defaultComponent() + R"(
cp "$BEX_TEST_RECORD/ps-count" "$BEX_TEST_RECORD/ps-count-at-unpack"
)";
}

QByteArray psListing(const QByteArray &processLine)
{
    // Only the first listing holds the given line, so a line that counts as korva costs exactly
    // one more listing. The line lands between double quotes in the script, which lets the shell
    // fill in $BEX_TEST_LIVE_PID when ps runs; it must therefore contain no double quote itself.
    // The self line follows in every listing, because bex refuses one that does not show bex.
    return Sandbox::countListings() + R"(
echo "    PID TTY          TIME CMD"
if [ "$count" -eq 0 ]; then
  printf '%s\n' ")" + processLine + R"("
fi
)" + Sandbox::psSelfLine() + R"(
)";
}

// Lists, as procps does, every process whose executable lies in the sandbox
// (bex among them), once the test has created record/list.
QByteArray sandboxProcessListing()
{
    // The raw string needs the delimiter "ps", since the script itself contains a parenthesis
    // followed by a quote, which would end a plain one. Each listing waits for record/list, so a
    // test can first start everything that should be seen. With /tmp/x/record as the record
    // folder, "sandbox" becomes /tmp/x, and /proc/4242 is printed as 4242. Errors are dropped
    // because a process may end between the steps.
    return Sandbox::countListings() + R"ps(
while [ ! -e "$BEX_TEST_RECORD/list" ]; do sleep 0.05; done
echo "    PID TTY          TIME CMD"
sandbox=${BEX_TEST_RECORD%/record}
for process in /proc/[0-9]*; do
  case $(readlink "$process/exe" 2>/dev/null) in
    "$sandbox"/*) echo "${process#/proc/} pts/0    00:00:00 $(cat "$process/comm" 2>/dev/null)" ;;
  esac
done
)ps";
}

QStringList failureTrace()
{
    // This is the whole trace, from first message to last. The tests compare it with all messages,
    // so any further step that bex traced after the failed listing would show up as a difference.
    return {"Rcv'd 8 args", "Checking for korva process shutdown",
            "Looking for [korva*] in process list", "Unable to list processes",
            "Unable to list processes", "Exiting KORVA Update Helper"};
}

} // namespace

void ProcessWatcherEndToEndTest::waitsWhileKorvaIsListed()
{
    Sandbox sandbox;
    sandbox.installFakePs(3);
    sandbox.installComponent(countingComponent());
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QCOMPARE(run.exitCode, 0);
    // The first message, about the arguments, is skipped. A wait of n listings accounts for n + 3
    // messages, so three listings with korva give six.
    QCOMPARE(sandbox.traceMessages().mid(1, 6), listingTrace(3));
    QCOMPARE(sandbox.record("ps-count-at-unpack"), QByteArray("4\n"));
}

void ProcessWatcherEndToEndTest::matchesTheCommandNameColumn_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("waited");

    // $BEX_TEST_LIVE_PID is a process that runs throughout.
    QTest::newRow("korva") << QByteArray("   $BEX_TEST_LIVE_PID pts/0    00:00:00 korva") << true;
    QTest::newRow("any case") << QByteArray("   $BEX_TEST_LIVE_PID ?        00:00:00 KORVA") << true;
    QTest::newRow("longer name")
        << QByteArray("   $BEX_TEST_LIVE_PID ?        00:00:00 korva-worker") << true;
    QTest::newRow("name with slash and blank")
        << QByteArray("   $BEX_TEST_LIVE_PID ?        00:00:00 korva/2 x") << true;
    QTest::newRow("other program") << QByteArray("   $BEX_TEST_LIVE_PID ?        00:00:00 bash") << false;
    QTest::newRow("korva later in the name")
        << QByteArray("   $BEX_TEST_LIVE_PID ?   00:00:00 notkorva") << false;
    // The pattern fits the TTY column here, which must not count.
    QTest::newRow("korva only in another column")
        << QByteArray("   $BEX_TEST_LIVE_PID korva    00:00:00 bash") << false;
    // The text begins with korva but has no PID, so the line is passed over without holding the
    // wait or failing the listing.
    QTest::newRow("not a process line") << QByteArray("korva: warning from ps") << false;
    QTest::newRow("marked defunct by ps")
        << QByteArray("   $BEX_TEST_LIVE_PID ?        00:00:00 korva <defunct>") << false;
    // The name matches, yet no such process exists, so bex must not wait for it.
    QTest::newRow("exited since the listing")
        << QByteArray("   99999999 ?        00:00:00 korva") << false;
}

void ProcessWatcherEndToEndTest::matchesTheCommandNameColumn()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, waited);
    Sandbox sandbox;
    sandbox.installFakePsScript(psListing(line));
    sandbox.installComponent(countingComponent());
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QCOMPARE(run.exitCode, 0);
    // A match gives four messages and two listings, no match three messages and one listing.
    // Checking both catches a wait that is traced but not carried out, and the reverse.
    QCOMPARE(sandbox.traceMessages().mid(1, waited ? 4 : 3), listingTrace(waited ? 1 : 0));
    QCOMPARE(sandbox.record("ps-count-at-unpack"), waited ? QByteArray("2\n") : QByteArray("1\n"));
}

void ProcessWatcherEndToEndTest::readsTheWholeListing_data()
{
    QTest::addColumn<QByteArray>("firstListing");

    // The worker lines come to more than 600,000 bytes, far beyond what a pipe holds by default,
    // so ps can finish only if bex keeps reading. Korva stands at the very start and must still be
    // known after the pause halfway and the 10,000 lines that follow it.
    QTest::newRow("20000 lines in pieces, korva first") << QByteArray(R"(
echo "    PID TTY          TIME CMD"
echo "   $BEX_TEST_LIVE_PID pts/0    00:00:00 korva"
)" + Sandbox::psSelfLine() + R"(
i=0
while [ $i -lt 20000 ]; do
  echo "  $((i + 10000)) ?        00:00:00 worker$i"
  i=$((i + 1))
  if [ $i -eq 10000 ]; then sleep 1.5; fi
done
)");
    // The pause splits the header itself. Taken as a line of its own, "    PID TTY" would be a
    // header without a command column, and the listing would be refused.
    QTest::newRow("first piece holds no complete line") << QByteArray(R"(
printf '    PID TTY'
sleep 1.5
printf '          TIME CMD\n   %s pts/0    00:00:00 korva\n' "$BEX_TEST_LIVE_PID"
)" + Sandbox::psSelfLine() + R"(
)");
    // The last line has no newline and arrives after a pause, so it must be taken when the output
    // ends. If it were lost, bex would unpack after one listing instead of two.
    QTest::newRow("korva last, without a line end") << QByteArray(R"(
echo "    PID TTY          TIME CMD"
)" + Sandbox::psSelfLine() + R"(
sleep 1.5
printf '   %s pts/0    00:00:00 korva' "$BEX_TEST_LIVE_PID"
)");
}

void ProcessWatcherEndToEndTest::readsTheWholeListing()
{
    QFETCH(QByteArray, firstListing);
    Sandbox sandbox;
    // The row's text makes up the first listing only; later ones show just bex, which ends the
    // wait at the second.
    sandbox.installFakePsScript(Sandbox::countListings() + R"(
if [ "$count" -eq 0 ]; then
)" + firstListing + R"(
else
  echo "    PID TTY          TIME CMD"
  )" + Sandbox::psSelfLine() + R"(
fi
)");
    sandbox.installComponent(countingComponent());
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(sandbox.traceMessages().mid(1, 4), listingTrace(1));
    QCOMPARE(sandbox.record("ps-count-at-unpack"), QByteArray("2\n"));
}

void ProcessWatcherEndToEndTest::listingLinesGoToStandardError()
{
    Sandbox sandbox;
    // The percent signs would be altered if a line were ever used as a format string, and the
    // extra blanks would vanish if it were trimmed or split and joined again.
    const QByteArray listing = "    PID TTY          TIME CMD\n"
                               "   4243 pts/0    00:00:00 100%cpu %s %n\n"
                               "   4244 pts/0    00:00:00   leading blanks kept\n";
    sandbox.writeFile("listing", listing);
    // Printing the text from a file with cat keeps the shell from touching its percent signs and
    // blanks.
    sandbox.installFakePsScript("#!/bin/sh\ncat \"$BEX_TEST_RECORD/../listing\"\n" + Sandbox::psSelfLine());
    sandbox.installComponent();
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.standardError.contains(listing), run.standardError.constData());
    // "cpu" occurs in the listing alone, so finding it in the trace would mean that process lines
    // had been written there too.
    QVERIFY(!sandbox.traceMessages().join('\n').contains("cpu"));
}

void ProcessWatcherEndToEndTest::failedListingStopsTheUpdate_data()
{
    QTest::addColumn<QByteArray>("ps");

    QTest::newRow("exits with an error")
        << QByteArray("#!/bin/sh\necho '    PID TTY          TIME CMD'\nexit 1\n");
    QTest::newRow("killed by a signal")
        << QByteArray("#!/bin/sh\necho '    PID TTY          TIME CMD'\nkill -9 $$\n");
    QTest::newRow("not on PATH") << QByteArray();
    // Listings whose columns bex cannot find, even though korva is not in them.
    QTest::newRow("no header") << QByteArray("#!/bin/sh\necho '      1 ?        00:00:03 systemd'\n");
    QTest::newRow("header without PID")
        << QByteArray("#!/bin/sh\necho '  TTY          TIME CMD'\necho '  ?        00:00:03 systemd'\n");
    QTest::newRow("header without command")
        << QByteArray("#!/bin/sh\necho '    PID TTY          TIME'\necho '      1 ?        00:00:03'\n");
    QTest::newRow("nothing at all") << QByteArray("#!/bin/sh\nexit 0\n");
    // Listings that may show only some processes, or cut names short.
    QTest::newRow("without bex's own line")
        << QByteArray("#!/bin/sh\necho '    PID TTY          TIME CMD'\necho '      1 ?        00:00:03 systemd'\n");
    // $PPID is the process that started ps, here bex. Its PID is right, but only the first two
    // letters of its name are shown, as a narrow column would do; a korva cut that way could not
    // be recognised either.
    QTest::newRow("bex's name cut short")
        << QByteArray("#!/bin/sh\necho '    PID TTY          TIME CMD'\n"
                      "echo \"   $PPID pts/0    00:00:00 $(cut -c1-2 /proc/$PPID/comm)\"\n");
    // The PID alone is not enough: the line must also carry bex's name.
    QTest::newRow("another process's name in bex's line")
        << QByteArray("#!/bin/sh\necho '    PID TTY          TIME CMD'\necho \"   $PPID pts/0    00:00:00 ps\"\n");
}

void ProcessWatcherEndToEndTest::failedListingStopsTheUpdate()
{
    QFETCH(QByteArray, ps);
    Sandbox sandbox;
    if (ps.isEmpty())
        sandbox.environment.insert("PATH", sandbox.path("bin")); // no ps anywhere
    else
        sandbox.installFakePsScript(ps);
    sandbox.installComponent();
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QVERIFY(run.finished);
    // An exit code means something only after a normal exit, so a crash has to be ruled out first.
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 3);
    QCOMPARE(sandbox.traceMessages(), failureTrace());
    // The component records its arguments when it runs, so a missing record shows that nothing was
    // unpacked after the failed listing.
    QVERIFY(!sandbox.hasRecord("component-args"));
}

void ProcessWatcherEndToEndTest::hangingListingStopsTheUpdate()
{
    Sandbox sandbox;
    // The header arrives at once and then nothing more, so bex has to give up by itself, long
    // before the 300 seconds are over. With exec the sleep takes the place of the shell, and
    // ending the ps process ends the sleep as well.
    sandbox.installFakePsScript("#!/bin/sh\necho '    PID TTY          TIME CMD'\nexec sleep 300\n");
    sandbox.installComponent();
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 3);
    QCOMPARE(sandbox.traceMessages(), failureTrace());
    QVERIFY(!sandbox.hasRecord("component-args"));
}

void ProcessWatcherEndToEndTest::psCannotBeToldAnotherFormat()
{
    Sandbox sandbox;
    sandbox.installFakePsScript(R"(#!/bin/sh
env > "$BEX_TEST_RECORD/ps-env"
echo "    PID TTY          TIME CMD"
)" + Sandbox::psSelfLine() + R"(
)");
    sandbox.installComponent();
    sandbox.environment.insert("PS_FORMAT", "pid,comm");
    sandbox.environment.insert("PS_PERSONALITY", "bsd");
    sandbox.environment.insert("CMD_ENV", "irix");
    sandbox.environment.insert("BEX_TEST_MARK", "kept");
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QCOMPARE(run.exitCode, 0);
    const QStringList environment = QString::fromLocal8Bit(sandbox.record("ps-env")).split('\n');
    // The mark shows that ps gets bex's environment with some variables taken out, not an empty
    // one.
    QVERIFY(environment.contains("BEX_TEST_MARK=kept"));
    for (const QString &variable : environment)
        QVERIFY2(!variable.startsWith("PS_") && !variable.startsWith("CMD_ENV="), qPrintable(variable));
    // Only ps goes without them: korva gets bex's environment whole.
    QVERIFY(sandbox.waitForRecord("korva-done"));
    QVERIFY(nulSeparated(sandbox.record("korva-env")).contains("PS_FORMAT=pid,comm"));
}

void ProcessWatcherEndToEndTest::bexNamedLikeKorvaDoesNotWaitForItself()
{
    Sandbox sandbox;
    // A vendor installs bex beside korva under a name of its own.
    QVERIFY(QFile::copy(bexBinary(), sandbox.path("korva-updater")));
    // The copy's name fits korva*, so bex sees a match in its own line of the listing.
    sandbox.program = sandbox.path("korva-updater");
    sandbox.hangLimitMs = 60000;
    sandbox.installFakePs(0);
    sandbox.installComponent(countingComponent());
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QVERIFY2(run.finished, "bex waited for itself");
    QCOMPARE(run.exitCode, 0);
    // No korva was listed, so one listing has to be enough, although bex itself appears in it
    // under a matching name.
    QCOMPARE(sandbox.traceMessages().mid(1, 3), listingTrace(0));
    QCOMPARE(sandbox.record("ps-count-at-unpack"), QByteArray("1\n"));
}

void ProcessWatcherEndToEndTest::bexesNamedLikeKorvaDoNotWaitForEachOther()
{
    Sandbox sandbox;
    sandbox.hangLimitMs = 60000;
    sandbox.installFakePsScript(sandboxProcessListing());
    sandbox.installComponent();
    // Two installations, each with its own copy of bex under the name the README
    // suggests, update at the same time: every listing shows both.
    QProcess bexes[2];
    const QString names[2] = {QStringLiteral("a"), QStringLiteral("b")};
    for (int index = 0; index < 2; ++index) {
        const QString &name = names[index];
        QVERIFY(QDir(sandbox.path()).mkpath(name));
        QVERIFY(QFile::copy(bexBinary(), sandbox.path(name + "/korva-updater")));
        sandbox.program = sandbox.path(name + "/korva-updater");
        sandbox.start(bexes[index], sandbox.arguments(sandbox.path(name + "/target"), name + "/log"), name);
        QVERIFY(bexes[index].waitForStarted());
    }
    // The listings are released only now that both are running; otherwise the first bex could
    // finish before the second existed, and the test would prove nothing.
    sandbox.writeFile("record/list", "");
    // Read while both still run, because QProcess reports 0 as the PID of a process that has
    // ended.
    const qint64 pids[2] = {bexes[0].processId(), bexes[1].processId()};

    for (int index = 0; index < 2; ++index) {
        const QString &name = names[index];
        const BexRun run = sandbox.finish(bexes[index], name);
        QVERIFY2(run.finished, "the bexes waited for each other");
        QCOMPARE(run.exitCode, 0);
        // Bex passes the listing on to standard error, so the other one's PID must appear there:
        // index 0 looks for pids[1], index 1 for pids[0]. Without this check the test would also
        // pass if neither had ever seen the other.
        QVERIFY2(run.standardError.contains(QByteArray::number(pids[1 - index]) + " pts/0"),
                 "the listing did not show the other bex");
    }
}

void ProcessWatcherEndToEndTest::processNamedLikeBexThatIsNotBexHoldsTheWait()
{
    Sandbox sandbox;
    sandbox.hangLimitMs = 60000;
    sandbox.installFakePsScript(sandboxProcessListing());
    // Created before bex starts, as nothing here has to be held back: the other program is already
    // running by then.
    sandbox.writeFile("record/list", "");
    sandbox.installComponent();
    QVERIFY(QFile::copy(bexBinary(), sandbox.path("korva-updater")));
    sandbox.program = sandbox.path("korva-updater");
    // Another program under the same name, which runs until the test lets it go.
    QVERIFY(QDir(sandbox.path()).mkpath("other"));
    // A copy of the shell carries the matching name and lies in the sandbox, so the listing
    // includes it, but its executable is not bex.
    QVERIFY(QFile::copy(QStandardPaths::findExecutable("sh"), sandbox.path("other/korva-updater")));
    QProcess other;
    // The argument after the script becomes $0, so the loop runs until record/go exists.
    other.start(sandbox.path("other/korva-updater"),
                {"-c", "while [ ! -e \"$0\" ]; do sleep 0.05; done", sandbox.path("record/go")});
    QVERIFY(other.waitForStarted());

    QProcess bex;
    sandbox.start(bex, sandbox.arguments(sandbox.path("target")), "bex");
    QDeadlineTimer deadline(60000); // catches a hang only
    // Three listings show that bex really keeps asking; after one alone it might simply not have
    // got round to unpacking. A count not yet written reads as 0.
    while (sandbox.record("ps-count").trimmed().toInt() < 3 && !deadline.hasExpired())
        QTest::qWait(50);
    // Noted before record/go is written, since from then on bex is free to unpack. The checks come
    // last, so that a failing one does not return while the two processes are still running.
    const bool stillWaiting = !sandbox.hasRecord("component-args");
    sandbox.writeFile("record/go", "");
    const BexRun run = sandbox.finish(bex, "bex");
    other.waitForFinished();
    QVERIFY2(stillWaiting, "bex did not wait for a process that is not bex");
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
}

QTEST_GUILESS_MAIN(ProcessWatcherEndToEndTest)
#include "tst_processwatcher_e2e.moc"
