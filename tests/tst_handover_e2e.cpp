// The hand-over without Qt that the integrator's guide shows, in shell and in C:
// a korva of that kind starts the real bex and exits, and bex relaunches the
// new korva with its arguments.

#include "sandbox.h"

#include <QTest>

#include <unistd.h>

class HandoverEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void korvaWithoutQtIsUpdated_data();
    void korvaWithoutQtIsUpdated();
};

void HandoverEndToEndTest::korvaWithoutQtIsUpdated_data()
{
    QTest::addColumn<QString>("korva");
    QTest::newRow("shell") << qEnvironmentVariable("BEX_HANDOVER_SH");
    QTest::newRow("C") << qEnvironmentVariable("BEX_HANDOVER_C");
}

void HandoverEndToEndTest::korvaWithoutQtIsUpdated()
{
    QFETCH(QString, korva);
    Sandbox sandbox;
    sandbox.installFakePs(1);
    sandbox.installComponent(); // installs the recording korva as the new version
    QVERIFY(QDir(sandbox.path()).mkdir("app"));
    QVERIFY(QFile::copy(korva, sandbox.path("app/korva")));
    QVERIFY(QFile::copy(bexBinary(), sandbox.path("app/bex")));

    const QStringList arguments{"--profile=work", "my notes.txt", "say \"hi\"", "tab\there"};
    QProcess oldKorva;
    oldKorva.setProcessEnvironment(sandbox.environment);
    oldKorva.setWorkingDirectory(sandbox.path());
    oldKorva.start(sandbox.path("app/korva"), QStringList{"--self-update=component"} + arguments);
    QVERIFY(oldKorva.waitForFinished());
    QCOMPARE(oldKorva.exitCode(), 0);

    QVERIFY(sandbox.waitForRecord("korva-done"));
    QCOMPARE(nulSeparated(sandbox.record("korva-args")), arguments);
    QCOMPARE(QFile::decodeName(sandbox.record("korva-cwd")), sandbox.path());
    // bex, and with it the new korva, left the session of the old korva.
    QVERIFY(sandbox.record("korva-session") != QByteArray::number(::getsid(0)));
    QTRY_VERIFY_WITH_TIMEOUT(
        sandbox.traceMessages("app/logs/BEX.trace").contains("Exiting KORVA Update Helper"), 30000);
    QCOMPARE(sandbox.traceMessages("app/logs/BEX.trace"),
             successTrace(8, 1, sandbox.path("component"), sandbox.path("app"),
                          "--profile=work \"my notes.txt\" \"say \"\"\"hi\"\"\"\" \"tab\there\""));
}

QTEST_GUILESS_MAIN(HandoverEndToEndTest)
#include "tst_handover_e2e.moc"
