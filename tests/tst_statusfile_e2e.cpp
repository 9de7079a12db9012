// The status file korva reads after an update, through the real binary: what
// each kind of run leaves in it, and which runs leave it alone.

#include "sandbox.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

#include <csignal>

class StatusFileEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void finishedRunLeavesItsOutcome_data();
    void finishedRunLeavesItsOutcome();
    void waitTellsWhatHoldsIt();
    void waitingForNamesOnlyTheProgram();
    void installDirectoryThatIsAFileFailsItsStep();
    void runKilledWhileUnpackingLeavesUnpacking();
    void runsWithoutTheLockLeaveItAlone_data();
    void runsWithoutTheLockLeaveItAlone();
    void noStatusFileWithoutTraceFolder();
};

namespace {

QByteArray statusBytes(const Sandbox &sandbox)
{
    QFile file(sandbox.path("log/BEX.status.json"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

QJsonObject readStatus(const Sandbox &sandbox)
{
    return sandbox.status();
}

bool isUtcTimestamp(const QJsonValue &value)
{
    return value.toString().endsWith('Z') && QDateTime::fromString(value.toString(), Qt::ISODateWithMs).isValid();
}

} // namespace

void StatusFileEndToEndTest::finishedRunLeavesItsOutcome_data()
{
    QTest::addColumn<QByteArray>("component"); // empty: the default, which installs korva
    QTest::addColumn<QByteArray>("ps");        // empty: a ps that lists no korva
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("exitStatus");
    QTest::addColumn<QString>("failedStep");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("detail");       // "<component>", "<target>" stand for the paths
    QTest::addColumn<QJsonValue>("componentExitCode");
    QTest::addColumn<QJsonValue>("componentCrashed");

    const QJsonValue absent(QJsonValue::Undefined);
    QTest::newRow("updated") << QByteArray() << QByteArray() << "updated" << 0 << QString() << QString()
                             << QString() << QJsonValue(0) << QJsonValue(false);
    QTest::newRow("component exits 3")
        << QByteArray("#!/bin/sh\nexit 3\n") << QByteArray() << "failed" << 3 << "unpack"
        << "Unable to extract setupComponent" << "component exited with code 3: <component>" << QJsonValue(3)
        << QJsonValue(false);
    QTest::newRow("component says why it failed")
        << QByteArray("#!/bin/sh\necho unpacking >&2\necho 'the update is damaged; nothing was changed' >&2\n"
                      "echo >&2\necho 'on standard output'\nexit 1\n")
        << QByteArray() << "failed" << 3 << "unpack" << "Unable to extract setupComponent"
        << "component exited with code 1: <component>; it said: the update is damaged; nothing was changed"
        << QJsonValue(1) << QJsonValue(false);
    QTest::newRow("component says too much")
        << QByteArray("#!/bin/sh\nprintf '%0400d\\n' 0 >&2\nexit 1\n") << QByteArray() << "failed" << 3 << "unpack"
        << "Unable to extract setupComponent"
        << "component exited with code 1: <component>; it said: " + QString(300, QLatin1Char('0'))
        << QJsonValue(1) << QJsonValue(false);
    QTest::newRow("component killed")
        << QByteArray("#!/bin/sh\nkill -9 $$\n") << QByteArray() << "failed" << 3 << "unpack"
        << "Unable to extract setupComponent" << "component killed by signal 9: <component>" << QJsonValue(9)
        << QJsonValue(true);
    QTest::newRow("component not executable")
        << QByteArray("not executable") << QByteArray() << "failed" << 3 << "unpack"
        << "Unable to extract setupComponent" << "component not executable: <component>" << absent << absent;
    QTest::newRow("korva missing")
        << QByteArray("#!/bin/sh\nexit 0\n") << QByteArray() << "failed" << 3 << "relaunch"
        << "Update Helper startProcess()::ERROR: Unable to start component process [0]"
        << "korva not found: <target>/korva" << QJsonValue(0) << QJsonValue(false);
    QTest::newRow("listing fails") << QByteArray() << QByteArray("#!/bin/sh\nexit 1\n") << "failed" << 3
                                   << "listing" << "Unable to list processes" << "ps exited with code 1"
                                   << absent << absent;
    QTest::newRow("listing unreadable")
        << QByteArray() << QByteArray("#!/bin/sh\necho '  TTY TIME'\n") << "failed" << 3 << "listing"
        << "Unable to list processes" << "the ps listing has no PID and CMD or COMMAND columns" << absent << absent;
}

void StatusFileEndToEndTest::finishedRunLeavesItsOutcome()
{
    QFETCH(QByteArray, component);
    QFETCH(QByteArray, ps);
    QFETCH(QString, detail);
    Sandbox sandbox;
    if (ps.isEmpty())
        sandbox.installFakePs(0);
    else
        sandbox.installFakePsScript(ps);
    if (component == "not executable")
        sandbox.writeFile("component", "#!/bin/sh\n");
    else
        sandbox.installComponent(component.isEmpty() ? Sandbox::defaultComponent() : component);
    const QString target = sandbox.path("target");

    QProcess bex;
    sandbox.start(bex, sandbox.arguments(target), "bex");
    const qint64 bexPid = bex.processId();
    const BexRun run = sandbox.finish(bex, "bex");
    QTEST(run.exitCode, "exitStatus");

    const QJsonObject status = readStatus(sandbox);
    QTEST(status.value("state").toString(), "state");
    QTEST(status.value("exitStatus").toInt(-1), "exitStatus");
    QTEST(status.value("failedStep").toString(), "failedStep");
    QTEST(status.value("message").toString(), "message");
    detail.replace("<component>", sandbox.path("component")).replace("<target>", target);
    QCOMPARE(status.value("detail").toString(), detail);
    QTEST(status.value("componentExitCode"), "componentExitCode");
    QTEST(status.value("componentCrashed"), "componentCrashed");
    QCOMPARE(status.value("component").toString(), sandbox.path("component"));
    QCOMPARE(status.value("target").toString(), target);
    QCOMPARE(status.value("pid").toVariant().toLongLong(), bexPid);
    QVERIFY(!status.value("version").toString().isEmpty());
    for (const char *stamp : {"started", "changed", "finished"})
        QVERIFY2(isUtcTimestamp(status.value(stamp)), stamp);
    QVERIFY(!status.contains("waitingFor"));
    if (run.exitCode == 0) {
        QVERIFY(sandbox.waitForRecord("korva-done"));
        QCOMPARE(QByteArray::number(status.value("relaunchedPid").toVariant().toLongLong()), sandbox.record("korva-pid"));
    } else {
        QVERIFY(!status.contains("relaunchedPid"));
    }
    // Nothing of bex's environment goes into the file.
    QVERIFY(!statusBytes(sandbox).contains("BEX_TEST"));
}

void StatusFileEndToEndTest::waitTellsWhatHoldsIt()
{
    Sandbox sandbox;
    // Lists korva four times, and notes which status file each listing found.
    sandbox.installFakePsScript(Sandbox::countListings() + R"(
stat -c %i "$BEX_TEST_RECORD/../log/BEX.status.json" >> "$BEX_TEST_RECORD/status-inodes"
echo "    PID TTY          TIME CMD"
if [ "$count" -lt 4 ]; then
  echo "   $BEX_TEST_LIVE_PID pts/0    00:00:00 korva"
fi
)" + Sandbox::psSelfLine() + R"(
)");
    sandbox.installComponent();
    QProcess bex;
    sandbox.start(bex, sandbox.arguments(sandbox.path("target")), "bex");
    QVERIFY(sandbox.waitForRecord("ps-count"));
    QTRY_COMPARE_WITH_TIMEOUT(readStatus(sandbox).value("waitingFor").toObject().value("command").toString(),
                              QStringLiteral("korva"), 60000);
    const QJsonObject waiting = readStatus(sandbox);
    QCOMPARE(waiting.value("state").toString(), QStringLiteral("waiting"));
    QCOMPARE(waiting.value("waitingFor").toObject().value("pid").toVariant().toLongLong(), QCoreApplication::applicationPid());
    // The user it runs as: this test's.
    QCOMPARE(waiting.value("waitingFor").toObject().value("user").toString(),
             QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name));
    QVERIFY(!waiting.contains("exitStatus"));
    QCOMPARE(sandbox.finish(bex, "bex").exitCode, 0);

    // Written once when the wait began and once when korva was first found;
    // the same korva in later listings does not rewrite it.
    const QList<QByteArray> inodes = sandbox.record("status-inodes").trimmed().split('\n');
    QCOMPARE(inodes.size(), 5);
    QCOMPARE(QSet<QByteArray>(inodes.begin() + 1, inodes.end()).size(), 1);
    QCOMPARE(readStatus(sandbox).value("state").toString(), QStringLiteral("updated"));
}

// BusyBox lists command lines: korva's arguments must not reach the file.
void StatusFileEndToEndTest::waitingForNamesOnlyTheProgram()
{
    Sandbox sandbox;
    sandbox.installFakePsScript(Sandbox::countListings() + R"ps(
echo "PID   USER     COMMAND"
if [ "$count" -lt 3 ]; then
  echo "$BEX_TEST_LIVE_PID jo       {korva} /bin/sh /opt/korva/korva 6 --token=s3cr3t my private notes.txt"
fi
echo "$PPID jo       $(tr '\0' ' ' < /proc/$PPID/cmdline)"
)ps");
    sandbox.installComponent();
    QProcess bex;
    sandbox.start(bex, sandbox.arguments(sandbox.path("target")), "bex");
    QTRY_VERIFY_WITH_TIMEOUT(readStatus(sandbox).contains("waitingFor"), 60000);
    const QByteArray waiting = statusBytes(sandbox);
    QCOMPARE(sandbox.finish(bex, "bex").exitCode, 0);

    const QJsonObject holder = QJsonDocument::fromJson(waiting).object().value("waitingFor").toObject();
    QCOMPARE(holder.value("command").toString(), QStringLiteral("korva"));
    QCOMPARE(holder.value("pid").toVariant().toLongLong(), QCoreApplication::applicationPid());
    QVERIFY2(!waiting.contains("s3cr3t") && !waiting.contains("notes"), waiting.constData());
}

void StatusFileEndToEndTest::installDirectoryThatIsAFileFailsItsStep()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    sandbox.installComponent();
    sandbox.writeFile("target", "a file where the install directory should be\n");
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QCOMPARE(run.exitCode, 3);
    const QJsonObject status = readStatus(sandbox);
    QCOMPARE(status.value("state").toString(), QStringLiteral("failed"));
    QCOMPARE(status.value("failedStep").toString(), QStringLiteral("directory"));
    QCOMPARE(status.value("message").toString(), QStringLiteral("Unable to change dir"));
    QCOMPARE(status.value("detail").toString(), "install directory cannot be created: " + sandbox.path("target"));
    QVERIFY(!sandbox.hasRecord("component-args"));
}

void StatusFileEndToEndTest::runKilledWhileUnpackingLeavesUnpacking()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    sandbox.installComponent(R"(#!/bin/sh
echo $$ > "$BEX_TEST_RECORD/component-started"
exec sleep 60
)");
    QProcess bex;
    sandbox.start(bex, sandbox.arguments(sandbox.path("target")), "bex");
    const qint64 bexPid = bex.processId();
    QVERIFY(sandbox.waitForRecord("component-started"));
    bex.kill();
    QVERIFY(bex.waitForFinished());

