/*
 * Checks the trace functions inside the test process by beginning a session on a file in a
 * temporary folder, writing through the macro or the functions, and comparing the bytes read back.
 * The session is state of the whole process, so cleanup() has to end it before the next test can
 * begin its own. Many tests note the file's size after the opening banner and compare only what
 * follows. The test with many writers forks, which gives each child a session of its own on one
 * shared file.
 */
#include "trace/trace.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

class TraceTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void nothingIsWrittenBeforeTheSessionBegins();
    void bannerOpensTheSession();
    void sessionAppendsToAnExistingFile();
    void secondBeginWritesNothing();
    void lineHasLocationMessageAndLineEnd();
    void messagesAreWrittenUnchanged_data();
    void messagesAreWrittenUnchanged();
    void formattedPiecesOfAnyLengthAreWrittenWhole_data();
    void formattedPiecesOfAnyLengthAreWrittenWhole();
    void formattedTextEndsAtItsFirstNul();
    void endWritesTheClosingBannerOnce();
    void unopenableFileLosesLinesQuietly();
    void openFileHasNoError();
    void manyWritersNeverSplitALine();
    void baseName_data();
    void baseName();

private:
    QByteArray contents() const;
    // Usable only after init() has made the folder.
    QByteArray tracePath() const { return QFile::encodeName(directory->filePath("BEX.trace")); }

    std::unique_ptr<QTemporaryDir> directory;
};

namespace {

const QByteArray separator = QByteArray(70, '/') + "\r\n";

} // namespace

// Replacing the pointer deletes the previous test's folder with its trace, so no test sees
// another's lines.
void TraceTest::init()
{
    directory = std::make_unique<QTemporaryDir>();
}

void TraceTest::cleanup()
{
    // Also runs after a failed test. A session left open would make the next test's begin a call
    // without effect, and its lines would go to the old file.
    __QlxDbgTraceEnd();
}

QByteArray TraceTest::contents() const
{
    QFile file(QFile::decodeName(tracePath()));
    // The marker tells a file that cannot be opened from an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void TraceTest::nothingIsWrittenBeforeTheSessionBegins()
{
    QLX_DBG_TRACE("before the session");
    __QlxDbgTraceText(QStringLiteral("before the session"));
    __QlxDbgTrace("%s", "before the session");
    // Text that comes too early does not even create the file.
    QVERIFY(!QFile::exists(QFile::decodeName(tracePath())));

    __QlxDbgTraceBegin(tracePath(), "src/main.cpp");
    QVERIFY(contents().startsWith(separator));
    // Early text is dropped, not kept back and written after the banner.
    QVERIFY(!contents().contains("before the session"));
}

void TraceTest::bannerOpensTheSession()
{
    __QlxDbgTraceBegin(tracePath(), "/home/build/bex/src/main.cpp");
    const QList<QByteArray> lines = contents().split('\n');
    // Four lines end in a line feed, so the split gives a fifth, empty piece.
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines.at(0) + '\n', separator);
    // The source path is cut to its last part. The date is month, day and year with backslashes
    // between them, and the clock has twelve hours.
    QVERIFY2(QRegularExpression(QStringLiteral(
                 "^main\\.cpp: TRACE session beginning (0[1-9]|1[0-2])\\\\[0-3]\\d\\\\\\d{4}, "
                 "(0[1-9]|1[0-2]):[0-5]\\d:[0-5]\\d (am|pm)\r$"))
                 .match(QString::fromLatin1(lines.at(1)))
                 .hasMatch(),
             lines.at(1).constData());
    // The text after "Build: " is left open, so only the start and the blank before the line end
    // are fixed.
    QVERIFY2(lines.at(2).startsWith("Application Version: KORVA 5.2.0 (Linux), Build: ")
                 && lines.at(2).endsWith(" \r"),
             lines.at(2).constData());
    QCOMPARE(lines.at(3) + '\n', separator);
    QCOMPARE(lines.at(4), QByteArray());
}

void TraceTest::sessionAppendsToAnExistingFile()
{
    const QByteArray earlier = "an earlier run\r\nwithout a line end";
    QFile file(QFile::decodeName(tracePath()));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(earlier);
    file.close();

    __QlxDbgTraceBegin(tracePath(), "main.cpp");
    QLX_DBG_TRACE("next");
    // The banner follows the earlier bytes directly: no line end is added to finish the broken
    // line.
    QVERIFY(contents().startsWith(earlier + separator));
    QVERIFY(contents().endsWith(": next\r\n"));
}

