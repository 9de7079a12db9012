// The wildcard matcher: a pattern and a text, cut at the first NUL byte, and
// the same question asked of a regular expression where both can answer it.

#include "fuzzinput.h"
#include "wildcard.h"

#include <QRegularExpression>

#include <algorithm>
#include <cstdlib>

namespace {

bool hasSurrogates(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isSurrogate(); });
}

// '*' and '?' as a regular expression: comparable for texts of single-unit
// characters, and kept small, since a regular expression may backtrack.
bool regularExpressionMatches(const QString &pattern, const QString &text)
{
    QString expression = QStringLiteral("\\A");
    for (QChar c : pattern) {
        if (c == QLatin1Char('*'))
            expression += QStringLiteral(".*");
        else if (c == QLatin1Char('?'))
            expression += QLatin1Char('.');
        else
            expression += QRegularExpression::escape(QString(c));
    }
    expression += QStringLiteral("\\z");
    return QRegularExpression(expression, QRegularExpression::DotMatchesEverythingOption).match(text).hasMatch();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);
    const qsizetype cut = bytes.indexOf('\0');
    const QString pattern = QString::fromUtf8(bytes.left(cut < 0 ? 0 : cut));
    const QString text = QString::fromUtf8(cut < 0 ? bytes : bytes.mid(cut + 1));

    const bool sensitive = WildcardPattern(pattern, Qt::CaseSensitive).matches(text);
    const bool insensitive = WildcardPattern(pattern, Qt::CaseInsensitive).matches(text);
    if (sensitive && !insensitive)
        std::abort();
    if (pattern.count(QLatin1Char('*')) <= 4 && text.size() <= 64 && !hasSurrogates(pattern)
        && !hasSurrogates(text) && sensitive != regularExpressionMatches(pattern, text))
        std::abort();
    return 0;
}