    const QJsonObject status = readStatus(sandbox);
    QCOMPARE(status.value("state").toString(), QStringLiteral("unpacking"));
    QCOMPARE(status.value("pid").toVariant().toLongLong(), bexPid);
    QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(bexPid))); // cut off: its bex is gone
    QVERIFY(!status.contains("exitStatus"));
    QVERIFY(!status.contains("finished"));
    ::kill(pid_t(sandbox.record("component-started").trimmed().toLongLong()), SIGKILL);
}

void StatusFileEndToEndTest::runsWithoutTheLockLeaveItAlone_data()
{
    QTest::addColumn<bool>("refused"); // else: another update is in progress
    QTest::newRow("wrong access word") << true;
    QTest::newRow("another update in progress") << false;
}

void StatusFileEndToEndTest::runsWithoutTheLockLeaveItAlone()
{
    QFETCH(bool, refused);
    Sandbox sandbox;
    // korva stays listed until the test has made "korva-gone".
    sandbox.installFakePsScript(R"(#!/bin/sh
echo "    PID TTY          TIME CMD"
[ -e "$BEX_TEST_RECORD/korva-gone" ] || echo "   $BEX_TEST_LIVE_PID pts/0    00:00:00 korva"
)" + Sandbox::psSelfLine() + R"(
)");
    if (refused)
        sandbox.writeFile("record/korva-gone", "");
    sandbox.installComponent();
    const QString target = sandbox.path("target");

    QProcess first;
    sandbox.start(first, sandbox.arguments(target), "first");
    if (refused)
        QCOMPARE(sandbox.finish(first, "first").exitCode, 0);
    else
        QTRY_VERIFY_WITH_TIMEOUT(readStatus(sandbox).contains("waitingFor"), 60000);
    const QByteArray before = statusBytes(sandbox);

    QStringList arguments = sandbox.arguments(target);
    if (refused)
        arguments[0] = "-WRONGW";
    const BexRun second = sandbox.run(arguments, "second");
    QCOMPARE(second.exitCode, refused ? 2 : 4);
    QCOMPARE(statusBytes(sandbox), before);
    if (!refused) {
        sandbox.writeFile("record/korva-gone", "");
        QCOMPARE(sandbox.finish(first, "first").exitCode, 0);
        QCOMPARE(readStatus(sandbox).value("state").toString(), QStringLiteral("updated"));
    }
}

void StatusFileEndToEndTest::noStatusFileWithoutTraceFolder()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    sandbox.installComponent();
    sandbox.writeFile("plain", "a regular file\n");
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target"), "plain/log"));
    QCOMPARE(run.exitCode, 0);
    QVERIFY(sandbox.waitForRecord("korva-done"));
    QDirIterator files(sandbox.path(), {"*.json"}, QDir::Files, QDirIterator::Subdirectories);
    QVERIFY2(!files.hasNext(), qPrintable(files.next()));
}

QTEST_GUILESS_MAIN(StatusFileEndToEndTest)
#include "tst_statusfile_e2e.moc"
