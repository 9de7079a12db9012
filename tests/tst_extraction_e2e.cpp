// How bex runs the update component and judges its end, through the real binary.

#include "sandbox.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

// Each test builds its own Sandbox, puts a shell script in place as the component, and lets bex
// run it. The tests then compare the exit code, the trace messages and the record files, which
// show how far the update got.
class ExtractionEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void failedComponentStopsTheUpdate_data();
    void failedComponentStopsTheUpdate();
    void componentReadingInputSeesEndOfFile();
    void componentOutputGoesToBexOutput();
    void targetThatCannotBeEnteredStopsTheUpdate();
    void removedStartDirectoryIsReportedAndTheUpdateGoesOn();
};

void ExtractionEndToEndTest::failedComponentStopsTheUpdate_data()
{
    // The failure column holds the trace message that names the cause; the messages around it are
    // assembled in the test itself.
    QTest::addColumn<QByteArray>("component");
    QTest::addColumn<bool>("executable");
    QTest::addColumn<QString>("failure");

    // The status in the message is the number of QProcess::ExitStatus, 0 for a normal end and 1
    // for a crash. With status 1 the code is the signal number, so kill -9 in the next row gives
    // [1] and [9].
    QTest::newRow("exit code 3") << QByteArray("#!/bin/sh\nexit 3\n") << true
                                 << "BEXProcess exit status is [0] and exit code is [3]";
    QTest::newRow("killed by a signal") << QByteArray("#!/bin/sh\nkill -9 $$\n") << true
                                        << "BEXProcess exit status is [1] and exit code is [9]";
    // The script would exit with 0 if it ran, so the failure can only come from the attempt to
    // start it.
    QTest::newRow("not executable") << QByteArray("#!/bin/sh\nexit 0\n") << false
                                    << "Unpack KORVA Update process failed";
    // Empty content tells the test to write no component file at all.
    QTest::newRow("missing") << QByteArray() << false << "Unpack KORVA Update process failed";
}

void ExtractionEndToEndTest::failedComponentStopsTheUpdate()
{
    QFETCH(QByteArray, component);
    QFETCH(bool, executable);
    QFETCH(QString, failure);
    Sandbox sandbox;
    sandbox.installFakePs(0);
    // Three set-ups come out of two columns: a runnable script, a plain file without the
    // installation step, and nothing at the component path.
    if (executable)
        sandbox.installComponent(component);
    else if (!component.isEmpty())
        sandbox.writeFile("component", component);
    const QString target = sandbox.path("target");

    const BexRun run = sandbox.run(sandbox.arguments(target));
    QVERIFY(run.finished);
    // bex has to end normally itself, even in the row where its component is killed.
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    // This 3 is bex's own code and not the component's: the killed row expects it as well,
    // although the component's code there is 9.
    QCOMPARE(run.exitCode, 3);
    const QStringList trace = sandbox.traceMessages();
    const QString component_ = sandbox.path("component");
    QStringList expected{"Extracting component [" + component_ + "]",
                         "The current path is [" + target + "]",
                         "The current path is [" + target + "]",
                         "Unpacking RZ Component into [" + target + "]",
                         "Starting UnpackKORVA process[" + component_ + "] to [" + target + "]"};
    // A component that could not be started is not waited for, so the two start failures lack this
    // message.
    if (executable)
        expected << "Waiting for Unpack KORVA BEXProcess process to finish";
    expected << failure << "Unable to extract setupComponent" << "Unable to extract setupComponent"
             << "Exiting KORVA Update Helper";
    // The first four messages precede the extraction and are skipped; from there the order and the
    // repeated lines have to match exactly.
    QCOMPARE(trace.mid(4), expected);
    QVERIFY(!sandbox.hasRecord("korva-args"));
}

void ExtractionEndToEndTest::componentReadingInputSeesEndOfFile()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    // cat returns only at end of file, so an input left open would keep the component from
    // finishing. mid(10) drops as many bytes as "#!/bin/sh\n" has, because the new script brings
    // that line itself.
    sandbox.installComponent("#!/bin/sh\ncat > \"$BEX_TEST_RECORD/component-input\"\n"
                             + Sandbox::defaultComponent().mid(10));
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    // Checked apart from the content, so that an empty record is known to be a file which cat's
    // redirection created.
    QVERIFY(sandbox.hasRecord("component-input"));
    QCOMPARE(sandbox.record("component-input"), QByteArray());
}

