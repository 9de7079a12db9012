#pragma once

#include <QRegularExpression>
#include <QString>

// A whole-string matcher for a shell-style wildcard: '*' is any run of characters,
// '/' included (unlike QRegularExpression::wildcardToRegularExpression in Qt 6.4),
// '?' is any one character, everything else stands for itself.
QRegularExpression wildcardExpression(const QString &pattern, Qt::CaseSensitivity sensitivity);
