// One update at a time per target directory, through the real binary.

#include "sandbox.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
#include <QTest>

#include <unistd.h>

class UpdateLockEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void secondHelperForTheSameTargetRefuses();
    void lockOfADeadHelperDoesNotBlock();
    void runsSharingATraceFolderKeepEveryLine();
    void withoutRuntimeDirectoryTheLockIsInAPrivateFolder();
    void unsafeLockFolderIsNotUsed_data();
    void unsafeLockFolderIsNotUsed();
};

namespace {

QByteArray countingComponent()
{
    return Sandbox::defaultComponent() + R"(
echo ran >> "$BEX_TEST_RECORD/component-runs"
)";
}

// A sandbox without XDG_RUNTIME_DIR, whose temporary directory is its own tmp/.
void useTemporaryDirectoryForLocks(Sandbox &sandbox)
{
    sandbox.environment.remove("XDG_RUNTIME_DIR");
    sandbox.environment.insert("TMPDIR", sandbox.path("tmp"));
    QDir(sandbox.path()).mkdir("tmp");
}

QString privateFolder(const Sandbox &sandbox)
{
    return sandbox.path("tmp/bex-" + QString::number(::geteuid()));
}

} // namespace

void UpdateLockEndToEndTest::secondHelperForTheSameTargetRefuses()
{
    Sandbox sandbox;
    sandbox.installFakePs(3);
    sandbox.installComponent(countingComponent());
    const QString target = sandbox.path("target");

    QProcess first;
    sandbox.start(first, sandbox.arguments(target, "log-first"), "first");
    QVERIFY(sandbox.waitForRecord("ps-count")); // the first bex is listing

    // Another spelling of the same directory.
    const BexRun second = sandbox.run(sandbox.arguments(target + "/./", "log-second"), "second");
    QVERIFY(second.finished);
    QCOMPARE(second.exitStatus, QProcess::NormalExit);
    QCOMPARE(second.exitCode, 4);
    QCOMPARE(sandbox.traceMessages("log-second/BEX.trace"),
             (QStringList{"Rcv'd 8 args", "Another update is in progress for [" + target + "]",
                          "Exiting KORVA Update Helper"}));
    QCOMPARE(QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    QVERIFY(!sandbox.hasRecord("component-runs"));

    const BexRun firstRun = sandbox.finish(first, "first");
    QCOMPARE(firstRun.exitCode, 0);
    QCOMPARE(sandbox.traceMessages("log-first/BEX.trace"),
             successTrace(8, 3, sandbox.path("component"), target, QString()));
    QCOMPARE(sandbox.record("component-runs"), QByteArray("ran\n"));
}

void UpdateLockEndToEndTest::lockOfADeadHelperDoesNotBlock()
{
    Sandbox sandbox;
    sandbox.installFakePs(1000);
    sandbox.installComponent(countingComponent());
    const QString target = sandbox.path("target");

    QProcess crashed;
    sandbox.start(crashed, sandbox.arguments(target), "crashed");
    QVERIFY(sandbox.waitForRecord("ps-count")); // the first bex is listing
    crashed.kill();
    QVERIFY(crashed.waitForFinished());
    // The lock stays behind, outside the target directory.
    QCOMPARE(QDir(sandbox.path("runtime")).entryList({"*.lock"}).size(), 1);

    sandbox.installFakePs(0);
    for (const QString &name : {QStringLiteral("next"), QStringLiteral("after")}) {
        const BexRun run = sandbox.run(sandbox.arguments(target), name);
        QCOMPARE(run.exitCode, 0);
    }
    QCOMPARE(sandbox.record("component-runs"), QByteArray("ran\nran\n"));
}

void UpdateLockEndToEndTest::runsSharingATraceFolderKeepEveryLine()
{
    Sandbox sandbox;
    sandbox.installFakePs(3);
    sandbox.installComponent(countingComponent());
    const QString target = sandbox.path("target");

    QProcess first;
    sandbox.start(first, sandbox.arguments(target), "first");
    QVERIFY(sandbox.waitForRecord("ps-count"));
    const BexRun second = sandbox.run(sandbox.arguments(target), "second");
    QCOMPARE(second.exitCode, 4);
    QCOMPARE(sandbox.finish(first, "first").exitCode, 0);

    QFile file(sandbox.path("log/BEX.trace"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString trace = QString::fromLatin1(file.readAll());
    QVERIFY(trace.endsWith("\r\n"));
    // Every line whole: a banner line or "file[line]: message".
    static const QRegularExpression wellFormed(QStringLiteral(
        "^(/{70}|\\w+\\.cpp: TRACE session beginning .*|Application Version: .*|\\w+\\.cpp\\[\\d+\\]: .*)$"));
    QStringList messages;
    for (const QString &line : trace.chopped(2).split("\r\n")) {
        QVERIFY2(wellFormed.match(line).hasMatch(), qPrintable(line));
        if (line.contains("]: "))
            messages << line.mid(line.indexOf("]: ") + 3);
    }
    QCOMPARE(trace.count("TRACE session beginning"), 2);
    // The second run's lines: its "Rcv'd" came after the first run's, its exit
    // line before the first run's.
    QCOMPARE(messages.count("Another update is in progress for [" + target + "]"), 1);
    messages.removeOne("Another update is in progress for [" + target + "]");
    messages.removeAt(messages.lastIndexOf("Rcv'd 8 args"));
    messages.removeOne("Exiting KORVA Update Helper");
    QCOMPARE(messages, successTrace(8, 3, sandbox.path("component"), target, QString()));
}

void UpdateLockEndToEndTest::withoutRuntimeDirectoryTheLockIsInAPrivateFolder()
{
    Sandbox sandbox;
    useTemporaryDirectoryForLocks(sandbox);
    sandbox.installFakePs(2);
    sandbox.installComponent(countingComponent());
    // Somebody else holds a lock by the name anyone could predict in the shared
    // temporary directory.
    QVERIFY(QDir(sandbox.path()).mkdir("target"));
    const QByteArray digest = QCryptographicHash::hash(QFile::encodeName(sandbox.path("target")),
                                                       QCryptographicHash::Sha256).toHex();
    const QString predictable = "bex-" + QString::fromLatin1(digest) + ".lock";
    QLockFile squatter(sandbox.path("tmp/" + predictable));
    QVERIFY(squatter.tryLock(0));

    QProcess bex;
    sandbox.start(bex, sandbox.arguments(sandbox.path("target")), "bex");
    QVERIFY(sandbox.waitForRecord("ps-count"));
    const QStringList locks = QDir(privateFolder(sandbox)).entryList({"bex-*.lock"});
    QCOMPARE(sandbox.finish(bex, "bex").exitCode, 0);

    QCOMPARE(locks.size(), 1);
    const QFileInfo folder(privateFolder(sandbox));
    QVERIFY(folder.isDir() && !folder.isSymLink());
    QCOMPARE(folder.permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(QDir(sandbox.path("tmp")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             (QStringList{"bex-" + QString::number(::geteuid()), predictable}));
    QCOMPARE(sandbox.record("component-runs"), QByteArray("ran\n"));
}

void UpdateLockEndToEndTest::unsafeLockFolderIsNotUsed_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("writable by others") << "writable by others";
    QTest::newRow("a symbolic link") << "a symbolic link";
    if (::geteuid() == 0)
        QTest::newRow("another user's") << "another user's";
}

void UpdateLockEndToEndTest::unsafeLockFolderIsNotUsed()
{
    QFETCH(QString, kind);
    Sandbox sandbox;
    useTemporaryDirectoryForLocks(sandbox);
    sandbox.installFakePs(0);
    sandbox.installComponent(countingComponent());
    const QString folder = privateFolder(sandbox);
    if (kind == "a symbolic link") {
        QVERIFY(QDir(sandbox.path()).mkdir("elsewhere"));
        QVERIFY(QFile::setPermissions(sandbox.path("elsewhere"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(QFile::link(sandbox.path("elsewhere"), folder));
    } else {
        QVERIFY(QDir().mkdir(folder));
        QVERIFY(QFile::setPermissions(folder, kind == "writable by others"
                                                  ? QFile::Permissions(0x7777)
                                                  : QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        if (kind == "another user's")
            QCOMPARE(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
    }

    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    // The update goes on unguarded, and says so; nothing is put into the folder.
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(sandbox.traceMessages().at(1), "Unable to create the update lock [" + folder + "]");
    QCOMPARE(sandbox.record("component-runs"), QByteArray("ran\n"));
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

QTEST_GUILESS_MAIN(UpdateLockEndToEndTest)
#include "tst_updatelock_e2e.moc"
