/*
 * Gives each test a temporary folder holding a fake ps, a component script and a record folder,
 * runs bex against them and collects the outcome. The constructor prepares the environment, the
 * install functions write scripts, and run() joins start() and finish(), which a test can also
 * call apart to act while bex runs. Scripts leave their traces as files under "record", which the
 * record functions read back. The trace builders give the messages expected of bex, in the form
 * traceMessages() extracts them.
 */
#include "sandbox.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

#include <unistd.h>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Records the argument count and then each argument on its own line ("2", "a", "b" for two), then
// its working directory, and puts the fake korva there.
QByteArray Sandbox::defaultComponent()
{
    return R"(#!/bin/sh
printf '%s\n' "$#" "$@" > "$BEX_TEST_RECORD/component-args"
pwd -P > "$BEX_TEST_RECORD/component-dir"
cp "$BEX_FAKE_KORVA" ./korva
)";
}

QString bexBinary() { return qEnvironmentVariable("BEX_BINARY"); }
QString fakeKorvaBinary() { return qEnvironmentVariable("BEX_FAKE_KORVA"); }
QString accessWord() { return qEnvironmentVariable("BEX_ACCESS_WORD"); }

// Expects a NUL after each entry, as in /proc files: "a\0b\0" splits into "a", "b" and an empty
// rest, which is dropped.
QStringList nulSeparated(const QByteArray &bytes)
{
    QStringList entries;
    for (const QByteArray &entry : bytes.split('\0'))
        entries << QFile::decodeName(entry);
    entries.removeLast(); // after the last NUL
    return entries;
}

QStringList listingTrace(int listings)
{
    QStringList trace{QStringLiteral("Checking for korva process shutdown")};
    // The bound is inclusive, since one more look is needed to find korva gone: listings 2 gives
    // three "Looking" lines.
    for (int listing = 0; listing <= listings; ++listing)
        trace << QStringLiteral("Looking for [korva*] in process list");
    trace << QStringLiteral("Process [korva*] not in process list");
    return trace;
}

QStringList successTrace(int argumentCount, int listings, const QString &component,
                         const QString &target, const QString &arguments)
{
    QStringList trace{QStringLiteral("Rcv'd %1 args").arg(argumentCount)};
    trace << listingTrace(listings);
    trace << QStringLiteral("Extracting component [%1]").arg(component)
          << QStringLiteral("The current path is [%1]").arg(target)
          << QStringLiteral("The current path is [%1]").arg(target)
          << QStringLiteral("Unpacking RZ Component into [%1]").arg(target)
          << QStringLiteral("Starting UnpackKORVA process[%1] to [%2]").arg(component, target)
          << QStringLiteral("Waiting for Unpack KORVA BEXProcess process to finish")
          << QStringLiteral("Starting KORVA, command line args [%1]").arg(arguments)
          << QStringLiteral("Exiting KORVA Update Helper");
    // The trace file is read as Latin-1, so the expected lines go through the same conversion; a
    // path with other characters would not match otherwise.
    for (QString &line : trace)
        line = QString::fromLatin1(line.toLatin1());
    return trace;
}

