// The command line as the whole bex binary answers it: usage, refusal, and what
// a refused run leaves behind.

#include "sandbox.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

// Starts the bex binary with argument lists it must turn down and checks the exit code, both
// output streams, the trace and what the run left on disk. Too few arguments and arguments that
// are not UTF-8 end in exit code 1, a failed access test in 2. Qt Test calls a _data function
// before the test of the same name and then runs that test once per row. The test functions build
// their own Sandbox, so no run sees another's files, and install the fake ps or component before
// the run that must leave them alone.
class CommandLineEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void tooFewArgumentsPrintUsage_data();
    void tooFewArgumentsPrintUsage();
    void fiveArgumentsPassTheCountTest();
    void refusedRunLeavesBannerAndRefusal_data();
    void refusedRunLeavesBannerAndRefusal();
    void refusedRunCreatesMissingDirectories();
    void argumentsThatAreNotUtf8AreRefused_data();
    void argumentsThatAreNotUtf8AreRefused();
};

void CommandLineEndToEndTest::tooFewArgumentsPrintUsage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("none") << QStringList();
    // Four arguments are the largest count still answered with the usage;
    // fiveArgumentsPassTheCountTest covers the other side of that limit.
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
    // Hidden entries are not listed. The four names come sorted, and the absence of others shows
    // that no trace or target folder was made.
    QCOMPARE(QDir(sandbox.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             (QStringList{"bex.stderr", "bex.stdout", "bin", "record"}));
}

// Exactly five after the program name, -o among them: the access test decides.
void CommandLineEndToEndTest::fiveArgumentsPassTheCountTest()
{
    Sandbox sandbox;
    // There is no -t here, yet no usage appears: the number of arguments is tested, not which
    // options are among them.
    const BexRun run = sandbox.run({"-NOWORD", "-c", "comp", "-o", sandbox.path("log")});
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.standardOutput, QByteArray());
    QCOMPARE(sandbox.traceMessages(), (QStringList{"Rcv'd 6 args", "This program cannot be run separately"}));
}

void CommandLineEndToEndTest::refusedRunLeavesBannerAndRefusal_data()
{
    // The count column includes the program name but not the -o pair that the test adds, so five
    // arguments give 6.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("count");

    const QString letters = accessWord().mid(1);
    QTest::newRow("five meaningless arguments") << QStringList{"a", "b", "c", "d", "e"} << 6;
    QTest::newRow("no access word") << QStringList{"-c", "comp", "-t", "target", "-o", "log"} << 7;
    // The rest of the word is right, so this row fails if the first character is ever ignored.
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
    // Fixes where the trace goes and adds two arguments. The row that already has "-o log" names
    // the same folder, because the run resolves relative paths inside the sandbox.
    arguments << "-o" << sandbox.path("log");

    const BexRun run = sandbox.run(arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.standardError, QByteArray("This program cannot be run separately\n\n"));
    QCOMPARE(run.standardOutput, QByteArray());

    const QStringList trace = sandbox.traceMessages();
    // For the row with five arguments, count is 6 and the trace must say "Rcv'd 8 args".
    QCOMPARE(trace, (QStringList{QStringLiteral("Rcv'd %1 args").arg(count + 2),
                                 "This program cannot be run separately"}));
    // A missing record shows that the refusal came before ps or the component was started.
    QVERIFY(!sandbox.hasRecord("ps-count"));
    QVERIFY(!sandbox.hasRecord("component-args"));
}