void TraceTest::secondBeginWritesNothing()
{
    __QlxDbgTraceBegin(tracePath(), "main.cpp");
    const QByteArray afterFirst = contents();
    __QlxDbgTraceBegin(tracePath(), "main.cpp");
    // Even an empty path changes nothing while a session is open.
    __QlxDbgTraceBegin(QByteArray(), "main.cpp");
    QCOMPARE(contents(), afterFirst);
}

void TraceTest::lineHasLocationMessageAndLineEnd()
{
    __QlxDbgTraceBegin(tracePath(), "main.cpp");
    const QByteArray before = contents();
    // Has to stay directly above the traced call, whose line number it works out.
    const int line = __LINE__ + 1;
    QLX_DBG_TRACE(QStringLiteral("Rcv'd %1 args").arg(6));
    QCOMPARE(contents().mid(before.size()),
             "tst_trace.cpp[" + QByteArray::number(line) + "]: Rcv'd 6 args\r\n");
}

void TraceTest::messagesAreWrittenUnchanged_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("written");

    // The message is data and not a format: each percent sign, even %n, has to come out as it went
    // in.
    QTest::newRow("percent signs") << QStringLiteral("100% done %s %d %n %%")
                                   << QByteArray("100% done %s %d %n %%");
    QTest::newRow("beyond Latin-1 becomes ?") << QStringLiteral("jos\u00e9 in /opt/\u65e5\u672c")
                                             << QByteArray("jos\xe9 in /opt/??");
    QTest::newRow("empty") << QString() << QByteArray();
    // The %s at the very end shows both that the tail is kept and that it is not expanded.
    const QString longMessage = QString(5000, QLatin1Char('x')) + QStringLiteral("%s");
    QTest::newRow("longer than any buffer") << longMessage << longMessage.toLatin1();
}

void TraceTest::messagesAreWrittenUnchanged()
{
    QFETCH(QString, message);
    QFETCH(QByteArray, written);
    __QlxDbgTraceBegin(tracePath(), "main.cpp");
    const qsizetype start = contents().size();
    QLX_DBG_TRACE(message);
    const QByteArray line = contents().mid(start);
    // Skips the location, which ends at the first "]: ", three characters long.
    QCOMPARE(line.mid(line.indexOf("]: ") + 3), written + "\r\n");
}

void TraceTest::formattedPiecesOfAnyLengthAreWrittenWhole_data()
{
    QTest::addColumn<int>("length");
    // 1023 characters and the closing NUL take 1024 bytes; the next row needs one byte more.
    QTest::newRow("fits the first buffer") << 1023;
    QTest::newRow("just too long for it") << 1024;
    QTest::newRow("far too long for it") << 100000;
}

void TraceTest::formattedPiecesOfAnyLengthAreWrittenWhole()
{
    QFETCH(int, length);
    __QlxDbgTraceBegin(tracePath(), "main.cpp");
    const qsizetype start = contents().size();
    QByteArray text(length - 1, 'a');
    // A different last character reveals a lost tail: length 1023 is 1022 times a, then z.
    text += 'z';
    __QlxDbgTrace("%s", text.constData());
    // Unlike the macro, this function adds neither a location nor a line end.
    QCOMPARE(contents().mid(start), text);
}

void TraceTest::formattedTextEndsAtItsFirstNul()
{
    __QlxDbgTraceBegin(tracePath(), "main.cpp");
    const qsizetype start = contents().size();
    // %c with 0 puts a NUL in the middle of the formatted text; what follows it is not written.
    __QlxDbgTrace("before%cafter", 0);
    QCOMPARE(contents().mid(start), QByteArray("before"));
}

void TraceTest::endWritesTheClosingBannerOnce()
{
    __QlxDbgTraceEnd(); // no session yet: nothing at all
    QVERIFY(!QFile::exists(QFile::decodeName(tracePath())));

    __QlxDbgTraceBegin(tracePath(), "main.cpp");
    const qsizetype start = contents().size();
    __QlxDbgTraceEnd();
    __QlxDbgTraceEnd();
    // Ending closes the session for good, so this line is lost just like one before the beginning.
    QLX_DBG_TRACE("after the end");
    QCOMPARE(contents().mid(start), separator + "TRACE session ending\r\n" + separator);
}

void TraceTest::unopenableFileLosesLinesQuietly()
{
    // The folder "missing" does not exist, and the trace is not expected to create it.
    const QByteArray path = QFile::encodeName(directory->filePath("missing/BEX.trace"));
#if QT_VERSION >= QT_VERSION_CHECK(6, 3, 0)
    // Turns any Qt warning into a failure, so the loss has to be silent; the reason is available
    // from __QlxDbgTraceOpenError() alone.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
#endif
    __QlxDbgTraceBegin(path, "main.cpp");
    QCOMPARE(__QlxDbgTraceOpenError(), QStringLiteral("No such file or directory"));
    QLX_DBG_TRACE("lost");
    __QlxDbgTrace("%s", "lost");
    __QlxDbgTraceText("lost");
    QVERIFY(!QFile::exists(QFile::decodeName(path)));
}

