/*
 * Feeds header lines, process lines and real PIDs to the code that understands a ps listing. A
 * header becomes a ListingLayout or nothing, the layout turns a later line into a ListedProcess or
 * nothing, and hasExited judges such a process against a name pattern. The header, line and
 * zombie-mark tests work on text alone, so they run no ps; the last two tests use PIDs, because
 * there the answer depends on which processes exist at that moment. Each _data method fills the
 * rows that QtTest passes, one at a time, to the method of the same name without the suffix.
 */
#include "processlisting.h"

#include <QCoreApplication>
#include <QTest>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

class ProcessListingTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsTheHeader_data();
    void readsTheHeader();
    void parsesProcessLines_data();
    void parsesProcessLines();
    void tellsZombiesByTheListing_data();
    void tellsZombiesByTheListing();
    void tellsExitedProcesses_data();
    void tellsExitedProcesses();
    void tellsAnUnreapedChild();
};

namespace {

const QString procpsHeader = QStringLiteral("    PID TTY          TIME CMD");
const QString busyboxHeader = QStringLiteral("PID   USER     COMMAND");

} // namespace

void ProcessListingTest::readsTheHeader_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<bool>("understood");

    QTest::newRow("procps") << procpsHeader << true;
    QTest::newRow("procps, PS_FORMAT=pid,comm") << "    PID COMMAND" << true;
    QTest::newRow("procps, BSD personality") << "  PID TTY      STAT   TIME COMMAND" << true;
    QTest::newRow("BusyBox") << busyboxHeader << true;
    // A usable header has PID before a command column that ends the line, both in capitals. The
    // rows from here on each break part of that, or are no header at all.
    QTest::newRow("PID after the command") << "CMD PID" << false;
    QTest::newRow("command not last") << "  PID CMD TTY" << false;
    QTest::newRow("no PID") << "  TTY TIME CMD" << false;
    QTest::newRow("lower case") << "  pid tty time cmd" << false;
    QTest::newRow("a process line") << "      1 ?        00:00:03 systemd" << false;
    QTest::newRow("a warning") << "Signal 18 (CONT) caught by ps (procps-ng version 4.0.2)." << false;
    QTest::newRow("empty") << "" << false;
}

void ProcessListingTest::readsTheHeader()
{
    QFETCH(QString, header);
    QTEST(ListingLayout::fromHeader(header).has_value(), "understood");
}

void ProcessListingTest::parsesProcessLines_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("isProcess");
    QTest::addColumn<QString>("pid");
    QTest::addColumn<QString>("name");

    QTest::newRow("ordinary") << procpsHeader << "   4242 pts/0    00:00:01 korva" << true << "4242" << "korva";
    QTest::newRow("blanks in the name") << procpsHeader << "     17 ?        00:00:00 Web Content"
                                        << true << "17" << "Web Content";
    QTest::newRow("slashes and colons") << procpsHeader << "      9 ?        00:00:00 kworker/0:1-events"
                                        << true << "9" << "kworker/0:1-events";
    // The longer time pushes "systemd" to offset 28, while CMD stands at offset 26 in the header.
    // Cutting the line at the header's offset would therefore give a wrong name.
    QTest::newRow("long time column") << procpsHeader << "      1 ?        1-02:03:04 systemd" << true
                                      << "1" << "systemd";
    QTest::newRow("carriage return stays") << procpsHeader << "      1 ?        00:00:00 korva\r"
                                           << true << "1" << "korva\r";
    QTest::newRow("defunct") << procpsHeader << "     12 ?        00:00:00 korva <defunct>" << true
                             << "12" << "korva <defunct>";
    QTest::newRow("warning") << procpsHeader << "korva: cannot read /proc" << false << "" << "";
    // Nothing follows the blank after the time, so this is no process at all, rather than one with
    // an empty name.
    QTest::newRow("no command") << procpsHeader << "      1 ?        00:00:00 " << false << "" << "";
    QTest::newRow("PID glued to text") << procpsHeader << "   42x ?        00:00:00 korva" << false
                                       << "" << "";
    QTest::newRow("empty") << procpsHeader << "" << false << "" << "";
    QTest::newRow("PS_FORMAT=pid,comm") << "    PID COMMAND" << "   4242 korva" << true << "4242"
                                        << "korva";
    // The PID is the second word here, as it is in the header; taking the first word would give
    // "jo".
    QTest::newRow("PID not first") << "USER       PID CMD" << "jo        4242 korva" << true
                                   << "4242" << "korva";

    // Under BusyBox's header the last column holds a command line. "/opt/korva/korva
    // --profile=work" loses its arguments and then its folders, which leaves "korva".
    QTest::newRow("BusyBox, absolute path")
        << busyboxHeader << " 4242 jo       /opt/korva/korva --profile=work" << true << "4242" << "korva";
    QTest::newRow("BusyBox, relative path") << busyboxHeader << " 4242 jo       ./korva" << true
                                            << "4242" << "korva";
    QTest::newRow("BusyBox, korva only in an argument")
        << busyboxHeader << " 4242 jo       vim /tmp/korva.txt" << true << "4242" << "vim";
    QTest::newRow("BusyBox, korva in a directory name")
        << busyboxHeader << " 4242 jo       /opt/korva/bin/helper" << true << "4242" << "helper";
    QTest::newRow("BusyBox, kernel thread") << busyboxHeader << "    2 root     [kthreadd]" << true
                                            << "2" << "kthreadd";
    QTest::newRow("BusyBox, no command line") << busyboxHeader << " 4242 jo       [korva]" << true
                                              << "4242" << "korva";
    // The name in braces wins over the command after it, so a script run by python3 is still found
    // as korva.
    QTest::newRow("BusyBox, name unlike the first word")
        << busyboxHeader << " 4242 jo       {korva} /usr/bin/python3 main.py" << true << "4242" << "korva";
    // The user is a number too, so only the column tells it from the PID.
    QTest::newRow("BusyBox, numeric user") << busyboxHeader << " 4242 1001     korva" << true
                                           << "4242" << "korva";
}

