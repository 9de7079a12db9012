#pragma once

#include <QString>
#include <QStringView>

// A shell-style wildcard matched against whole texts: '*' is any run of
// characters, '/' included (unlike QRegularExpression::wildcardToRegularExpression
// in Qt 6.4), '?' is any one character, and everything else stands for itself.
// Matching allocates nothing: a long process list is matched line by line.
class WildcardPattern
{
public:
    WildcardPattern(const QString &pattern, Qt::CaseSensitivity sensitivity);

    bool matches(QStringView text) const;

private:
    bool sameCharacter(QChar patternCharacter, QChar textCharacter) const;

    QString pattern;
    Qt::CaseSensitivity sensitivity;
};
