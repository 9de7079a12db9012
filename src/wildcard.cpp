#include "wildcard.h"

QRegularExpression wildcardExpression(const QString &pattern, Qt::CaseSensitivity sensitivity)
{
    QString expression;
    QString literal;
    for (const QChar character : pattern) {
        if (character != QLatin1Char('*') && character != QLatin1Char('?')) {
            literal += character;
            continue;
        }
        expression += QRegularExpression::escape(literal);
        literal.clear();
        expression += character == QLatin1Char('*') ? QLatin1String(".*") : QLatin1String(".");
    }
    expression += QRegularExpression::escape(literal);

    QRegularExpression::PatternOptions options = QRegularExpression::DotMatchesEverythingOption;
    if (sensitivity == Qt::CaseInsensitive)
        options |= QRegularExpression::CaseInsensitiveOption;
    return QRegularExpression(QRegularExpression::anchoredPattern(expression), options);
}