void ProcessListingTest::parsesProcessLines()
{
    QFETCH(QString, header);
    QFETCH(QString, line);
    QFETCH(bool, isProcess);
    const std::optional<ListingLayout> layout = ListingLayout::fromHeader(header);
    // QVERIFY leaves the method when it fails, so the layout is not used below if the header was
    // refused.
    QVERIFY(layout);
    const std::optional<ListedProcess> process = layout->parse(line);
    QCOMPARE(process.has_value(), isProcess);
    // Rows for refused lines carry an empty pid and name only to fill their columns; those are not
    // compared.
    if (process) {
        QTEST(process->pid.toString(), "pid");
        QTEST(process->name.toString(), "name");
    }
}

void ProcessListingTest::tellsZombiesByTheListing_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("markedExited");

    QTest::newRow("procps, running") << procpsHeader << "     12 ?        00:00:00 korva" << false;
    QTest::newRow("procps, defunct") << procpsHeader << "     12 ?        00:00:00 korva <defunct>" << true;
    // Here "<defunct>" is just an argument of a live korva, and without a STAT column nothing else
    // marks it as ended.
    QTest::newRow("BusyBox, <defunct> as an argument")
        << busyboxHeader << "   12 jo       korva -f /dev/null <defunct>" << false;
    // Where a STAT column exists, its Z tells the zombie, even though the command carries no
    // "<defunct>".
    QTest::newRow("BusyBox with STAT, zombie") << "  PID USER       VSZ STAT COMMAND"
                                               << "   12 jo           0 Z    [korva]" << true;
    QTest::newRow("BusyBox with STAT, <defunct> as an argument")
        << "  PID USER       VSZ STAT COMMAND" << "   12 jo        1524 S    korva <defunct>" << false;
    QTest::newRow("BSD personality, zombie") << "  PID TTY      STAT   TIME COMMAND"
                                             << "   12 ?        Z      0:00 [korva] <defunct>" << true;
}

void ProcessListingTest::tellsZombiesByTheListing()
{
    QFETCH(QString, header);
    QFETCH(QString, line);
    const std::optional<ListedProcess> process = ListingLayout::fromHeader(header)->parse(line);
    QVERIFY(process);
    QTEST(process->markedExited, "markedExited");
}

void ProcessListingTest::tellsExitedProcesses_data()
{
    QTest::addColumn<QString>("pid");
    QTest::addColumn<bool>("markedExited"); // by the listing
    QTest::addColumn<bool>("exited");

    // The test's own process is the one PID certain to be alive while the rows run.
    const QString running = QString::number(QCoreApplication::applicationPid());
    QTest::newRow("running") << running << false << false;
    // The mark from the listing is enough by itself: the process counts as exited although its PID
    // is alive.
    QTest::newRow("running, marked exited by ps") << running << true << true;
    // Linux gives out no PID above 4194304, so 99999999 cannot belong to a process.
    QTest::newRow("gone since the listing") << "99999999" << false << true;
}

void ProcessListingTest::tellsExitedProcesses()
{
    QFETCH(QString, pid);
    QFETCH(bool, markedExited);
    const WildcardPattern korva(QStringLiteral("korva*"), Qt::CaseInsensitive);
    QTEST(hasExited(ListedProcess{pid, u"korva", u"korva", markedExited}, korva), "exited");
}

void ProcessListingTest::tellsAnUnreapedChild()
{
    const pid_t child = ::fork();
    // The child takes the name that the pattern looks for, then ends with _exit, which skips the
    // exit handlers and buffered output it inherited from the test.
    if (child == 0) {
        ::prctl(PR_SET_NAME, "korva");
        ::_exit(0);
    }
    QVERIFY(child > 0);
    siginfo_t info{};
    // Waits until the child has ended, while WNOWAIT leaves it unreaped. Without that flag the
    // zombie would be gone before hasExited could look at it.
    QCOMPARE(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);

    const QString pid = QString::number(child);
    // The exit mark is left out, so the verdicts below have to come from the process itself.
    const ListedProcess listed{pid, u"korva", u"korva"};
    const bool zombieKorva =
        hasExited(listed, WildcardPattern(QStringLiteral("korva*"), Qt::CaseInsensitive));
    // A zombie by another name is another process that has taken the PID since.
    const bool zombieOfAnotherName =
        hasExited(listed, WildcardPattern(QStringLiteral("other*"), Qt::CaseInsensitive));
    ::waitpid(child, nullptr, 0);
    const bool reaped = hasExited(listed, WildcardPattern(QStringLiteral("korva*"), Qt::CaseInsensitive));

    // The verdicts are checked only after the child has been reaped, since a failing QVERIFY
    // returns at once and would leave the zombie behind.
    QVERIFY(zombieKorva);
    QVERIFY(!zombieOfAnotherName);
    QVERIFY(reaped);
}

QTEST_GUILESS_MAIN(ProcessListingTest)
#include "tst_processlisting.moc"