void TraceTest::openFileHasNoError()
{
    QCOMPARE(__QlxDbgTraceOpenError(), QString()); // no session
    __QlxDbgTraceBegin(tracePath(), "main.cpp");
    // QString() compares equal to an empty string, so null and empty both pass.
    QCOMPARE(__QlxDbgTraceOpenError(), QString());
}

// Processes that share a trace file append to it at the same moment: a line
// written in more than one piece would be split by another's at once.
void TraceTest::manyWritersNeverSplitALine()
{
    // The pattern below allows one digit for the writer, so more than ten writers would need a
    // wider one.
    constexpr int writers = 8;
    constexpr int linesEach = 2000;
    QList<pid_t> children;
    for (int writer = 0; writer < writers; ++writer) {
        const pid_t child = ::fork();
        // The child leaves through _exit, which skips destructors and exit handlers; otherwise it
        // could delete the shared folder or go on running the parent's tests.
        if (child == 0) {
            __QlxDbgTraceBegin(tracePath(), "main.cpp");
            const QString message = QStringLiteral("writer %1 says %2").arg(writer).arg(QString(200, u'x'));
            for (int line = 0; line < linesEach; ++line)
                QLX_DBG_TRACE(message);
            ::_exit(0);
        }
        QVERIFY(child > 0);
        children << child;
    }
    for (pid_t child : children) {
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // Collects each child before the file is read, so all the lines are in it by then.
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    static const QRegularExpression wholeLine(
        QStringLiteral("^(/{70}|main\\.cpp: TRACE session beginning .*|Application Version: .*"
                       "|tst_trace\\.cpp\\[\\d+\\]: writer \\d says x{200})$"));
    const QList<QByteArray> lines = contents().split('\n');
    // Each writer adds four banner lines to its 2000, and the split leaves an empty last piece: 8
    // * 2004 + 1 = 16033. A lost line would show here even if the rest were whole.
    QCOMPARE(lines.size(), writers * (linesEach + 4) + 1);
    for (const QByteArray &line : lines.mid(0, lines.size() - 1)) {
        QVERIFY2(line.endsWith('\r'), line.constData());
        // The carriage return is cut off first, as the pattern ends at the last x or slash.
        QVERIFY2(wholeLine.match(QString::fromLatin1(line.chopped(1))).hasMatch(), line.constData());
    }
}

void TraceTest::baseName_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("nested") << QByteArray("/home/build/src/main.cpp") << QByteArray("main.cpp");
    QTest::newRow("relative") << QByteArray("a/b/c") << QByteArray("c");
    QTest::newRow("no slash") << QByteArray("main.cpp") << QByteArray("main.cpp");
    // Slashes at the end are skipped before the last part is taken, so the result is b and not
    // empty.
    QTest::newRow("trailing slash") << QByteArray("a/b/") << QByteArray("b");
    QTest::newRow("doubled slashes") << QByteArray("a//b") << QByteArray("b");
    QTest::newRow("empty") << QByteArray("") << QByteArray("");
    QTest::newRow("only slashes") << QByteArray("///") << QByteArray("");
    // The start of the name is kept, and one byte of the buffer goes to the closing NUL.
    QTest::newRow("longer than the buffer is cut")
        << QByteArray("dir/") + QByteArray(600, 'n') << QByteArray(traceBaseNameSize - 1, 'n');
}

void TraceTest::baseName()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, expected);
    // Guard bytes on both sides catch a write past the buffer.
    struct {
        char before[16];
        char buffer[traceBaseNameSize];
        char after[16];
    } area;
    // Fills the buffer too, so the result compares equal only if the function writes the NUL
    // itself.
    std::memset(&area, '#', sizeof area);
    __QlxDbgTraceBaseName(path.constData(), area.buffer);
    QCOMPARE(QByteArray(area.buffer), expected);
    // The explicit size is needed because the guards hold no NUL.
    QCOMPARE(QByteArray(area.after, sizeof area.after), QByteArray(sizeof area.after, '#'));
    QCOMPARE(QByteArray(area.before, sizeof area.before), QByteArray(sizeof area.before, '#'));
}

QTEST_GUILESS_MAIN(TraceTest)
#include "tst_trace.moc"