void ExtractionEndToEndTest::componentOutputGoesToBexOutput()
{
    // 209,715,200 bytes, far more than a pipe holds, so output that nobody drained would block the
    // component.
    constexpr qint64 printed = 200 * 1024 * 1024;
    Sandbox sandbox;
    sandbox.installFakePs(0);
    sandbox.installComponent("#!/bin/sh\nhead -c " + QByteArray::number(printed)
                             + " /dev/zero\necho 'component error line' >&2\n"
                             + Sandbox::defaultComponent().mid(10));
    QProcess bex;
    sandbox.start(bex, sandbox.arguments(sandbox.path("target")), "bex");
    // Read back under another name: the 200 MiB output is measured, not loaded.
    const BexRun run = sandbox.finish(bex, "unread");
    QVERIFY(run.finished);
    // Exact equality also means that bex adds nothing of its own to standard output.
    QCOMPARE(run.exitCode, 0);
    // Everything the component printed reached bex's own output, byte for byte.
    QCOMPARE(QFileInfo(sandbox.path("bex.stdout")).size(), printed);
    QFile::remove(sandbox.path("bex.stdout"));
    QFile errors(sandbox.path("bex.stderr"));
    QVERIFY(errors.open(QIODevice::ReadOnly));
    // A search instead of a comparison leaves room for other text on standard error.
    QVERIFY(errors.readAll().contains("component error line\n"));
}

void ExtractionEndToEndTest::targetThatCannotBeEnteredStopsTheUpdate()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    sandbox.installComponent();
    // A plain file occupies the target path, so it can be neither created nor entered as a
    // directory.
    sandbox.writeFile("target", "a file, not a directory");
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target")));
    QCOMPARE(run.exitCode, 3);
    QCOMPARE(sandbox.traceMessages().mid(4),
             (QStringList{"Extracting component [" + sandbox.path("component") + "]",
                          "Unable to change dir", "Unable to change dir",
                          "Exiting KORVA Update Helper"}));
    // The component must not have been started, which the missing "Starting UnpackKORVA" message
    // in the trace above also shows.
    QVERIFY(!sandbox.hasRecord("component-args"));
}

void ExtractionEndToEndTest::removedStartDirectoryIsReportedAndTheUpdateGoesOn()
{
    Sandbox sandbox;
    sandbox.installFakePs(0);
    // The script does its normal work first and then removes the directory bex was started in.
    // rmdir succeeds only on an empty directory, so nothing may be written to start.
    sandbox.installComponent(Sandbox::defaultComponent() + "rmdir \"$BEX_TEST_RECORD/../start\"\n");
    QVERIFY(QDir().mkpath(sandbox.path("start")));
    sandbox.workingDirectory = sandbox.path("start");
    // The trace goes to log, outside the directory that disappears, and can still be read
    // afterwards.
    const BexRun run = sandbox.run(sandbox.arguments(sandbox.path("target"), sandbox.path("log")));
    QCOMPARE(run.exitCode, 0);
    const QStringList trace = sandbox.traceMessages(sandbox.path("log/BEX.trace"));
    const qsizetype waiting = trace.indexOf("Waiting for Unpack KORVA BEXProcess process to finish");
    // indexOf gives -1 for a missing message; the two checks below count from this position.
    QVERIFY(waiting > 0);
    QCOMPARE(trace.mid(waiting + 1, 2).first(),
             "Unable to restore path to [" + sandbox.path("start") + "]");
    QVERIFY(trace.at(waiting + 2).startsWith("Starting KORVA, command line args ["));
    // korva runs as a process of its own, so its record may appear after bex has ended.
    QVERIFY(sandbox.waitForRecord("korva-done"));
}

QTEST_GUILESS_MAIN(ExtractionEndToEndTest)
#include "tst_extraction_e2e.moc"
