/*
 * Checks WildcardPattern against a table of patterns, case settings and texts, comparing each
 * result with the expected one. Qt Test calls the _data slot first to fill the table, then runs
 * the slot of the same name once per row. The two share values only through column names, so a
 * renamed column must change in both.
 */
#include "wildcard.h"

#include <QTest>

class WildcardTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void matchesWholeText_data();
    void matchesWholeText();
};

void WildcardTest::matchesWholeText_data()
{
    // Each row below must stream its values in this column order and with these types.
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("caseSensitive");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("matches");

    QTest::newRow("plain name") << "korva*" << false << "korva" << true;
    QTest::newRow("longer name") << "korva*" << false << "korva-helper" << true;
    QTest::newRow("any case") << "korva*" << false << "KORVA" << true;
    QTest::newRow("star crosses slashes") << "korva*" << false << "korva/1:2" << true;
    QTest::newRow("whole text only") << "korva*" << false << "xkorva" << false;
    QTest::newRow("too short") << "korva*" << false << "korv" << false;
    QTest::newRow("other name") << "korva*" << false << "bex" << false;
    QTest::newRow("empty text") << "korva*" << false << "" << false;
    QTest::newRow("star alone, empty text") << "*" << false << "" << true;
    // The first star takes "x", and the second must stretch over "xax" to reach the final "b";
    // stopping at the first "a" after it would fail.
    QTest::newRow("star needs backtracking") << "*a*b" << false << "xaxaxb" << true;
    QTest::newRow("star, text ends too soon") << "*a*b" << false << "xaxax" << false;
    QTest::newRow("question mark") << "k?rva" << false << "kurva" << true;
    QTest::newRow("question mark needs a character") << "k?rva" << false << "krva" << false;
    QTest::newRow("dot is literal") << "a.b*" << false << "axb" << false;
    // Read as a character set, "[k]" could not match the opening bracket of the text.
    QTest::newRow("brackets are literal") << "[k]*" << false << "[k]x" << true;
    QTest::newRow("environment entry") << "KORVA_CMDLINE*" << true << "KORVA_CMDLINE=--a" << true;
    QTest::newRow("environment entry, other case")
        << "KORVA_CMDLINE*" << true << "korva_cmdline=--a" << false;
    // A star has to cross the newline too, which a regular expression's dot does not do by
    // default.
    QTest::newRow("value spanning lines") << "KORVA_CMDLINE*" << true << "KORVA_CMDLINE=a\nb" << true;
}

void WildcardTest::matchesWholeText()
{
    QFETCH(QString, pattern);
    QFETCH(bool, caseSensitive);
    QFETCH(QString, text);
    const WildcardPattern wildcard(pattern, caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive);
    // QTEST fetches the expected value from the "matches" column itself, so that column has no
    // QFETCH above.
    QTEST(wildcard.matches(text), "matches");
}

QTEST_GUILESS_MAIN(WildcardTest)
#include "tst_wildcard.moc"