Sandbox::Sandbox()
{
    QDir(path()).mkpath(QStringLiteral("bin"));
    QDir(path()).mkpath(QStringLiteral("record"));
    environment = QProcessEnvironment::systemEnvironment();
    // A value from the tester's own environment would otherwise reach bex and change the outcome.
    environment.remove(QStringLiteral("KORVA_CMDLINE"));
    // The sandbox's bin comes first, so its ps is found before the system's.
    environment.insert(QStringLiteral("PATH"),
                       path(QStringLiteral("bin")) + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
    environment.insert(QStringLiteral("BEX_TEST_RECORD"), path(QStringLiteral("record")));
    // bex checks a listed korva against /proc: fake listings name a process that
    // surely runs (this test) as korva.
    environment.insert(QStringLiteral("BEX_TEST_LIVE_PID"), QString::number(QCoreApplication::applicationPid()));
    workingDirectory = path();
}

Sandbox::~Sandbox()
{
    // The folder's own destructor runs after this body, so turning off the removal here is still
    // in time.
    if (QTest::currentTestFailed()) {
        directory.setAutoRemove(false);
        qWarning("Test data has been left in %s", qPrintable(path()));
    }
}

QString Sandbox::path(const QString &relative) const
{
    return relative.isEmpty() ? directory.path() : directory.filePath(relative);
}

void Sandbox::writeFile(const QString &relative, const QByteArray &content) const
{
    QFile file(path(relative));
    // A short write counts as a failure as well. qFatal ends the whole test program, so no test
    // goes on with a half-made sandbox.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(file.fileName()));
}

void Sandbox::writeScript(const QString &relative, const QByteArray &body) const
{
    writeFile(relative, body);
    // Others may read and execute the script, which bex needs when it runs as another user.
    QFile::setPermissions(path(relative), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                              | QFile::ReadOther | QFile::ExeOther);
}

QByteArray Sandbox::record(const QString &name) const
{
    return readAll(path(QStringLiteral("record/") + name));
}

bool Sandbox::hasRecord(const QString &name) const
{
    return QFile::exists(path(QStringLiteral("record/") + name));
}

bool Sandbox::waitForRecord(const QString &name) const
{
    QDeadlineTimer deadline(60000); // catches a hang only
    while (!hasRecord(name) && !deadline.hasExpired())
        QTest::qWait(20);
    return hasRecord(name);
}

// With korvaListings 2, the first and second calls see counts 0 and 1 and list korva; from the
// third on it is absent. This pairs with listingTrace(2).
void Sandbox::installFakePs(int korvaListings) const
{
    installFakePsScript(countListings() + R"(
echo "    PID TTY          TIME CMD"
echo "      1 ?        00:00:03 systemd"
if [ "$count" -lt )" + QByteArray::number(korvaListings) + R"( ]; then
  echo "   $BEX_TEST_LIVE_PID pts/0    00:00:00 korva"
fi
)" + psSelfLine() + R"(
)");
}

QByteArray Sandbox::psSelfLine()
{
    // ps is bex's child: its parent is bex, listed as procps lists it.
    return R"ps(echo "   $PPID pts/0    00:00:00 $(cat /proc/$PPID/comm)")ps";
}

// Must open the script, as it brings the interpreter line. It leaves in $count the number of
// earlier calls, 0 on the first, and stores one more for the next.
QByteArray Sandbox::countListings()
{
    return R"(#!/bin/sh
count=$(cat "$BEX_TEST_RECORD/ps-count" 2>/dev/null || echo 0)
echo $((count + 1)) > "$BEX_TEST_RECORD/ps-count"
)";
}

void Sandbox::installFakePsScript(const QByteArray &body) const
{
    writeScript(QStringLiteral("bin/ps"), body);
}

void Sandbox::installComponent(const QByteArray &body) const
{
    writeScript(QStringLiteral("component"), body);
}

QStringList Sandbox::arguments(const QString &target, const QString &output) const
{
    return {accessWord(), QStringLiteral("-c"), path(QStringLiteral("component")),
            QStringLiteral("-t"), target, QStringLiteral("-o"), output};
}

// Returns whether the user was changed. Ownership passes only for what exists at this moment, so
// files the other user must own have to be written before.
bool Sandbox::runBexAsAnotherUserWhenRoot()
{
    if (::geteuid() != 0)
        return false;
    // A temporary folder is open to its owner alone by default; others need to enter it too.
    QFile::setPermissions(path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                      | QFile::ExeOther);
    if (QProcess::execute("chown", {"-R", "65534:65534", path()}) != 0)
        qFatal("cannot hand %s over to nobody", qPrintable(path()));
    // The old program must go into the arguments before the next line replaces it.
    programArguments = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", "--", program};
    program = QStringLiteral("setpriv");
    return true;
}

BexRun Sandbox::run(const QStringList &arguments, const QString &name)
{
    QProcess bex;
    start(bex, arguments, name);
    return finish(bex, name);
}

// Output goes to files named after the run, so two runs in one sandbox need different names to
// keep both outputs. The call returns without waiting, and finish() must get the same name to find
// them.
void Sandbox::start(QProcess &bex, const QStringList &arguments, const QString &name) const
{
    bex.setProcessEnvironment(environment);
    bex.setWorkingDirectory(workingDirectory);
    bex.setStandardInputFile(QProcess::nullDevice());
    bex.setStandardOutputFile(path(name + QStringLiteral(".stdout")));
    bex.setStandardErrorFile(path(name + QStringLiteral(".stderr")));
    bex.start(program, programArguments + arguments);
}

