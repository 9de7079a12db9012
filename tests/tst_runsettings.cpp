/*
 * Checks how parseArguments sorts a command line into the fields of RunSettings. QTest calls the
 * test slot once for each row of the data table; the slot puts a program name in front of the
 * row's arguments, parses them with one fixed access word and compares five fields with the row's
 * columns. The columns are looked up by name at run time, so a renamed column has to be renamed in
 * the slot as well.
 */
#include "runsettings.h"

#include <QTest>

class RunSettingsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void argumentKeys_data();
    void argumentKeys();
};

namespace {

const QString letters = QStringLiteral("QLXUPD");

QStringList withProgram(const QStringList &arguments)
{
    return QStringList{QStringLiteral("bex")} + arguments;
}

} // namespace

void RunSettingsTest::argumentKeys_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("secretcode");
    QTest::addColumn<QString>("component");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("pValue");

    // A null QString equals an empty one, so these rows cannot tell an option that was not given
    // from one given an empty value.
    const QString none;
    QTest::newRow("full command line")
        << QStringList{"-QLXUPD", "-c", "/tmp/comp", "-t", "/opt/korva", "-o", "/var/log", "-p", "x"}
        << "-QLXUPD" << "/tmp/comp" << "/opt/korva" << "/var/log" << "x";
    QTest::newRow("any first character, either case")
        << QStringList{"/QLXUPD", "+c", "comp", "/T", "target", "xO", "out", "-P", "p"}
        << "/QLXUPD" << "comp" << "target" << "out" << "p";
    // Only one leading character is skipped: in "--c" the character after it is another dash, so
    // "comp" is not taken as a value either.
    QTest::newRow("two dashes match nothing")
        << QStringList{"--c", "comp", "--QLXUPD"} << none << none << none << none << none;
    QTest::newRow("lower-case access word is not recognised")
        << QStringList{"-qlxupd"} << none << none << none << none << none;
    // "-c" takes the next argument whatever it looks like. "-t" is used up as its value, and
    // "/opt/korva" is left over with the target empty.
    QTest::newRow("a value is never a key")
        << QStringList{"-c", "-t", "/opt/korva"} << none << "-t" << none << none << none;
    QTest::newRow("later option wins")
        << QStringList{"-o", "first", "-o", "second"} << none << none << none << "second" << none;
    // The second "-t" has nothing after it, yet it still replaces the earlier "/opt/korva" with an
    // empty value.
    QTest::newRow("option last gives empty value")
        << QStringList{"-t", "/opt/korva", "-t"} << none << none << "" << none << none;
    QTest::newRow("values kept verbatim")
        << QStringList{"-c", " /a b/c ", "-t", "/opt/\u65e5\u672c"} << none << " /a b/c "
        << "/opt/\u65e5\u672c" << none << none;
    QTest::newRow("empty and one-character arguments are ignored")
        << QStringList{"", "-", "c"} << none << none << none << none << none;
    // The field keeps the whole argument as typed, first character included, and not just the
    // access word.
    QTest::newRow("access word with another first character still fills secretcode")
        << QStringList{"xQLXUPD"} << "xQLXUPD" << none << none << none << none;
}

void RunSettingsTest::argumentKeys()
{
    QFETCH(QStringList, arguments);
    const RunSettings settings = parseArguments(withProgram(arguments), letters);
    QTEST(settings.secretcode, "secretcode");
    QTEST(settings.updateComponentPath, "component");
    QTEST(settings.targetInstallDirectory, "target");
    QTEST(settings.outputLocation, "output");
    QTEST(settings.pOptionValue, "pValue");
}

QTEST_GUILESS_MAIN(RunSettingsTest)
#include "tst_runsettings.moc"
