// The README's examples against what the real binary writes: the usage line and
// the annotated traces, so that the guide cannot drift from the program. The
// traces' messages, their order, source files and line numbers must agree; the
// line numbers follow the code, and where they have moved the test prints the
// fresh lines to paste into the README.

#include "readmeexample.h"
#include "sandbox.h"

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

} // namespace

void ReadmeEndToEndTest::usageLineIsTheBinarys()
{
    Sandbox sandbox;
    const BexRun run = sandbox.run({});
    QCOMPARE(run.exitCode, 1);
    const QString usage = QString::fromLatin1(run.standardOutput);
    QVERIFY(usage.startsWith("Usage: bex "));
    QVERIFY2(readmeText().contains("\n" + usage), qPrintable(usage));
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

    QStringList example = readmeExampleAfter(marker);
    QVERIFY(!example.isEmpty());
    example.replaceInStrings(readmeFolder, sandbox.path());
    QStringList trace = traceFileLines(sandbox.path("app/logs/BEX.trace"));
    if (example.first().startsWith(QString(70, '/'))) {
        // The banner tells the date and the build: only its words are compared.
        for (int line : {1, 2}) {
            const QString words = example.at(line).left(example.at(line).indexOf(line == 1 ? " beginning " : "Build: "));
            QVERIFY2(trace.value(line).startsWith(words), qPrintable(trace.value(line)));
            example[line] = trace.value(line);
        }
        compareWithExample(trace, example, sandbox.path(), readmeFolder);
    } else {
        compareWithExample(trace.mid(trace.size() - example.size()), example, sandbox.path(), readmeFolder);
    }
}

QTEST_GUILESS_MAIN(ReadmeEndToEndTest)
#include "tst_readme_e2e.moc"
