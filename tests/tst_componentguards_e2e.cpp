// What keeps the update component's engine off an installation in use: bex's
// update lock for the install directory (the same lock, found by the same
// name), taken by a rollback or a component run by hand, and the programs
// running from the installation, which a rollback waits for.

#include "updatelock.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <pwd.h>
#include <unistd.h>
#include <QTest>

#include <memory>

// Runs real component executables against a temporary installation and checks their exit status,
// their exact messages on standard error and the content of the installed file. Before each test,
// init() builds two versions and unpacks the first and then the second, so there is a version to
// roll back to. The tests then hold the update lock, pass it on, or keep a program running from
// the target, and start a component through run(), which leaves its messages in standardError for
// the comparison.
class ComponentGuardsEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void nothingChangesWhileAnUpdateHoldsTheLock_data();
    void nothingChangesWhileAnUpdateHoldsTheLock();
    void aComponentHandedTheLockGoesOn();
    void rollbackWaitsForWhatRunsFromTheInstallation();

private:
    QString path(const QString &relative) const { return folder->filePath(relative); }
    void write(const QString &relative, const QByteArray &content) const;
    int run(const QStringList &command);

    // Made anew by init(), which also deletes the folder of the test before unless cleanup() has
    // told it to stay.
    std::unique_ptr<QTemporaryDir> folder;
    QByteArray standardError;
};

void ComponentGuardsEndToEndTest::init()
{
    folder = std::make_unique<QTemporaryDir>();
    write("v1/korva", "korva 1\n");
    write("v2/korva", "korva 2\n");
    for (const QString &version : {QStringLiteral("v1"), QStringLiteral("v2")}) {
        QProcess maker;
        // With the variable unset the program name is empty, nothing starts, and the check below
        // fails the test in init().
        maker.start(qEnvironmentVariable("BEX_MAKE_COMPONENT"), {path(version), path("component-" + version)});
        QVERIFY(maker.waitForFinished(60000));
        QCOMPARE(maker.exitCode(), 0);
    }
    // run() uses the target as its working directory, so the folder must exist before the first
    // component starts.
    QVERIFY(QDir().mkpath(path("target")));
    QCOMPARE(run({path("component-v1"), "--unpack=" + path("target")}), 0);
    write("target/settings", "the user's\n");
    QCOMPARE(run({path("component-v2"), "--unpack=" + path("target")}), 0);
}

void ComponentGuardsEndToEndTest::cleanup()
{
    if (QTest::currentTestFailed()) {
        folder->setAutoRemove(false);
        qWarning("Test data has been left in %s", qPrintable(folder->path()));
    }
}

void ComponentGuardsEndToEndTest::write(const QString &relative, const QByteArray &content) const
{
    // For "target/settings" this makes "target"; a folder that exists already is no error.
    QVERIFY(QDir(folder->path()).mkpath(QFileInfo(relative).path()));
    QFile file(path(relative));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

// Returns the exit code, or -1 when the program does not start, crashes or takes over 60 seconds.
// In the first and last of these, standardError still holds the text of the run before.
int ComponentGuardsEndToEndTest::run(const QStringList &command)
{
    QProcess process;
    process.setWorkingDirectory(path("target"));
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(command.first(), command.mid(1));
    if (!process.waitForFinished(60000))
        return -1;
    standardError = process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

void ComponentGuardsEndToEndTest::nothingChangesWhileAnUpdateHoldsTheLock_data()
{
    // The value becomes the option's name: "rollback" gives "--rollback=<target>".
    QTest::addColumn<QString>("action");
    QTest::newRow("a rollback") << "rollback";
    QTest::newRow("an unpack run by hand") << "unpack";
}

// The lock as bex takes it, through bex's own code.
void ComponentGuardsEndToEndTest::nothingChangesWhileAnUpdateHoldsTheLock()
{
    QFETCH(QString, action);
    const QString lockPath = updateLockPath(path("target"), true);
    QVERIFY(!lockPath.isEmpty());
    UpdateLock lock;
    QCOMPARE(lock.take(lockPath), UpdateLock::Result::Taken);
    const QByteArray korva = QFileInfo(path("target/korva")).exists() ? "korva 2\n" : "";

    QCOMPARE(run({path("component-v1"), "--" + action + "=" + path("target")}), 1);
    QCOMPARE(standardError, "an update of " + QFile::encodeName(path("target")) + " is in progress (its update lock "
                                + QFile::encodeName(lockPath) + " is held); nothing was changed\n");
    QFile installed(path("target/korva"));
    QVERIFY(installed.open(QIODevice::ReadOnly));
    QCOMPARE(installed.readAll(), korva);

    lock.release();
    // The same command now succeeds, which shows that the held lock was the only thing that
    // stopped it.
    QCOMPARE(run({path("component-v1"), "--" + action + "=" + path("target")}), 0);
}

// bex starts the component with the lock it holds: the component goes on.
void ComponentGuardsEndToEndTest::aComponentHandedTheLockGoesOn()
{
    const QString lockPath = updateLockPath(path("target"), true);
    // flock takes the lock, starts the component with the locked descriptor still open, and exits
    // with the component's status.
    QCOMPARE(run({"flock", lockPath, path("component-v1"), "--rollback=" + path("target")}), 0);
    QFile installed(path("target/korva"));
    QVERIFY(installed.open(QIODevice::ReadOnly));
    QCOMPARE(installed.readAll(), QByteArray("korva 1\n"));
}

void ComponentGuardsEndToEndTest::rollbackWaitsForWhatRunsFromTheInstallation()
{
    QVERIFY(QFile::copy(QStandardPaths::findExecutable("sleep"), path("target/korva-helper")));
    QVERIFY(QFile::setPermissions(path("target/korva-helper"), QFile::ReadOwner | QFile::ExeOwner));
    QProcess running;
    running.start(path("target/korva-helper"), {"60"});
    // The process must be up before the rollback looks for it, and its number is needed for the
    // expected message.
    QVERIFY(running.waitForStarted());

    QCOMPARE(run({path("component-v1"), "--rollback=" + path("target")}), 1);
    QCOMPARE(standardError, "a program of the installation is running (process " + QByteArray::number(running.processId())
                                + ", " + QFile::encodeName(path("target/korva-helper")) + ", run by "
                                + QByteArray(::getpwuid(::geteuid())->pw_name) + "): close it first; nothing was changed\n");
    running.kill();
    // Waits until the process is really gone, or the next rollback could still find it.
    QVERIFY(running.waitForFinished());
    QVERIFY(QFile::remove(path("target/korva-helper")));
    QCOMPARE(run({path("component-v1"), "--rollback=" + path("target")}), 0);
}

QTEST_GUILESS_MAIN(ComponentGuardsEndToEndTest)
#include "tst_componentguards_e2e.moc"
