// A whole update through the real bex binary: wait, unpack, relaunch, exit 0.

#include "sandbox.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>

class UpdateEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void updatesAnyTargetDirectory_data();
    void updatesAnyTargetDirectory();
    void relaunchesKorvaWithItsArguments_data();
    void relaunchesKorvaWithItsArguments();
    void listingTakesTwoIntervals();
};

void UpdateEndToEndTest::updatesAnyTargetDirectory_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("relative");

    QTest::newRow("plain") << "korva" << false;
    QTest::newRow("with a blank") << "my app" << false;
    QTest::newRow("non-ASCII") << "jos\u00e9/\u65e5\u672c" << false;
    QTest::newRow("relative, missing several levels deep") << "a/b c/d/e" << true;
    QTest::newRow("trailing slash") << "inst/" << false;
}

void UpdateEndToEndTest::updatesAnyTargetDirectory()
{
    QFETCH(QString, target);
    QFETCH(bool, relative);
    Sandbox sandbox;
    sandbox.installFakePs(1);
    sandbox.installComponent();
    const QString targetArgument = relative ? target : sandbox.path(target);
    const QString absoluteTarget = QDir(sandbox.path(target)).absolutePath();

    const BexRun run = sandbox.run(sandbox.arguments(targetArgument));
    QVERIFY(run.finished);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 0);

    QCOMPARE(sandbox.traceMessages(),
             successTrace(8, 1, sandbox.path("component"), absoluteTarget, QString()));
    // One argument, the target as given; run inside the target.
    QCOMPARE(QFile::decodeName(sandbox.record("component-args")),
             "1\n--unpack=" + targetArgument + "\n");
    QCOMPARE(QFile::decodeName(sandbox.record("component-dir")), absoluteTarget + "\n");
    // korva was relaunched from the target, in the directory bex started in.
    QVERIFY(QFileInfo::exists(absoluteTarget + "/korva"));
    QVERIFY(sandbox.waitForRecord("korva-done"));
    QCOMPARE(QFile::decodeName(sandbox.record("korva-cwd")), sandbox.path());
    QCOMPARE(nulSeparated(sandbox.record("korva-args")), QStringList());
}

void UpdateEndToEndTest::relaunchesKorvaWithItsArguments_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("traced");
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("two words") << "KORVA_CMDLINE" << "--open file" << "--open file"
                               << QStringList{"--open", "file"};
    QTest::newRow("values with =") << "KORVA_CMDLINE" << "--profile=work --open=/tmp/a"
                                   << "--profile=work --open=/tmp/a"
                                   << QStringList{"--profile=work", "--open=/tmp/a"};
    QTest::newRow("quoted blank") << "KORVA_CMDLINE" << "\"/home/jo/my file\" -x"
                                  << "\"/home/jo/my file\" -x"
                                  << QStringList{"/home/jo/my file", "-x"};
    QTest::newRow("longer variable name") << "KORVA_CMDLINE_V2" << "-a" << "-a"
                                          << QStringList{"-a"};
    QTest::newRow("empty value") << "KORVA_CMDLINE" << "" << "" << QStringList();
    QTest::newRow("lower case does not count") << "korva_cmdline" << "-a" << "" << QStringList();
}

void UpdateEndToEndTest::relaunchesKorvaWithItsArguments()
{
    QFETCH(QString, variable);
    QFETCH(QString, value);
    QFETCH(QString, traced);
    QFETCH(QStringList, arguments);
    Sandbox sandbox;
    sandbox.installFakePs(0);
    sandbox.installComponent();
    sandbox.environment.insert(variable, value);
    sandbox.environment.insert("BEX_TEST_MARK", "inherited");

    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QCOMPARE(run.exitCode, 0);
    QVERIFY(sandbox.waitForRecord("korva-done"));
    QCOMPARE(sandbox.traceMessages().at(sandbox.traceMessages().size() - 2),
             QStringLiteral("Starting KORVA, command line args [%1]").arg(traced));
    QCOMPARE(nulSeparated(sandbox.record("korva-args")), arguments);
    // korva inherits bex's environment unchanged, the variable included.
    const QStringList environment = nulSeparated(sandbox.record("korva-env"));
    QVERIFY(environment.contains(variable + "=" + value));
    QVERIFY(environment.contains("BEX_TEST_MARK=inherited"));
}

// bex paces itself: a listing's output is handled by the wait that follows
// the one during which it arrived, so that a listing lasts two intervals of a
// second. A ps that answers after half a second makes that certain; the bound
// is set by bex's own full sleeps, not by the machine's speed.
void UpdateEndToEndTest::listingTakesTwoIntervals()
{
    Sandbox sandbox;
    sandbox.installFakePsScript("#!/bin/sh\nsleep 0.5\necho '    PID TTY          TIME CMD'\n"
                                + Sandbox::psSelfLine() + "\n");
    sandbox.installComponent();
    QElapsedTimer timer;
    timer.start();
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(elapsed >= 2000, qPrintable(QStringLiteral("a simple update took %1 ms").arg(elapsed)));
}

QTEST_GUILESS_MAIN(UpdateEndToEndTest)
#include "tst_update_e2e.moc"
