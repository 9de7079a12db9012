#include "processlisting.h"

#include "buildsettings.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <sys/stat.h>

namespace {

// The blank-separated columns of a listing line: [start, end) of each.
struct Column {
    qsizetype start;
    qsizetype end;
};

// Only the first `wanted` columns: a command may hold any number of blanks.
QVarLengthArray<Column, 8> splitColumns(QStringView line, qsizetype wanted)
{
    QVarLengthArray<Column, 8> columns;
    qsizetype index = 0;
    while (columns.size() < wanted) {
        while (index < line.size() && line.at(index).isSpace())
            ++index;
        if (index == line.size())
            break;
        const qsizetype start = index;
        while (index < line.size() && !line.at(index).isSpace())
            ++index;
        columns.append({start, index});
    }
    return columns;
}

bool isProcessId(QStringView text)
{
    return !text.isEmpty()
        && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// The name of the program a command line runs, as BusyBox shows it: the last path
// component of its first word ("/opt/korva/korva -x" is korva), or the name in
// "[name]" (kernel threads, processes without a command line) or "{name}" (a
// process whose name differs from its first word).
QStringView programNameOfCommandLine(QStringView commandLine)
{
    for (const auto &[open, close] : {std::pair(u'[', u']'), std::pair(u'{', u'}')}) {
        if (commandLine.startsWith(open)) {
            const qsizetype end = commandLine.indexOf(close);
            return end < 0 ? commandLine.mid(1) : commandLine.mid(1, end - 1);
        }
    }
    qsizetype wordEnd = 0;
    while (wordEnd < commandLine.size() && !commandLine.at(wordEnd).isSpace())
        ++wordEnd;
    const QStringView firstWord = commandLine.left(wordEnd);
    return firstWord.mid(firstWord.lastIndexOf(u'/') + 1);
}

} // namespace

ListingLayout::ListingLayout(qsizetype pidColumn, qsizetype stateColumn, qsizetype commandColumn,
                             bool commandLines)
    : pidColumn(pidColumn)
    , stateColumn(stateColumn)
    , commandColumn(commandColumn)
    , commandLines(commandLines)
{
}

std::optional<ListingLayout> ListingLayout::fromHeader(QStringView header)
{
    const auto columns = splitColumns(header, 64);
    if (columns.isEmpty())
        return std::nullopt;
    const auto titleAt = [&](qsizetype column) {
        return header.mid(columns[column].start, columns[column].end - columns[column].start);
    };
    const qsizetype commandColumn = columns.size() - 1;
    const QStringView commandTitle = titleAt(commandColumn);
    if (commandTitle != u"CMD" && commandTitle != u"COMMAND")
        return std::nullopt;
    qsizetype pidColumn = -1;
    qsizetype stateColumn = -1;
    for (qsizetype column = 0; column < commandColumn; ++column) {
        const QStringView title = titleAt(column);
        if (title == u"PID" && pidColumn < 0)
            pidColumn = column;
        else if ((title == u"S" || title == u"STAT") && stateColumn < 0)
            stateColumn = column;
    }
    if (pidColumn < 0)
        return std::nullopt;
    return ListingLayout(pidColumn, stateColumn, commandColumn, commandTitle == u"COMMAND");
}

std::optional<ListedProcess> ListingLayout::parse(QStringView line) const
{
    const auto columns = splitColumns(line, commandColumn + 1);
    if (columns.size() <= commandColumn)
        return std::nullopt;
    const QStringView pid =
        line.mid(columns[pidColumn].start, columns[pidColumn].end - columns[pidColumn].start);
    if (!isProcessId(pid))
        return std::nullopt;
    const QStringView command = line.mid(columns[commandColumn].start);
    const QStringView state = stateColumn < 0
        ? QStringView()
        : line.mid(columns[stateColumn].start, columns[stateColumn].end - columns[stateColumn].start);
    return ListedProcess{pid, command, commandLines ? programNameOfCommandLine(command) : command,
                         showsExited(state, command)};
}

// A zombie's state is Z. Without a state column, procps and toybox add
// " <defunct>" to a zombie's name; in a command line those words may be an
// argument of a live process.
bool ListingLayout::showsExited(QStringView state, QStringView command) const
{
    if (stateColumn >= 0)
        return state.startsWith(u'Z');
    return !commandLines && command.endsWith(QLatin1String(" <defunct>"));
}

namespace {

// "<device>:<inode>" of a file, following links; empty when it cannot be told.
QByteArray fileIdentity(const QByteArray &path)
{
    struct stat status {};
    if (::stat(path.constData(), &status) != 0)
        return QByteArray();
    return QByteArray::number(quint64(status.st_dev)) + ':' + QByteArray::number(quint64(status.st_ino));
}

} // namespace

bool ListingReader::isBex(QStringView pid) const
{
    const QByteArray process = "/proc/" + pid.toLatin1();
    // Another user's executable cannot be looked at; its command line can.
    const QByteArray identity = fileIdentity(process + "/exe");
    if (!executable.isEmpty() && identity == executable)
        return true;
    QFile commandLine(QString::fromLatin1(process + "/cmdline"));
    if (accessWord.isEmpty() || !commandLine.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> arguments = commandLine.read(64 * 1024).split('\0');
    return arguments.mid(1).contains(accessWord);
}

ListingReader ListingReader::self()
{
    ListingReader reader{QString::number(QCoreApplication::applicationPid()), {},
                         fileIdentity("/proc/self/exe"), QByteArray(::accessWord)};
    QFile name(QStringLiteral("/proc/self/comm"));
    if (name.open(QIODevice::ReadOnly))
        reader.names << QString::fromLatin1(name.readAll()).chopped(1);
    QFile commandLine(QStringLiteral("/proc/self/cmdline"));
    if (commandLine.open(QIODevice::ReadOnly)) {
        // BusyBox shows the arguments joined by blanks.
        const QString shown = QString::fromLatin1(commandLine.readAll().replace('\0', ' '));
        reader.names << programNameOfCommandLine(shown).toString();
    }
    return reader;
}

namespace {

void appendListingLine(const char *bytes, qsizetype size, QStringList &lines)
{
    lines.append(QString::fromLatin1(bytes, qstrnlen(bytes, size)));
}

} // namespace

void takeListingLines(QByteArray &unread, bool includeUnfinishedLine, QStringList &lines)
{
    qsizetype start = 0;
    for (qsizetype end; (end = unread.indexOf('\n', start)) >= 0; start = end + 1)
        appendListingLine(unread.constData() + start, end - start, lines);
    unread.remove(0, start);
    if (includeUnfinishedLine && !unread.isEmpty()) {
        appendListingLine(unread.constData(), unread.size(), lines);
        unread.clear();
    }
}

ListingSearch searchListing(const QStringList &lines, const WildcardPattern &name,
                            const ListingReader &reader)
{
    ListingSearch search;
    std::optional<ListingLayout> layout;
    for (const QString &line : lines) {
        if (!layout) {
            layout = ListingLayout::fromHeader(line);
            continue;
        }
        const std::optional<ListedProcess> process = layout->parse(line);
        if (!process)
            continue;
        if (process->pid == reader.pid) {
            // A name cut short here means that every name may be: "korva" as "korv".
            search.showsReader = search.showsReader || reader.names.contains(process->name);
        } else if (search.line.isNull() && name.matches(process->name) && !hasExited(*process, name)
                   && !reader.isBex(process->pid)) {
            search.line = line;
            search.pid = process->pid.toString();
            search.name = process->name.toString();
        }
        if (search.showsReader && !search.line.isNull())
            break;
    }
    search.readable = layout.has_value();
    return search;
}

// The listing is a couple of seconds old by the time it is searched, and an
// exited process whose parent has not reaped it yet stays listed under its old
// name (marked as a zombie by some versions of ps). Such a process
// holds no file of the installation any more, and one whose parent never reaps
// it would hold the update back for good. Without /proc, the listing is all
// there is to go by.
bool hasExited(const ListedProcess &process, const WildcardPattern &name)
{
    if (process.markedExited)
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
