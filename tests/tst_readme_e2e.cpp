// The README's examples against what the real binary writes: the usage line and
// the annotated traces, so that the guide cannot drift from the program. The
// traces' messages, their order, source files and line numbers must agree; the
// line numbers follow the code, and where they have moved the test prints the
// fresh lines to paste into the README.

#include "sandbox.h"

#include <QRegularExpression>
#include <QTest>

class ReadmeEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void usageLineIsTheBinarys();
    void annotatedTracesAreTheBinarys_data();
    void annotatedTracesAreTheBinarys();
};

namespace {

// Where the README's example runs took place.
const QString readmeFolder = QStringLiteral("/tmp/bex-demo.YK6qCG");

QString readme()
{
    QFile file(qEnvironmentVariable("BEX_SOURCE_DIR") + "/README.md");
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The lines of the code block after `marker`, without their "<- ..." notes.
QStringList exampleAfter(const QString &marker)
{
    const QString text = readme();
    const qsizetype start = text.indexOf("```\n", text.indexOf(marker)) + 4;
    const qsizetype end = text.indexOf("\n```", start);
    if (text.indexOf(marker) < 0 || end < start)
        return {};
    static const QRegularExpression note(QStringLiteral("\\s+<- .*$"));
    QStringList lines = text.mid(start, end - start).split('\n');
    for (QString &line : lines)
        line.remove(note);
    return lines;
}

QStringList traceLines(const Sandbox &sandbox, const QString &traceFile)
{
    QFile file(sandbox.path(traceFile));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromLatin1(file.readAll()).split("\r\n");
    lines.removeLast(); // after the last line end
    return lines;
}

// "file.cpp[42]: message" as "file.cpp[]: message".
QStringList withoutLineNumbers(QStringList lines)
{
    static const QRegularExpression number(QStringLiteral("^(\\w+\\.cpp)\\[\\d+\\]: "));
    for (QString &line : lines)
        line.replace(number, QStringLiteral("\\1[]: "));
    return lines;
}

// Line numbers too: an example that shows other numbers than the binary writes
// has gone stale. The fresh lines are printed, to paste into the README.
void compareTraces(const QStringList &trace, const QStringList &example, const QString &runFolder)
{
    if (trace != example) {
        qInfo().noquote() << "The README's example is not what the binary writes, which is:\n"
                                 + trace.join('\n').replace(runFolder, readmeFolder);
    }
    QCOMPARE(withoutLineNumbers(trace), withoutLineNumbers(example));
    QCOMPARE(trace, example);
}

} // namespace

void ReadmeEndToEndTest::usageLineIsTheBinarys()
{
    Sandbox sandbox;
    const BexRun run = sandbox.run({});
    QCOMPARE(run.exitCode, 1);
    const QString usage = QString::fromLatin1(run.standardOutput);
    QVERIFY(usage.startsWith("Usage: bex "));
    QVERIFY2(readme().contains("\n" + usage), qPrintable(usage));
}

void ReadmeEndToEndTest::annotatedTracesAreTheBinarys_data()
{
    QTest::addColumn<QString>("marker");
    QTest::addColumn<QByteArray>("component");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("success") << "<!-- readme-check: success trace -->" << Sandbox::defaultComponent() << 0;
    QTest::newRow("failure") << "<!-- readme-check: failure trace -->" << QByteArray("#!/bin/sh\nexit 3\n") << 3;
}

void ReadmeEndToEndTest::annotatedTracesAreTheBinarys()
{
    QFETCH(QString, marker);
    QFETCH(QByteArray, component);
    Sandbox sandbox;
    sandbox.installFakePs(1);
    sandbox.writeScript("korva-2.0.update", component);
    sandbox.environment.insert("KORVA_CMDLINE", "--profile=work \"my notes.txt\" --open=/tmp/a.txt");
    const QStringList arguments{accessWord(), "-c", sandbox.path("korva-2.0.update"), "-t", sandbox.path("app"),
                                "-o", sandbox.path("app/logs")};
    const BexRun run = sandbox.run(arguments);
    QTEST(run.exitCode, "exitCode");

    QStringList example = exampleAfter(marker);
    QVERIFY(!example.isEmpty());
    example.replaceInStrings(readmeFolder, sandbox.path());
    QStringList trace = traceLines(sandbox, "app/logs/BEX.trace");
    if (example.first().startsWith(QString(70, '/'))) {
        // The banner tells the date and the build: only its words are compared.
        for (int line : {1, 2}) {
            const QString words = example.at(line).left(example.at(line).indexOf(line == 1 ? " beginning " : "Build: "));
            QVERIFY2(trace.value(line).startsWith(words), qPrintable(trace.value(line)));
            example[line] = trace.value(line);
        }
        compareTraces(trace, example, sandbox.path());
    } else {
        compareTraces(trace.mid(trace.size() - example.size()), example, sandbox.path());
    }
}

QTEST_GUILESS_MAIN(ReadmeEndToEndTest)
#include "tst_readme_e2e.moc"