BexRun Sandbox::finish(QProcess &bex, const QString &name) const
{
    // Events keep flowing while we wait, so that other children of the test
    // (a real process named korva) are reaped when they end.
    QDeadlineTimer deadline(hangLimitMs);
    while (bex.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        QCoreApplication::processEvents();
        bex.waitForFinished(50);
    }
    BexRun result;
    // Noted before the kill, so a run that hung stays recognisable although the process has ended
    // by the time the result is returned.
    result.finished = bex.state() == QProcess::NotRunning;
    if (!result.finished) {
        bex.kill();
        bex.waitForFinished();
    }
    result.exitStatus = bex.exitStatus();
    result.exitCode = bex.exitCode();
    result.standardOutput = readAll(path(name + QStringLiteral(".stdout")));
    result.standardError = readAll(path(name + QStringLiteral(".stderr")));
    return result;
}

// A folder's key ends in a slash and its value is empty, which tells it from an empty file.
// `leftOut` matches exact relative names: leaving out "a" still keeps "a/b".
QMap<QString, QByteArray> Sandbox::snapshot(const QString &relative, const QStringList &leftOut) const
{
    const QString root = path(relative);
    QMap<QString, QByteArray> entries;
    QDirIterator iterator(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                          QDirIterator::Subdirectories);
    while (iterator.hasNext()) {
        const QString entry = iterator.next();
        const QString name = QDir(root).relativeFilePath(entry);
        if (leftOut.contains(name))
            continue;
        // isDir() follows links, so a link to a folder is entered as a folder, and a link to a
        // file with that file's content.
        if (iterator.fileInfo().isDir())
            entries.insert(name + QLatin1Char('/'), QByteArray());
        else
            entries.insert(name, readAll(entry));
    }
    return entries;
}

// On timeout the content is returned as it stands, so the caller has to check for the text itself.
QByteArray Sandbox::waitForText(const QString &relative, const QByteArray &text) const
{
    QByteArray content = readAll(path(relative));
    for (QDeadlineTimer deadline(30000); !content.contains(text) && !deadline.hasExpired();
         content = readAll(path(relative)))
        QTest::qWait(50);
    return content;
}

QByteArray Sandbox::outputOf(const QString &program)
{
    QProcess process;
    process.start(program, QStringList());
    // A program that could not be started gives this answer too.
    return process.waitForFinished(30000) ? process.readAllStandardOutput() : QByteArray("<hung>");
}

QJsonObject Sandbox::status(const QString &statusFile) const
{
    // A file that is absent or not valid JSON gives an empty object.
    return QJsonDocument::fromJson(readAll(path(statusFile))).object();
}

QStringList Sandbox::traceMessages(const QString &traceFile) const
{
    // A relative trace path is taken from bex's working directory, which a test may have set to
    // something other than the sandbox folder.
    const QString relativeTo = QDir::isAbsolutePath(traceFile) ? QString() : workingDirectory + QLatin1Char('/');
    const QStringList lines = QString::fromLatin1(readAll(relativeTo + traceFile)).split(QStringLiteral("\r\n"));
    qsizetype first = 0;
    for (qsizetype index = 0; index < lines.size(); ++index) {
        // The last match wins, so only the newest session of an appended trace is returned. Its
        // heading takes three lines: found at index 10, the messages start at 13. Without a
        // heading, reading starts at the first line.
        if (lines.at(index).contains(QLatin1String(": TRACE session beginning ")))
            first = index + 3;
    }
    // "file.cpp[42]: text" becomes "text"; a line without such a prefix stays whole.
    static const QRegularExpression prefix(QStringLiteral("^[^\\[]+\\[\\d+\\]: "));
    QStringList messages;
    for (qsizetype index = first; index < lines.size(); ++index) {
        if (index == lines.size() - 1 && lines.at(index).isEmpty())
            break; // after the last line end
        messages << QString(lines.at(index)).remove(prefix);
    }
    return messages;
}
