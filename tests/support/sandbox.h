#pragma once

#include "processguard.h"

// A fresh directory per test, with what an end-to-end run of the real bex binary
// needs: fake programs first on PATH, a fake update component, a record folder
// the fakes write into, and a way to run bex there and read its trace back.

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

QString bexBinary();

struct BexRun {
    bool finished = false; // false when bex hung and was killed
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
};

class Sandbox
{
public:
    Sandbox();
    ~Sandbox();

    QString path(const QString &relative = QString()) const;
    void writeFile(const QString &relative, const QByteArray &content) const;
    void writeScript(const QString &relative, const QByteArray &body) const;
    QByteArray record(const QString &name) const;
    bool hasRecord(const QString &name) const;
    // Waits for a fake program to write `name`: the relaunched korva runs on
    // after bex has exited.
    bool waitForRecord(const QString &name) const;

    // A "ps" first on PATH that lists korva for the first `korvaListings` runs.
    void installFakePs(int korvaListings) const;
    // The start of a fake ps script: counts the listings in record/ps-count and
    // leaves in $count how many came before this one.
    static QByteArray countListings();
    void installFakePsScript(const QByteArray &body) const;
    // The shell line by which a fake ps lists bex itself, as a real "ps -e" does:
    // a listing without it does not count.
    static QByteArray psSelfLine();
    // The component at path("component"); by default it records its arguments
    // and directory and installs the fake korva into the directory it runs in.
    void installComponent(const QByteArray &body = defaultComponent()) const;
    static QByteArray defaultComponent();

    // Access word, -c component, -t target, -o output.
    QStringList arguments(const QString &target, const QString &output = QStringLiteral("log")) const;

    BexRun run(const QStringList &arguments, const QString &name = QStringLiteral("bex"));
    void start(QProcess &bex, const QStringList &arguments, const QString &name) const;
    BexRun finish(QProcess &bex, const QString &name) const;

    // Every entry below `relative` with its content (folders as "<path>/"),
    // but the entries named in `leftOut` (relative to it).
    QMap<QString, QByteArray> snapshot(const QString &relative, const QStringList &leftOut = QStringList()) const;
    // What the file `relative` holds once it contains `text` (a program that
    // outlives bex writes it later), or what it holds when waiting gives up.
    QByteArray waitForText(const QString &relative, const QByteArray &text) const;
    // The standard output of `program`, run once without arguments.
    static QByteArray outputOf(const QString &program);

    // The status file of a run, parsed; empty when there is none or it is not JSON.
    QJsonObject status(const QString &statusFile = QStringLiteral("log/BEX.status.json")) const;

    // The messages of the newest trace session in `traceFile`, without their
    // "file[line]: " prefixes.
    QStringList traceMessages(const QString &traceFile = QStringLiteral("log/BEX.trace")) const;

    QProcessEnvironment environment;
    QString workingDirectory;
    // Makes run() and start() run bex as the user nobody when the test runs as
    // root (as CI does), with the sandbox handed over to that user; as any other
    // user, bex runs as that user anyway. Returns whether bex now runs as nobody.
    bool runBexAsAnotherUserWhenRoot();

    QString program = bexBinary(); // what run() and start() start: bex, or a wrapper of it
    QStringList programArguments;  // before bex's own arguments, for a wrapper
    // How long finish() lets bex run before it takes it as hung and kills it.
    int hangLimitMs = 180000;

private:
    QTemporaryDir directory;
    // Declared after the folder: ends what runs from it before it is removed.
    ProcessGuard processes{directory.path()};
};

QString fakeKorvaBinary();
QString accessWord();

// The trace of a run that found korva listed `listings` times and then updated
// `target` (as bex shows it: absolute) with `component`, relaunching korva with
// `arguments`. Text beyond Latin-1 appears as '?', as in the trace file.
QStringList successTrace(int argumentCount, int listings, const QString &component,
                         const QString &target, const QString &arguments);
QStringList listingTrace(int listings);

// Splits the NUL-ended entries a fake program recorded.
QStringList nulSeparated(const QByteArray &bytes);
