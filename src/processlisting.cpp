#include "processlisting.h"

#include <QFile>
#include <QFileInfo>

std::optional<ListedProcess> parseListingLine(QStringView line)
{
    qsizetype index = 0;
    const auto skipBlanks = [&] {
        while (index < line.size() && line.at(index).isSpace())
            ++index;
    };
    const auto skipColumn = [&] {
        const qsizetype start = index;
        while (index < line.size() && !line.at(index).isSpace())
            ++index;
        return index > start;
    };

    skipBlanks();
    const qsizetype pidStart = index;
    while (index < line.size() && line.at(index) >= QLatin1Char('0') && line.at(index) <= QLatin1Char('9'))
        ++index;
    if (index == pidStart || index == line.size() || !line.at(index).isSpace())
        return std::nullopt;
    const QStringView pid = line.sliced(pidStart, index - pidStart);
    for (int column = 0; column < 2; ++column) {
        skipBlanks();
        if (!skipColumn())
            return std::nullopt;
    }
    skipBlanks();
    if (index == line.size())
        return std::nullopt;
    return ListedProcess{pid, line.sliced(index)};
}

// The listing is a couple of seconds old by the time it is searched, and an
// exited process whose parent has not reaped it yet stays listed under its old
// name ("korva", or "korva <defunct>" in some versions of ps). Such a process
// holds no file of the installation any more, and one whose parent never reaps
// it would hold the update back for good. Without /proc, the listing is all
// there is to go by.
bool hasExited(const ListedProcess &process, const WildcardPattern &name)
{
    if (process.command.endsWith(QLatin1String(" <defunct>")))
        return true;
    static const bool processFileSystem = QFileInfo::exists(QStringLiteral("/proc/self/stat"));
    if (!processFileSystem)
        return false;
    QFile status(QLatin1String("/proc/%1/stat").arg(process.pid));
    if (!status.open(QIODevice::ReadOnly))
        return true;
    // "<pid> (<name>) <state> ...": the name may itself hold ')' and blanks.
    const QByteArray content = status.read(4096);
    const qsizetype nameStart = content.indexOf('(');
    const qsizetype nameEnd = content.lastIndexOf(')');
    if (nameStart < 0 || nameEnd < nameStart || nameEnd + 2 >= content.size())
        return false;
    const QString processName =
        QString::fromLatin1(content.constData() + nameStart + 1, nameEnd - nameStart - 1);
    return content.at(nameEnd + 2) == 'Z' && name.matches(processName);
}