void CommandLineEndToEndTest::refusedRunCreatesMissingDirectories()
{
    Sandbox sandbox;
    const QStringList arguments{"-NOWORD", "-c", "comp", "-t", "deep/er/target", "-o", "logs/a/b"};
    const BexRun run = sandbox.run(arguments);
    QCOMPARE(run.exitCode, 2);
    // The target folder is made, parents included, even though the access test then refuses the
    // run.
    QVERIFY(QFileInfo(sandbox.path("deep/er/target")).isDir());
    // Reads the raw file, since the banner and line ends matter here. A file that cannot be opened
    // gives an empty array, which splits into one element and fails the size check before any at()
    // goes out of range.
    const QByteArray trace = [&] {
        QFile file(sandbox.path("logs/a/b/BEX.trace"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    const QList<QByteArray> lines = trace.split('\n');
    // Six lines ending in "\r\n" give seven pieces: the "\r" stays on the first six, and the last
    // is empty.
    QCOMPARE(lines.size(), 7);
    QCOMPARE(lines.at(0), QByteArray(70, '/') + '\r');
    QVERIFY(lines.at(1).startsWith("entrypoint.cpp: TRACE session beginning "));
    QVERIFY(lines.at(2).startsWith("Application Version: KORVA 5.2.0 (Linux), Build: "));
    QCOMPARE(lines.at(3), QByteArray(70, '/') + '\r');
    QVERIFY(lines.at(4).endsWith("]: Rcv'd 8 args\r"));
    QVERIFY(lines.at(5).endsWith("]: This program cannot be run separately\r"));
    QCOMPARE(lines.at(6), QByteArray());
}

void CommandLineEndToEndTest::argumentsThatAreNotUtf8AreRefused_data()
{
    QTest::addColumn<QStringList>("arguments");  // '@' stands for the byte 0xF6
    QTest::addColumn<QByteArray>("standardError");
    QTest::addColumn<QStringList>("trace");      // empty: no trace file

    const QString letters = accessWord();
    QTest::newRow("target, traced into an existing folder")
        << QStringList{letters, "-c", "component", "-t", "k@rva", "-o", "log"}
        << QByteArray("bex: argument 5 is not valid UTF-8; nothing was done\n")
        << QStringList{"Rcv'd 8 args", "Argument 5 is not valid UTF-8"};
    // Both bad arguments are reported, in the order they were given, rather than the first alone.
    QTest::newRow("component and target")
        << QStringList{letters, "-c", "c@mponent", "-t", "k@rva", "-o", "log"}
        << QByteArray("bex: argument 3 is not valid UTF-8; nothing was done\n"
                      "bex: argument 5 is not valid UTF-8; nothing was done\n")
        << QStringList{"Rcv'd 8 args", "Argument 3 is not valid UTF-8", "Argument 5 is not valid UTF-8"};
    // Exit code 1 and this message, instead of the refusal with 2, show that the encoding is
    // checked before the access word.
    QTest::newRow("the access word itself")
        << QStringList{letters + "@", "-c", "component", "-t", "korva", "-o", "log"}
        << QByteArray("bex: argument 1 is not valid UTF-8; nothing was done\n")
        << QStringList{"Rcv'd 8 args", "Argument 1 is not valid UTF-8"};
    // Unlike a run refused for its access word, this one must not create the missing trace folder,
    // so standard error alone carries the message.
    QTest::newRow("trace folder missing")
        << QStringList{letters, "-c", "component", "-t", "k@rva", "-o", "newlog"}
        << QByteArray("bex: argument 5 is not valid UTF-8; nothing was done\n") << QStringList();
    QTest::newRow("trace folder itself")
        << QStringList{letters, "-c", "component", "-t", "korva", "-o", "l@g"}
        << QByteArray("bex: argument 7 is not valid UTF-8; nothing was done\n") << QStringList();
}

void CommandLineEndToEndTest::argumentsThatAreNotUtf8AreRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, standardError);
    QFETCH(QStringList, trace);
    Sandbox sandbox;
    sandbox.installFakePs(0);
    sandbox.installComponent();
    QDir(sandbox.path()).mkdir("log");
    // Arguments travel as text through QProcess: a wrapper puts the byte in.
    sandbox.writeScript("run-bex", R"(#!/bin/bash
arguments=()
for argument in "$@"; do arguments+=("${argument//@/$'\xf6'}"); done
exec "$BEX_BINARY" "${arguments[@]}"
)");
    sandbox.program = sandbox.path("run-bex");
    // Taken after the script, the fakes and the log folder are in place, so that what the run adds
    // is the sole difference. The listing is not recursive: a trace inside log does not disturb
    // it.
    const QStringList before = QDir(sandbox.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    const BexRun run = sandbox.run(arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.standardError, standardError);
    QCOMPARE(run.standardOutput, QByteArray());
    // Nothing created (but bex's own output files), nothing run.
    QStringList after = QDir(sandbox.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    after.removeAll("bex.stdout");
    after.removeAll("bex.stderr");
    QCOMPARE(after, before);
    QVERIFY(!sandbox.hasRecord("ps-count"));
    QVERIFY(!sandbox.hasRecord("component-args"));
    // The log folder exists for every row, so this also catches a trace written there when -o
    // named another folder.
    if (trace.isEmpty())
        QVERIFY(!QFile::exists(sandbox.path("log/BEX.trace")));
    else
        QCOMPARE(sandbox.traceMessages(), trace);
}

QTEST_GUILESS_MAIN(CommandLineEndToEndTest)
#include "tst_commandline_e2e.moc"
