/*
 * Cuts example blocks out of the README, reads trace files as lines, and compares the two inside a
 * running test. Both readers return lines without their line ends, so their lists can be compared
 * directly.
 */
#include "readmeexample.h"

#include <QDebug>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

QString readmeText()
{
    QFile file(qEnvironmentVariable("BEX_SOURCE_DIR") + "/README.md");
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QStringList readmeExampleAfter(const QString &marker)
{
    const QString text = readmeText();
    // The opening fence and its line end are 4 characters, so the text starts at the block's first
    // line.
    const qsizetype start = text.indexOf("```\n", text.indexOf(marker)) + 4;
    const qsizetype end = text.indexOf("\n```", start);
    if (text.indexOf(marker) < 0 || end < start)
        return {};
    // "text   <- why" becomes "text", with the spaces before the arrow gone too.
    static const QRegularExpression note(QStringLiteral("\\s+<- .*$"));
    QStringList lines = text.mid(start, end - start).split('\n');
    for (QString &line : lines)
        line.remove(note);
    return lines;
}

QStringList traceFileLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromLatin1(file.readAll()).split("\r\n");
    // "a\r\nb\r\n" splits into "a", "b" and an empty string; an empty file leaves an empty list.
    lines.removeLast(); // after the last line end
    return lines;
}

namespace {

// "file.cpp[42]: message" as "file.cpp[]: message".
QStringList withoutLineNumbers(QStringList lines)
{
    static const QRegularExpression number(QStringLiteral("^(\\w+\\.cpp)\\[\\d+\\]: "));
    for (QString &line : lines)
        line.replace(number, QStringLiteral("\\1[]: "));
    return lines;
}

} // namespace

void compareWithExample(const QStringList &trace, const QStringList &example, const QString &runFolder,
                        const QString &exampleFolder)
{
    if (trace != example) {
        QString lines = trace.join('\n');
        if (!exampleFolder.isEmpty())
            lines.replace(runFolder, exampleFolder);
        qInfo().noquote() << "The README's example is not what the binary writes, which is:\n" + lines;
    }
    // Comparing without line numbers first makes a difference in wording show as such; the second
    // comparison then fails only over numbers. A failed QCOMPARE returns from this function alone,
    // so the caller goes on.
    QCOMPARE(withoutLineNumbers(trace), withoutLineNumbers(example));
    QCOMPARE(trace, example);
}
