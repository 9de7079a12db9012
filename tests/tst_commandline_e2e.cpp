// The command line as the whole bex binary answers it: usage, refusal, and what
// a refused run leaves behind.

#include "sandbox.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

class CommandLineEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void tooFewArgumentsPrintUsage_data();
    void tooFewArgumentsPrintUsage();
    void refusedRunLeavesBannerAndRefusal_data();
    void refusedRunLeavesBannerAndRefusal();
    void refusedRunCreatesMissingDirectories();
};

void CommandLineEndToEndTest::tooFewArgumentsPrintUsage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("none") << QStringList();
    QTest::newRow("four") << QStringList{accessWord(), "-c", "comp", "-t"};
}

void CommandLineEndToEndTest::tooFewArgumentsPrintUsage()
{
    QFETCH(QStringList, arguments);
    Sandbox sandbox;
    const BexRun run = sandbox.run(arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.standardOutput,
             QByteArray("Usage: bex -<secretcode> [-o <outputLocation>] -c <updateComponentPath> "
                        "-t <targetInstallDirectory>\n"));
    QCOMPARE(run.standardError, QByteArray());
    QCOMPARE(QDir(sandbox.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             (QStringList{"bex.stderr", "bex.stdout", "bin", "record", "runtime"}));
}

void CommandLineEndToEndTest::refusedRunLeavesBannerAndRefusal_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("count");

    const QString letters = accessWord().mid(1);
    QTest::newRow("five meaningless arguments") << QStringList{"a", "b", "c", "d", "e"} << 6;
    QTest::newRow("no access word") << QStringList{"-c", "comp", "-t", "target", "-o", "log"} << 7;
    QTest::newRow("access word with another first character")
        << QStringList{"x" + letters, "-c", "comp", "-t", "target"} << 6;
    QTest::newRow("access word in lower case")
        << QStringList{"-" + letters.toLower(), "-c", "comp", "-t", "target"} << 6;
}

void CommandLineEndToEndTest::refusedRunLeavesBannerAndRefusal()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, count);
    Sandbox sandbox;
    sandbox.installFakePs(0);
    sandbox.installComponent();
    arguments << "-o" << sandbox.path("log");

    const BexRun run = sandbox.run(arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.standardError, QByteArray("This program cannot be run separately\n\n"));
    QCOMPARE(run.standardOutput, QByteArray());

    const QStringList trace = sandbox.traceMessages();
    QCOMPARE(trace, (QStringList{QStringLiteral("Rcv'd %1 args").arg(count + 2),
                                 "This program cannot be run separately"}));
    QVERIFY(!sandbox.hasRecord("ps-count"));
    QVERIFY(!sandbox.hasRecord("component-args"));
}

void CommandLineEndToEndTest::refusedRunCreatesMissingDirectories()
{
    Sandbox sandbox;
    const QStringList arguments{"-NOWORD", "-c", "comp", "-t", "deep/er/target", "-o", "logs/a/b"};
    const BexRun run = sandbox.run(arguments);
    QCOMPARE(run.exitCode, 2);
    QVERIFY(QFileInfo(sandbox.path("deep/er/target")).isDir());
    const QByteArray trace = [&] {
        QFile file(sandbox.path("logs/a/b/BEX.trace"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    const QList<QByteArray> lines = trace.split('\n');
    QCOMPARE(lines.size(), 7);
    QCOMPARE(lines.at(0), QByteArray(70, '/') + '\r');
    QVERIFY(lines.at(1).startsWith("entrypoint.cpp: TRACE session beginning "));
    QVERIFY(lines.at(2).startsWith("Application Version: KORVA 5.2.0 (Linux), Build: "));
    QCOMPARE(lines.at(3), QByteArray(70, '/') + '\r');
    QVERIFY(lines.at(4).endsWith("]: Rcv'd 8 args\r"));
    QVERIFY(lines.at(5).endsWith("]: This program cannot be run separately\r"));
    QCOMPARE(lines.at(6), QByteArray());
}

QTEST_GUILESS_MAIN(CommandLineEndToEndTest)
#include "tst_commandline_e2e.moc"
