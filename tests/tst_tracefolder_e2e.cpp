// What bex writes into the -o folder, which somebody else may have prepared,
// through the real binary: the trace and the status file are never written
// through a link or into a file that is not bex's user's, a trace that cannot be
// used never blocks, and a status file that cannot be replaced never leaves an
// earlier outcome standing.

#include "sandbox.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

class TraceFolderEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void linksAndStrangeFilesAreNeverWrittenThrough_data();
    void linksAndStrangeFilesAreNeverWrittenThrough();
    void earlierOutcomeIsReplacedWhateverItsMode();
    void statusFileThatCannotBeWrittenIsRemoved();
};

namespace {

const QByteArray precious = "the user's own file\n";

// A fake ps whose listing fails, so that the run fails with exit status 3.
const QByteArray failingPs = "#!/bin/sh\necho '    PID TTY          TIME CMD'\nexit 1\n";

} // namespace

void TraceFolderEndToEndTest::linksAndStrangeFilesAreNeverWrittenThrough_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("refusal"); // of the trace file; empty: it is used
    QTest::newRow("status file a link") << "BEX.status.json" << "link" << QString();
    QTest::newRow("status file a dangling link") << "BEX.status.json" << "dangling link" << QString();
    QTest::newRow("trace a link") << "BEX.trace" << "link" << "a symbolic link";
    QTest::newRow("trace a FIFO") << "BEX.trace" << "fifo" << "not a regular file";
    QTest::newRow("trace a folder") << "BEX.trace" << "folder" << "Is a directory";
    if (::geteuid() == 0)
        QTest::newRow("trace of another user") << "BEX.trace" << "another user's" << "owned by another user";
}

void TraceFolderEndToEndTest::linksAndStrangeFilesAreNeverWrittenThrough()
{
    QFETCH(QString, entry);
    QFETCH(QString, kind);
    QFETCH(QString, refusal);
    Sandbox sandbox;
    sandbox.hangLimitMs = 60000;
    sandbox.installFakePs(0);
    sandbox.installComponent();
    QVERIFY(QDir(sandbox.path()).mkdir("log"));
    sandbox.writeFile("victim", precious);
    const QString path = sandbox.path("log/" + entry);
    if (kind == "link")
        QVERIFY(QFile::link(sandbox.path("victim"), path));
    else if (kind == "dangling link")
        QVERIFY(QFile::link(sandbox.path("created-through-the-link"), path));
    else if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0666), 0);
    else if (kind == "folder")
        QVERIFY(QDir().mkdir(path));
    else if (kind == "another user's") {
        sandbox.writeFile("log/" + entry, precious);
        QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    }

    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QVERIFY2(run.finished, "bex blocked on the trace folder");
    QCOMPARE(run.exitCode, 0);
    QVERIFY(sandbox.waitForRecord("korva-done"));

    QCOMPARE(sandbox.status().value("state").toString(), QStringLiteral("updated"));
    QVERIFY(QFileInfo(sandbox.path("log/BEX.status.json")).isFile());
    QVERIFY(!QFileInfo(sandbox.path("log/BEX.status.json")).isSymLink());
    QVERIFY(!QFileInfo::exists(sandbox.path("created-through-the-link")));
    QFile victim(sandbox.path("victim"));
    QVERIFY(victim.open(QIODevice::ReadOnly));
    QCOMPARE(victim.readAll(), precious);

    const QByteArray warning = QByteArray("bex: cannot open the trace file log/BEX.trace")
        + " (" + refusal.toLocal8Bit() + "); going on without a trace\n";
    if (refusal.isEmpty()) {
        QCOMPARE(run.standardError.count("bex: cannot open"), 0);
        QCOMPARE(sandbox.traceMessages().last(), QStringLiteral("Exiting KORVA Update Helper"));
    } else {
        QVERIFY2(run.standardError.contains(warning), run.standardError.constData());
        QCOMPARE(run.standardError.count("bex: cannot open"), 1);
    }
    if (kind == "another user's") {
        QFile trace(path);
        QVERIFY(trace.open(QIODevice::ReadOnly));
        QCOMPARE(trace.readAll(), precious);
    }
}

// An earlier run as another user (root) left its outcome; this run fails.
void TraceFolderEndToEndTest::earlierOutcomeIsReplacedWhateverItsMode()
{
    Sandbox sandbox;
    sandbox.installFakePsScript(failingPs);
    sandbox.installComponent();
    QVERIFY(QDir(sandbox.path()).mkdir("log"));
    const bool asAnotherUser = sandbox.runBexAsAnotherUserWhenRoot();
    sandbox.writeFile("log/BEX.status.json", "{\"state\": \"updated\", \"exitStatus\": 0}\n");
    // Root's file, which nobody else may write; or one this user may not write.
    QVERIFY(QFile::setPermissions(sandbox.path("log/BEX.status.json"),
                                  asAnotherUser ? QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther
                                                : QFile::ReadOwner | QFile::ReadOther));

    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QCOMPARE(run.exitCode, 3);
    const QJsonObject status = sandbox.status();
    QCOMPARE(status.value("state").toString(), QStringLiteral("failed"));
    QCOMPARE(status.value("exitStatus").toInt(), 3);
}

// A full disk, made by a file size limit of zero: nothing can be written.
void TraceFolderEndToEndTest::statusFileThatCannotBeWrittenIsRemoved()
{
    Sandbox sandbox;
    sandbox.installFakePsScript(failingPs);
    sandbox.installComponent();
    QVERIFY(QDir(sandbox.path()).mkdir("log"));
    sandbox.writeFile("log/BEX.status.json", "{\"state\": \"updated\", \"exitStatus\": 0}\n");

    QProcess bex; // standard error is a pipe: a file could not grow either
    bex.setProcessEnvironment(sandbox.environment);
    bex.setWorkingDirectory(sandbox.path());
    bex.start("/bin/sh", QStringList{"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", bexBinary()}
                             + sandbox.arguments(sandbox.path("target")));
    QVERIFY2(bex.waitForFinished(60000), "bex hung");
    QCOMPARE(bex.exitStatus(), QProcess::NormalExit);
    QCOMPARE(bex.exitCode(), 3);
    QVERIFY(!QFileInfo::exists(sandbox.path("log/BEX.status.json")));
    const QByteArray error = bex.readAllStandardError();
    const QByteArray told = "bex: unable to write the status file " + QFile::encodeName(sandbox.path("log/BEX.status.json"));
    QCOMPARE(error.count(told), 1);
    QCOMPARE(QDir(sandbox.path("log")).entryList({"BEX.status.json*"}), QStringList());
}

QTEST_GUILESS_MAIN(TraceFolderEndToEndTest)
#include "tst_tracefolder_e2e.moc"
