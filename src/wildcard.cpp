/*
 * Matches a whole text against a wildcard pattern in one loop without recursion, folding the
 * pattern's case once at construction and the text's as it is compared.
 */
#include "wildcard.h"

WildcardPattern::WildcardPattern(const QString &pattern, Qt::CaseSensitivity sensitivity)
    : pattern(sensitivity == Qt::CaseInsensitive ? pattern.toCaseFolded() : pattern)
    , sensitivity(sensitivity)
{
}

bool WildcardPattern::sameCharacter(QChar patternCharacter, QChar textCharacter) const
{
    if (patternCharacter == QLatin1Char('?'))
        return true;
    if (sensitivity == Qt::CaseInsensitive)
        textCharacter = textCharacter.toCaseFolded();
    return patternCharacter == textCharacter;
}

// The usual greedy walk: on a mismatch, let the latest '*' take one more
// character and try again from there.
bool WildcardPattern::matches(QStringView text) const
{
    qsizetype patternIndex = 0;
    qsizetype textIndex = 0;
    qsizetype starIndex = -1;
    qsizetype textAfterStar = 0;
    while (textIndex < text.size()) {
        // Tested before sameCharacter(), or a '*' in the text would use up the pattern's '*' as an
        // ordinary character.
        if (patternIndex < pattern.size() && pattern.at(patternIndex) == QLatin1Char('*')) {
            starIndex = patternIndex++;
            textAfterStar = textIndex;
        } else if (patternIndex < pattern.size()
                   && sameCharacter(pattern.at(patternIndex), text.at(textIndex))) {
            ++patternIndex;
            ++textIndex;
        } else if (starIndex >= 0) {
            // "a*bc" on "abbc": 'c' fails at text index 2, so the star takes the first 'b' and
            // "bc" matches from there.
            patternIndex = starIndex + 1;
            textIndex = ++textAfterStar;
        } else {
            return false;
        }
    }
    // Stars left over match nothing, so "korva*" accepts "korva"; a leftover '?' still fails.
    while (patternIndex < pattern.size() && pattern.at(patternIndex) == QLatin1Char('*'))
        ++patternIndex;
    return patternIndex == pattern.size();
}
