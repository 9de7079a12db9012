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
    void parsesProcessLines_data();
    void parsesProcessLines();
    void tellsExitedProcesses_data();
    void tellsExitedProcesses();
    void tellsAnUnreapedChild();
};

void ProcessListingTest::parsesProcessLines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("isProcess");
    QTest::addColumn<QString>("pid");
    QTest::addColumn<QString>("command");

    QTest::newRow("ordinary") << "   4242 pts/0    00:00:01 korva" << true << "4242" << "korva";
    QTest::newRow("blanks in the name") << "     17 ?        00:00:00 Web Content" << true << "17"
                                        << "Web Content";
    QTest::newRow("slashes and colons") << "      9 ?        00:00:00 kworker/0:1-events" << true
                                        << "9" << "kworker/0:1-events";
    QTest::newRow("long time column") << "      1 ?        1-02:03:04 systemd" << true << "1"
                                      << "systemd";
    QTest::newRow("carriage return stays") << "      1 ?        00:00:00 korva\r" << true << "1"
                                           << "korva\r";
    QTest::newRow("header") << "    PID TTY          TIME CMD" << false << "" << "";
    QTest::newRow("warning") << "korva: cannot read /proc" << false << "" << "";
    QTest::newRow("no command") << "      1 ?        00:00:00 " << false << "" << "";
    QTest::newRow("PID glued to text") << "   42x ?        00:00:00 korva" << false << "" << "";
    QTest::newRow("empty") << "" << false << "" << "";
}

void ProcessListingTest::parsesProcessLines()
{
    QFETCH(QString, line);
    QFETCH(bool, isProcess);
    const std::optional<ListedProcess> process = parseListingLine(line);
    QCOMPARE(process.has_value(), isProcess);
    if (process) {
        QTEST(process->pid.toString(), "pid");
        QTEST(process->command.toString(), "command");
    }
}

void ProcessListingTest::tellsExitedProcesses_data()
{
    QTest::addColumn<QString>("pid");
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("exited");

    const QString running = QString::number(QCoreApplication::applicationPid());
    QTest::newRow("running") << running << "korva" << false;
    QTest::newRow("marked defunct by ps") << running << "korva <defunct>" << true;
    QTest::newRow("gone since the listing") << "99999999" << "korva" << true;
}

void ProcessListingTest::tellsExitedProcesses()
{
    QFETCH(QString, pid);
    QFETCH(QString, command);
    const WildcardPattern korva(QStringLiteral("korva*"), Qt::CaseInsensitive);
    QTEST(hasExited(ListedProcess{pid, command}, korva), "exited");
}

void ProcessListingTest::tellsAnUnreapedChild()
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_NAME, "korva");
        ::_exit(0);
    }
    QVERIFY(child > 0);
    siginfo_t info{};
    QCOMPARE(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);

    const QString pid = QString::number(child);
    const ListedProcess listed{pid, u"korva"};
    const bool zombieKorva =
        hasExited(listed, WildcardPattern(QStringLiteral("korva*"), Qt::CaseInsensitive));
    // A zombie by another name is another process that has taken the PID since.
    const bool zombieOfAnotherName =
        hasExited(listed, WildcardPattern(QStringLiteral("other*"), Qt::CaseInsensitive));
    ::waitpid(child, nullptr, 0);
    const bool reaped = hasExited(listed, WildcardPattern(QStringLiteral("korva*"), Qt::CaseInsensitive));

    QVERIFY(zombieKorva);
    QVERIFY(!zombieOfAnotherName);
    QVERIFY(reaped);
}

QTEST_GUILESS_MAIN(ProcessListingTest)
#include "tst_processlisting.moc"
