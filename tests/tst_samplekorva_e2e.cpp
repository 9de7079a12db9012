// The sample korva tells the user how the last update went, in words, for each
// outcome the status file can hold: every step a failure can come from, and a
// step or state a newer bex may write.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Each row is written as the status file of a fresh copy of the sample korva, which is then
// started once; its standard output must contain the expected sentence.
class SampleKorvaEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void tellsEachOutcomeInWords_data();
    void tellsEachOutcomeInWords();
};

namespace {

// Builds the status of a failure at the given step. The step is pasted in without JSON escaping,
// so it must hold no quote or backslash. The short message and detail come back in the output as
// "M (D)".
QByteArray failedAt(const QByteArray &step)
{
    return "{\"state\": \"failed\", \"exitStatus\": 3, \"failedStep\": \"" + step
        + "\", \"message\": \"M\", \"detail\": \"D\", \"finished\": \"2026-12-16T05:00:00.000Z\"}";
}

} // namespace

void SampleKorvaEndToEndTest::tellsEachOutcomeInWords_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QString>("told");
    // The explicit QByteArray is needed: QTest stores a bare literal as a QString, which does not
    // fit the status column. The told column is a QString, so plain literals do there.
    QTest::newRow("updated") << QByteArray("{\"state\": \"updated\", \"exitStatus\": 0, \"finished\": "
                                           "\"2026-12-16T05:00:00.000Z\"}")
                             << "last update: updated at 2026-12-16T05:00:00.000Z";
    QTest::newRow("failed while listing") << failedAt("listing")
                                          << "last update failed while waiting for korva to exit: M (D)";
    QTest::newRow("failed in the directory") << failedAt("directory")
                                             << "last update failed while entering the install directory: M (D)";
    QTest::newRow("refused signature") << failedAt("signature")
                                       << "last update failed while checking the update's signature: M (D)";
    QTest::newRow("failed while unpacking") << failedAt("unpack") << "last update failed while unpacking: M (D)";
    QTest::newRow("failed while relaunching") << failedAt("relaunch")
                                              << "last update failed while relaunching: M (D)";
    // Known steps are told in other words, such as "listing" as "waiting for korva to exit". An
    // unknown one is repeated as it stands, so the user still learns where it failed.
    QTest::newRow("a step of a newer bex") << failedAt("warming up") << "last update failed while warming up: M (D)";
    QTest::newRow("stopped") << QByteArray("{\"state\": \"stopped\", \"exitStatus\": 5, \"message\": \"Stopped by "
                                           "signal 15\", \"signal\": 15, \"finished\": \"2026-12-16T05:00:00.000Z\"}")
                             << "last update was stopped before korva was relaunched: Stopped by signal 15";
    // A state that is still "unpacking", with no finishing time, must be told as cut off. Process
    // 1 exists on a running system, so a pid in use is not enough to take the update for one still
    // going on.
    QTest::newRow("cut off") << QByteArray("{\"state\": \"unpacking\", \"pid\": 1, \"target\": \"/nonexistent\"}")
                             << "last update was cut off while unpacking: the installation may be half updated";
}

void SampleKorvaEndToEndTest::tellsEachOutcomeInWords()
{
    QFETCH(QByteArray, status);
    QFETCH(QString, told);
    QTemporaryDir folder;
    QVERIFY(QDir(folder.path()).mkpath("logs"));
    // Korva and its logs folder share a temporary folder made anew for each row, so no row sees
    // the status of another.
    const QString korva = folder.filePath("korva");
    QVERIFY(QFile::copy(qEnvironmentVariable("BEX_SAMPLE_KORVA"), korva));
    QFile file(folder.filePath("logs/BEX.status.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(status);
    // Closing flushes the buffered text; korva, a separate process, might otherwise read an empty
    // or partial file.
    file.close();

    QProcess run;
    // Neither an argument nor a working directory is given, so korva has to find the logs folder
    // from its own location.
    run.start(korva, QStringList());
    QVERIFY(run.waitForFinished(30000));
    // Telling of a failed or stopped update is not itself a failure: korva exits with 0 in each
    // row.
    QCOMPARE(run.exitCode(), 0);
    const QString output = QString::fromUtf8(run.readAllStandardOutput());
    // The newline pins the end of the sentence: in the "stopped" row, anything added after "signal
    // 15" would fail. Other lines of output are allowed, and the whole output is shown on a
    // mismatch.
    QVERIFY2(output.contains("korva 1.0: " + told + "\n"), qPrintable(output));
}

QTEST_GUILESS_MAIN(SampleKorvaEndToEndTest)
#include "tst_samplekorva_e2e.moc"
