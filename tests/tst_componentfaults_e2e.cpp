// The update component's engine under failure: every file system call it makes
// failed in turn, a kill after every step, records somebody crafted. Whatever
// happens, it exits 0 with the new version in place, 1 with the installation
// exactly as it was, or 3 naming exactly what it could not put back.

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include "componentrun.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>

class ComponentFaultsEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void everyFailedCallOfAnUnpackTellsTheTruth_data();
    void everyFailedCallOfAnUnpackTellsTheTruth();
    void everyFailedCallOfARollbackTellsTheTruth_data();
    void everyFailedCallOfARollbackTellsTheTruth();
    void killedAtEveryStepTheNextRunFinishesTheJob_data();
    void killedAtEveryStepTheNextRunFinishesTheJob();
    void filesTheNewVersionLacksAreRemovedAndComeBack_data();
    void filesTheNewVersionLacksAreRemovedAndComeBack();
    void readOnlyFolderOfTheUsersOwnTakesTheUpdate_data();
    void readOnlyFolderOfTheUsersOwnTakesTheUpdate();
    void swappedFolderIsNeverChangedThroughALink();
    void killedWhileTarWritesLeavesNothingBehind();
    void killedRightAfterStartingTarTheNextRunWaitsForItsChild();
    void tarsOwnReasonIsTold();
    void failureAfterARepairSaysWhatChanged();
    void failedUndoNamesOnlyAFolderThatHoldsOldVersions();
    void keptCopyIsTheVeryFileAsAnybodyCanTell();
    void anotherUsersFileThatCannotBeKeptIsRefused();
    void rollbackAfterAFirstInstallChangesNothing();
    void craftedRecordsAreRefused_data();
    void craftedRecordsAreRefused();
    void versionRecordIsOneLine();

private:
    QString path(const QString &relative) const { return folder->filePath(relative); }
    void write(const QString &relative, const QByteArray &content) const;
    // Makes `component` from `payload` with the test build of the engine.
    void make(const QString &payload, const QString &component, const QStringList &options = {});
    // Runs `component` with --<action>=<target> inside `target`; fault: the
    // rule of BEX_ENGINE_FAULT, or none.
    int run(const QString &component, const QString &action, const QString &target, const QString &fault = QString());
    // The number of file system calls a clean run of `action` makes, from
    // "before" (updated by `component` first for a rollback).
    int callsOf(const QString &action, const QString &component);
    void installFirstVersion(const QString &target);
    // From here on the components run as the user nobody, who gets the test's
    // folder (when the test runs as root; any other user is ordinary already).
    void runAsOrdinaryUser(bool ordinaryUser);
    void copyTree(const QString &from, const QString &to);
    void checkTruth(int status, const QString &target, const QMap<QString, QByteArray> &before,
                    const QMap<QString, QByteArray> &after, const QString &run);

    std::unique_ptr<QTemporaryDir> folder;
    ComponentRunner runner;
    QByteArray standardError;
};

namespace {

const QStringList errors = {"ENOSPC", "EIO", "EROFS", "EXDEV", "EPERM"};

} // namespace

void ComponentFaultsEndToEndTest::init()
{
    folder = std::make_unique<QTemporaryDir>();
    // Version 1: korva, two libraries, a plug-in folder, a link, a manual.
    write("v1/korva", "korva 1\n");
    write("v1/lib/libkorva.so", "libkorva 1\n");
    write("v1/lib/libold.so", "only version 1 has this\n");
    write("v1/plugins/old.so", "a plug-in of version 1\n");
    write("v1/share/doc/readme", "read me 1\n");
    QVERIFY(QFile::link("korva", path("v1/link")));
    // Version 2: replaces some, adds a library, a folder and a read-only folder,
    // and no longer has libold.so and plugins/.
    write("v2/korva", "korva 2\n");
    write("v2/lib/libkorva.so", "libkorva 2\n");
    write("v2/lib/libnew.so", "new in version 2\n");
    write("v2/share/doc/readme", "read me 2\n");
    write("v2/extras/tool", "a tool\n");
    write("v2/docs/manual", "the manual\n");
    QVERIFY(QFile::link("korva", path("v2/link")));
    QVERIFY(QFile::setPermissions(path("v2/docs"), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup
                                                       | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    QVERIFY(QFile::setPermissions(path("v2/korva"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // Version 3: a file more in the read-only folder, and another manual.
    copyTree(path("v2"), path("v3"));
    QVERIFY(QFile::setPermissions(path("v3/docs"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    write("v3/korva", "korva 3\n");
    write("v3/docs/manual", "the manual of version 3\n");
    write("v3/docs/more", "more to read\n");
    QVERIFY(QFile::setPermissions(path("v3/docs"), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup
                                                       | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    make(path("v1"), path("component-1"));
    make(path("v2"), path("component-2"));
    make(path("v3"), path("component-3"));
}

void ComponentFaultsEndToEndTest::cleanup()
{
    runner.becomeTheTestsUser();
    if (QTest::currentTestFailed()) {
        folder->setAutoRemove(false);
        qWarning("Test data has been left in %s", qPrintable(folder->path()));
    }
}

void ComponentFaultsEndToEndTest::write(const QString &relative, const QByteArray &content) const
{
    QVERIFY(QDir(folder->path()).mkpath(QFileInfo(relative).path()));
    QFile file(path(relative));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

void ComponentFaultsEndToEndTest::make(const QString &payload, const QString &component, const QStringList &options)
{
    QVERIFY(ComponentRunner::make(payload, component, options));
}

int ComponentFaultsEndToEndTest::run(const QString &component, const QString &action, const QString &target,
                                     const QString &fault)
{
    runner.callsFile = path("calls");
    const int status = runner.run(component, action, target, fault);
    standardError = runner.standardError;
    return status;
}

void ComponentFaultsEndToEndTest::copyTree(const QString &from, const QString &to)
{
    QDir(to).removeRecursively();
    QCOMPARE(QProcess::execute("cp", {"-a", from, to}), 0);
}

void ComponentFaultsEndToEndTest::installFirstVersion(const QString &target)
{
    QVERIFY(QDir().mkpath(target));
    QCOMPARE(run(path("component-1"), "unpack", target), 0);
    // The user's own files, which no update may touch.
    write(QDir(folder->path()).relativeFilePath(target) + "/settings", "the user's settings\n");
    write(QDir(folder->path()).relativeFilePath(target) + "/lib/mine.so", "the user's plug-in\n");
}

void ComponentFaultsEndToEndTest::runAsOrdinaryUser(bool ordinaryUser)
{
    if (ordinaryUser)
        QVERIFY(runner.becomeOrdinaryUser(folder->path()));
}

int ComponentFaultsEndToEndTest::callsOf(const QString &action, const QString &component)
{
    copyTree(path("before"), path("count"));
    if (action == "rollback")
        run(component, "unpack", path("count"));
    QFile::remove(path("calls"));
    if (run(component, action, path("count")) != 0)
        return 0;
    QFile calls(path("calls"));
    return calls.open(QIODevice::ReadOnly) ? calls.readAll().trimmed().toInt() : 0;
}

// exit 0: the new version whole; exit 1: the installation exactly as it was,
// nothing left over; exit 3: each entry that is not as it was is named, and
// the old versions of the files named are kept.
void ComponentFaultsEndToEndTest::checkTruth(int status, const QString &target, const QMap<QString, QByteArray> &before,
                                             const QMap<QString, QByteArray> &after, const QString &run)
{
    const QString untrue = untruthOf(status, standardError, target, before, after);
    QVERIFY2(untrue.isEmpty(), qPrintable(run + ": " + untrue + "; it said: " + QString::fromUtf8(standardError)));
}

void ComponentFaultsEndToEndTest::everyFailedCallOfAnUnpackTellsTheTruth_data()
{
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("ordinaryUser");
    QTest::addColumn<int>("from"); // the version installed before: 2 has a read-only folder
    for (const QString &error : errors)
        QTest::newRow(qPrintable(error)) << error << false << 1;
    QTest::newRow("EIO, as an ordinary user") << "EIO" << true << 1;
    QTest::newRow("EIO, as an ordinary user, into the read-only folder of version 2") << "EIO" << true << 2;
    QTest::newRow("EROFS, into the read-only folder of version 2") << "EROFS" << false << 2;
}

void ComponentFaultsEndToEndTest::everyFailedCallOfAnUnpackTellsTheTruth()
{
    QFETCH(QString, error);
    QFETCH(bool, ordinaryUser);
    QFETCH(int, from);
    installFirstVersion(path("before"));
    runAsOrdinaryUser(ordinaryUser);
    if (from == 2)
        QCOMPARE(run(path("component-2"), "unpack", path("before")), 0);
    const QString component = path(QStringLiteral("component-%1").arg(from + 1));
    copyTree(path("before"), path("after"));
    QCOMPARE(run(component, "unpack", path("after")), 0);
    const QMap<QString, QByteArray> before = installationSnapshot(path("before"), true);
    const QMap<QString, QByteArray> after = withoutPrevious(installationSnapshot(path("after"), false));
    const int calls = callsOf("unpack", component);
    QVERIFY2(calls > 50, qPrintable(QString::number(calls)));

    for (int call = 1; call <= calls + 1; ++call) {
        copyTree(path("before"), path("target"));
        const QMap<QString, QByteArray> copied = installationSnapshot(path("target"), true);
        const int status = run(component, "unpack", path("target"), QStringLiteral("fail:any:%1:%2").arg(call).arg(error));
        checkTruth(status, path("target"), copied, after, QStringLiteral("call %1 failed with %2").arg(call).arg(error));
        if (QTest::currentTestFailed())
            return;
    }
    qInfo("an unpack's %d calls failed in turn with %s: %d runs, each told the truth", calls, qPrintable(error),
          calls + 1);
    Q_UNUSED(before);
}

void ComponentFaultsEndToEndTest::everyFailedCallOfARollbackTellsTheTruth_data()
{
    everyFailedCallOfAnUnpackTellsTheTruth_data();
}

void ComponentFaultsEndToEndTest::everyFailedCallOfARollbackTellsTheTruth()
{
    QFETCH(QString, error);
    QFETCH(bool, ordinaryUser);
    QFETCH(int, from);
    installFirstVersion(path("before"));
    runAsOrdinaryUser(ordinaryUser);
    if (from == 2)
        QCOMPARE(run(path("component-2"), "unpack", path("before")), 0);
    const QString component = path(QStringLiteral("component-%1").arg(from + 1));
    const QMap<QString, QByteArray> old = withoutPrevious(installationSnapshot(path("before"), false));
    copyTree(path("before"), path("updated"));
    QCOMPARE(run(component, "unpack", path("updated")), 0);
    const int calls = callsOf("rollback", component);
    QVERIFY2(calls > 50, qPrintable(QString::number(calls)));

    for (int call = 1; call <= calls + 1; ++call) {
        copyTree(path("updated"), path("target"));
        const QMap<QString, QByteArray> updated = installationSnapshot(path("target"), true);
        const int status = run(component, "rollback", path("target"), QStringLiteral("fail:any:%1:%2").arg(call).arg(error));
        checkTruth(status, path("target"), updated, old, QStringLiteral("call %1 failed with %2").arg(call).arg(error));
        if (QTest::currentTestFailed())
            return;
    }
    qInfo("a rollback's %d calls failed in turn with %s: %d runs, each told the truth", calls, qPrintable(error),
          calls + 1);
}

void ComponentFaultsEndToEndTest::killedAtEveryStepTheNextRunFinishesTheJob_data()
{
    QTest::addColumn<QString>("next");
    QTest::newRow("the next run unpacks") << "unpack";
    QTest::newRow("the next run rolls back") << "rollback";
}

// SIGKILL before each call of an update; then the next run of a component
// first puts back what the killed one left, and does its own work.
void ComponentFaultsEndToEndTest::killedAtEveryStepTheNextRunFinishesTheJob()
{
    QFETCH(QString, next);
    installFirstVersion(path("before"));
    copyTree(path("before"), path("after"));
    QCOMPARE(run(path("component-2"), "unpack", path("after")), 0);
    const QMap<QString, QByteArray> old = withoutPrevious(installationSnapshot(path("before"), false));
    const QMap<QString, QByteArray> updated = withoutPrevious(installationSnapshot(path("after"), false));
    const int calls = callsOf("unpack", path("component-2"));
    QVERIFY(calls > 50);

    for (int call = 1; call <= calls; ++call) {
        const QString where = QStringLiteral("killed before call %1").arg(call);
        copyTree(path("before"), path("target"));
        QCOMPARE(run(path("component-2"), "unpack", path("target"), QStringLiteral("kill:any:%1").arg(call)), -2);
        const QMap<QString, QByteArray> killed = withoutPrevious(installationSnapshot(path("target"), false));
        QVERIFY2(killed == old || killed == updated || !engineLeftovers(path("target")).isEmpty(), qPrintable(where));

        const int status = run(path("component-2"), next, path("target"));
        const QByteArray said = (where + ": " + standardError).toUtf8();
        if (next == "unpack") {
            QVERIFY2(status == 0, said.constData());
            QVERIFY2(withoutPrevious(installationSnapshot(path("target"), false)) == updated, said.constData());
        } else {
            // Back to version 1: rolled back when the update had finished; else
            // put back by the recovery, and there is nothing before version 1.
            QVERIFY2(status == 0 || status == 1, said.constData());
            QVERIFY2(withoutPrevious(installationSnapshot(path("target"), false)) == old, said.constData());
        }
        QVERIFY2(engineLeftovers(path("target")).isEmpty(), said.constData());
        if (QTest::currentTestFailed())
            return;
    }
}

void ComponentFaultsEndToEndTest::filesTheNewVersionLacksAreRemovedAndComeBack_data()
{
    QTest::addColumn<bool>("ordinaryUser");
    QTest::newRow("as root") << false;
    QTest::newRow("as an ordinary user") << true;
}

// Version 2 also brings a read-only folder (docs, 555): an ordinary user rolls
// it back too.
void ComponentFaultsEndToEndTest::filesTheNewVersionLacksAreRemovedAndComeBack()
{
    QFETCH(bool, ordinaryUser);
    installFirstVersion(path("target"));
    runAsOrdinaryUser(ordinaryUser);
    const QMap<QString, QByteArray> old = installationSnapshot(path("target"), true);
    QCOMPARE(run(path("component-2"), "unpack", path("target")), 0);
    QVERIFY(!QFileInfo::exists(path("target/lib/libold.so")));
    QVERIFY(!QFileInfo::exists(path("target/plugins")));
    QCOMPARE(installationSnapshot(path("target"), false).value("settings"), QByteArray("the user's settings\n mode 644"));
    QVERIFY(QFileInfo::exists(path("target/lib/mine.so")));

    QCOMPARE(run(path("component-2"), "rollback", path("target")), 0);
    QCOMPARE(withoutPrevious(installationSnapshot(path("target"), true)), withoutPrevious(old));

    // A folder that was the old version's but holds a file of the user's stays.
    QCOMPARE(run(path("component-2"), "unpack", path("target")), 0);
    QCOMPARE(run(path("component-2"), "rollback", path("target")), 0);
    write("target/plugins/mine.so", "the user's\n");
    QCOMPARE(run(path("component-2"), "unpack", path("target")), 0);
    QVERIFY(QFileInfo::exists(path("target/plugins/mine.so")));
    QVERIFY(!QFileInfo::exists(path("target/plugins/old.so")));
}

void ComponentFaultsEndToEndTest::readOnlyFolderOfTheUsersOwnTakesTheUpdate_data()
{
    QTest::addColumn<bool>("ordinaryUser");
    QTest::newRow("as root") << false;
    QTest::newRow("as an ordinary user") << true;
}

// Version 2 installed docs read-only (555); version 3 adds a file to it and
// replaces another. The folder opens for the moves, and keeps its mode through
// the update and the rollback.
void ComponentFaultsEndToEndTest::readOnlyFolderOfTheUsersOwnTakesTheUpdate()
{
    QFETCH(bool, ordinaryUser);
    installFirstVersion(path("target"));
    runAsOrdinaryUser(ordinaryUser);
    QCOMPARE(run(path("component-2"), "unpack", path("target")), 0);
    const QMap<QString, QByteArray> second = withoutPrevious(installationSnapshot(path("target"), true));
    QCOMPARE(second.value("docs"), QByteArray("/ mode 555"));

    QCOMPARE(run(path("component-3"), "unpack", path("target")), 0);
    const QMap<QString, QByteArray> third = installationSnapshot(path("target"), false);
    QCOMPARE(third.value("docs"), QByteArray("/ mode 555"));
    QCOMPARE(third.value("docs/more"), QByteArray("more to read\n mode 644"));
    QCOMPARE(third.value("docs/manual"), QByteArray("the manual of version 3\n mode 644"));

    QCOMPARE(run(path("component-3"), "rollback", path("target")), 0);
    QCOMPARE(withoutPrevious(installationSnapshot(path("target"), true)), second);

    // Version 1 has no docs: the read-only folder goes, and comes back read-only.
    QCOMPARE(run(path("component-1"), "unpack", path("target")), 0);
    QVERIFY(!QFileInfo::exists(path("target/docs")));
    QCOMPARE(run(path("component-1"), "rollback", path("target")), 0);
    QCOMPARE(withoutPrevious(installationSnapshot(path("target"), true)), second);
}

// While the engine runs, the folder zz, whose mode version 2 changes, is
// swapped for a hard link to a file outside the installation, before each
// mode change in turn. The outside file keeps its mode, and the run that
// finds the swap says so.
void ComponentFaultsEndToEndTest::swappedFolderIsNeverChangedThroughALink()
{
    write("z1/zz/file", "zz 1\n");
    write("z2/zz/file", "zz 2\n");
    write("z2/zz/new", "new in version 2\n");
    QVERIFY(QFile::setPermissions(path("z2/zz"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    make(path("z1"), path("zz-1"));
    make(path("z2"), path("zz-2"));
    write("outside", "somebody else's file\n");
    QVERIFY(QFile::setPermissions(path("outside"), QFile::ReadOwner | QFile::WriteOwner));
    const QString swap = "swap:chmod:%1:" + path("outside") + ":zz";
    int swapped = 0;
    for (int change = 1; change <= 12; ++change) {
        QDir(path("target")).removeRecursively();
        QVERIFY(QDir().mkpath(path("target")));
        QCOMPARE(run(path("zz-1"), "unpack", path("target")), 0);
        const int status = run(path("zz-2"), "unpack", path("target"), swap.arg(change));
        const QByteArray where = QByteArray("swapped before mode change ") + QByteArray::number(change) + ": "
            + standardError;
        QVERIFY2(QFileInfo(path("outside")).permissions() == (QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser
                                                               | QFile::WriteUser),
                 where.constData());
        QCOMPARE(QFileInfo(path("outside")).size(), qint64(sizeof "somebody else's file\n" - 1));
        if (!QFileInfo::exists(path("target/zz.moved"))) {
            QVERIFY2(status == 0, where.constData()); // no mode change left to swap before
            continue;
        }
        ++swapped;
        QVERIFY2(status == 1 || status == 3, where.constData());
        QVERIFY2(standardError.contains(QFile::encodeName(path("target/zz"))) || standardError.contains("zz"),
                 where.constData());
        if (status == 3)
            QVERIFY2(standardError.contains("not put back: zz"), where.constData());
    }
    QVERIFY2(swapped >= 2, qPrintable(QString::number(swapped)));
}

// The engine is killed while its tar (one of the test's, which keeps writing
// files) is unpacking: tar dies with it, and the next run clears the staging
// folder away and installs.
void ComponentFaultsEndToEndTest::killedWhileTarWritesLeavesNothingBehind()
{
    installFirstVersion(path("target"));
    copyTree(path("target"), path("after"));
    QCOMPARE(run(path("component-2"), "unpack", path("after")), 0);
    write("tar", "#!/bin/sh\n: > ../../started\ni=0\nwhile [ $i -lt 100000 ]; do : > \"written-$i\"; i=$((i+1)); done\n");
    QVERIFY(QFile::setPermissions(path("tar"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("BEX_ENGINE_TAR", QFile::encodeName(path("tar")));
    const int status = run(path("component-2"), "unpack", path("target"),
                           "wait:feed:1:" + path("target/started") + ";kill:feed:1");
    qunsetenv("BEX_ENGINE_TAR");
    QCOMPARE(status, -2);
    QVERIFY(QFile::remove(path("target/started")));
    QCOMPARE(engineLeftovers(path("target")).size(), 1);

    QCOMPARE(run(path("component-2"), "unpack", path("target")), 0);
    QVERIFY2(engineLeftovers(path("target")).isEmpty(), qPrintable(engineLeftovers(path("target")).join(' ')));
    QCOMPARE(withoutPrevious(installationSnapshot(path("target"), false)), withoutPrevious(installationSnapshot(path("after"), false)));
}

// The engine is killed right after it forked tar, whose process still shares
// the engine's lock on the target for the moment it takes to die with it
// (held here for a second): the next run waits for it, and installs.
void ComponentFaultsEndToEndTest::killedRightAfterStartingTarTheNextRunWaitsForItsChild()
{
    installFirstVersion(path("target"));
    copyTree(path("target"), path("after"));
    QCOMPARE(run(path("component-2"), "unpack", path("after")), 0);
    QCOMPARE(run(path("component-2"), "unpack", path("target"), "sleep:child:1:1000;kill:feed:1"), -2);
    const int status = run(path("component-2"), "unpack", path("target"));
    QVERIFY2(status == 0, standardError.constData());
    QVERIFY(engineLeftovers(path("target")).isEmpty());
    QCOMPARE(withoutPrevious(installationSnapshot(path("target"), false)), withoutPrevious(installationSnapshot(path("after"), false)));
}

// tar's own reason is the last line, not the summary it ends with.
void ComponentFaultsEndToEndTest::tarsOwnReasonIsTold()
{
    installFirstVersion(path("target"));
    const QMap<QString, QByteArray> before = installationSnapshot(path("target"), true);
    write("tar", "#!/bin/sh\ncat > /dev/null\n"
                 "echo 'tar: lib/libkorva.so: Cannot open: No space left on device' >&2\n"
                 "echo 'tar: Exiting with failure status due to previous errors' >&2\nexit 2\n");
    QVERIFY(QFile::setPermissions(path("tar"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("BEX_ENGINE_TAR", QFile::encodeName(path("tar")));
    const int status = run(path("component-2"), "unpack", path("target"));
    qunsetenv("BEX_ENGINE_TAR");
    QCOMPARE(status, 1);
    QVERIFY2(standardError.endsWith(": tar: lib/libkorva.so: Cannot open: No space left on device; nothing was changed\n"),
             standardError.constData());
    QCOMPARE(installationSnapshot(path("target"), true), before);
}

// A run that first puts back what a killed one left, and then fails, does not
// say that nothing was changed.
void ComponentFaultsEndToEndTest::failureAfterARepairSaysWhatChanged()
{
    installFirstVersion(path("target"));
    const QMap<QString, QByteArray> before = withoutPrevious(installationSnapshot(path("target"), false));
    QCOMPARE(run(path("component-2"), "unpack", path("target"), "kill:rename:2"), -2);
    QCOMPARE(engineLeftovers(path("target")).size(), 1);
    write("tar", "#!/bin/sh\ncat > /dev/null\necho 'tar: korva: Cannot open: Input/output error' >&2\nexit 2\n");
    QVERIFY(QFile::setPermissions(path("tar"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("BEX_ENGINE_TAR", QFile::encodeName(path("tar")));
    const int status = run(path("component-2"), "unpack", path("target"));
    qunsetenv("BEX_ENGINE_TAR");
    QCOMPARE(status, 1);
    QVERIFY2(standardError.contains(" was cut off; what it had changed was put back ("), standardError.constData());
    QVERIFY2(standardError.endsWith(": tar: korva: Cannot open: Input/output error; nothing else was changed\n"),
             standardError.constData());
    QCOMPARE(withoutPrevious(installationSnapshot(path("target"), false)), before);
    QVERIFY(engineLeftovers(path("target")).isEmpty());
}

// The undo fails for a file that version 2 added (it has no old version):
// exit 3 names the file, and no folder is named as holding old versions that
// holds none; the journal stays, and the next run finishes the job.
void ComponentFaultsEndToEndTest::failedUndoNamesOnlyAFolderThatHoldsOldVersions()
{
    installFirstVersion(path("target"));
    copyTree(path("target"), path("after"));
    QCOMPARE(run(path("component-2"), "unpack", path("after")), 0);
    // The sixth move (link) fails. The undo, last step first, removes what the
    // change made, and the third and fourth removals it tries, both tries for
    // lib/libnew.so, a file new in version 2, fail.
    const int status = run(path("component-2"), "unpack", path("target"), "fail:rename:6:EIO;fail:unlink:3-4:EIO");
    QVERIFY2(status == 3, standardError.constData());
    QVERIFY2(standardError.startsWith("not put back: lib/libnew.so\n"), standardError.constData());
    QVERIFY2(!standardError.contains("their old versions are in"), standardError.constData());
    QVERIFY2(standardError.endsWith("and 1 files could not be put back\n"), standardError.constData());
    QCOMPARE(QDir(path("target")).entryList({".update-unrestored.*"}, QDir::AllEntries | QDir::Hidden), QStringList());

    QCOMPARE(run(path("component-2"), "unpack", path("target")), 0);
    QVERIFY2(standardError.contains(" was cut off; what it had changed was put back ("), standardError.constData());
    QVERIFY(engineLeftovers(path("target")).isEmpty());
    QCOMPARE(withoutPrevious(installationSnapshot(path("target"), false)), withoutPrevious(installationSnapshot(path("after"), false)));
}

// Where the file system refuses the hard link that keeps a replaced file, the
// copy made instead comes back from the rollback with its owner, mode,
// modification time and extended attributes.
void ComponentFaultsEndToEndTest::keptCopyIsTheVeryFileAsAnybodyCanTell()
{
    installFirstVersion(path("target"));
    const QByteArray korva = QFile::encodeName(path("target/korva"));
    const bool root = ::geteuid() == 0;
    if (root)
        QCOMPARE(::chown(korva.constData(), 1234, 1235), 0);
    QCOMPARE(::chmod(korva.constData(), 04750), 0);
    const bool attributes = ::setxattr(korva.constData(), "user.note", "the vendor's note", 17, 0) == 0;
    struct stat before;
    QCOMPARE(::lstat(korva.constData(), &before), 0);

    // The first link the update makes keeps korva.
    QVERIFY2(run(path("component-2"), "unpack", path("target"), "fail:link:1:EMLINK") == 0, standardError.constData());
    QVERIFY2(run(path("component-2"), "rollback", path("target")) == 0, standardError.constData());
    struct stat after;
    QCOMPARE(::lstat(korva.constData(), &after), 0);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_gid, before.st_gid);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    QVERIFY(after.st_ino != before.st_ino); // a copy, not the file itself
    QFile file(path("target/korva"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("korva 1\n"));
    if (attributes) {
        char value[64] = {};
        QCOMPARE(::getxattr(korva.constData(), "user.note", value, sizeof value), ssize_t(17));
        QCOMPARE(QByteArray(value), QByteArray("the vendor's note"));
    }
    if (!root)
        qInfo("the owner's part needs root");
}

// As an ordinary user, a file of root's in the installation that the update
// replaces could be kept only as a copy of the user's: the update refuses
// first (where the kernel protects hard links, as Debian's does).
void ComponentFaultsEndToEndTest::anotherUsersFileThatCannotBeKeptIsRefused()
{
    if (::geteuid() != 0)
        QSKIP("giving a file to root needs root");
    installFirstVersion(path("target"));
    runAsOrdinaryUser(true);
    QCOMPARE(::chown(QFile::encodeName(path("target/korva")).constData(), 0, 0), 0);
    const QMap<QString, QByteArray> before = installationSnapshot(path("target"), true);
    QFile protection("/proc/sys/fs/protected_hardlinks");
    const bool protectedLinks = protection.open(QIODevice::ReadOnly) && protection.readAll().trimmed() == "1";
    const int status = run(path("component-2"), "unpack", path("target"));
    if (!protectedLinks) {
        QVERIFY2(status == 0, standardError.constData()); // the link keeps the very file
        return;
    }
    QCOMPARE(status, 1);
    QCOMPARE(standardError, "the update cannot keep " + QFile::encodeName(path("target/korva"))
                                + " for a rollback as it is: it belongs to root, and this user may neither link it nor "
                                  "copy it with its owner; update as root; nothing was changed\n");
    QCOMPARE(installationSnapshot(path("target"), true), before);
    QVERIFY(engineLeftovers(path("target")).isEmpty());
}

void ComponentFaultsEndToEndTest::rollbackAfterAFirstInstallChangesNothing()
{
    QVERIFY(QDir().mkpath(path("target")));
    QCOMPARE(run(path("component-1"), "unpack", path("target")), 0);
    const QMap<QString, QByteArray> installed = installationSnapshot(path("target"), true);
    QCOMPARE(run(path("component-1"), "rollback", path("target")), 1);
    QCOMPARE(installationSnapshot(path("target"), true), installed);
    QCOMPARE(standardError, "the last update of " + QFile::encodeName(path("target"))
                                + " was its first install: there is no previous version to go back to; nothing "
                                  "was changed\n");
}

void ComponentFaultsEndToEndTest::craftedRecordsAreRefused_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("craft");
    QTest::newRow("a path up and out") << QByteArray("placed 0 1 1 1 1 ../outside/victim") << "";
    QTest::newRow("an absolute path") << QByteArray("removed /tmp/victim") << "";
    QTest::newRow("a mode out of range") << QByteArray("old-mode 77777 lib") << "";
    QTest::newRow("a line of another kind") << QByteArray("run rm -rf /") << "";
    QTest::newRow("a record that is cut short") << QByteArray() << "cut";
    QTest::newRow("the kept folder is a link out") << QByteArray() << "link";
    QTest::newRow("a kept folder of the record is a link out") << QByteArray() << "inner link";
    QTest::newRow("a folder of the target on the way is a link out") << QByteArray() << "target link";
    QTest::newRow("written by an older make-component") << QByteArray() << "older";
}

// Whoever can write the install directory can write its records: nothing they
// say may lead outside it.
void ComponentFaultsEndToEndTest::craftedRecordsAreRefused()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, craft);
    write("outside/victim", "somebody else's file\n");
    write("outside/lib/libkorva.so", "somebody else's library\n");
    installFirstVersion(path("target"));
    QCOMPARE(run(path("component-2"), "unpack", path("target")), 0);
    QFile record(path("target/.update-previous/record"));
    QVERIFY(record.open(QIODevice::ReadOnly));
    QByteArray text = record.readAll();
    record.close();
    if (!line.isEmpty()) {
        text.replace("end\n", line + "\nend\n");
    } else if (craft == "cut") {
        text.chop(4);
    } else if (craft == "link") {
        QVERIFY(QDir(path("target/.update-previous")).removeRecursively());
        QVERIFY(QFile::link(path("outside"), path("target/.update-previous")));
    } else if (craft == "inner link") {
        QVERIFY(QDir(path("target/.update-previous/files/lib")).removeRecursively());
        QVERIFY(QFile::link(path("outside/lib"), path("target/.update-previous/files/lib")));
    } else if (craft == "target link") {
        // lib itself now leads elsewhere: the rollback must not write there.
        QCOMPARE(QProcess::execute("mv", {path("target/lib"), path("moved-lib")}), 0);
        QVERIFY(QFile::link(path("outside/lib"), path("target/lib")));
    } else if (craft == "older") {
        QVERIFY(QDir(path("target/.update-previous")).removeRecursively());
        write("target/.update-previous/installed", "");
        write("target/.update-previous/moved", "");
    }
    if (!line.isEmpty() || craft == "cut") {
        QVERIFY(record.open(QIODevice::WriteOnly));
        QCOMPARE(record.write(text), text.size());
        record.close();
    }
    const QMap<QString, QByteArray> outside = installationSnapshot(path("outside"), true);
    const QMap<QString, QByteArray> target = installationSnapshot(path("target"), true);

    QCOMPARE(run(path("component-2"), "rollback", path("target")), 1);
    QVERIFY2(standardError.endsWith("; nothing was changed\n"), standardError.constData());
    QCOMPARE(installationSnapshot(path("outside"), true), outside);
    QCOMPARE(installationSnapshot(path("target"), true), target);
    QVERIFY(engineLeftovers(path("target")).isEmpty());
}

void ComponentFaultsEndToEndTest::versionRecordIsOneLine()
{
    // make-component records a version only for a component it signs.
    QCOMPARE(QProcess::execute("minisign", {"-G", "-W", "-p", path("key.pub"), "-s", path("key.sec")}), 0);
    make(path("v1"), path("component-versioned"), {"--sign", path("key.sec"), "--version", "1.2"});
    QVERIFY(QDir().mkpath(path("target")));
    QCOMPARE(run(path("component-versioned"), "unpack", path("target")), 0);
    QFile record(path("target/.bex-installed-version"));
    QVERIFY(record.open(QIODevice::ReadOnly));
    const QByteArray line = record.readAll();
    QVERIFY2(line.startsWith("version:1.2 installed:") && line.endsWith('\n') && line.count('\n') == 1,
             line.constData());
    // bex keeps the record from then on: another component does not touch it.
    QCOMPARE(run(path("component-versioned"), "unpack", path("target")), 0);
    QFile again(path("target/.bex-installed-version"));
    QVERIFY(again.open(QIODevice::ReadOnly));
    QCOMPARE(again.readAll(), line);
}

QTEST_GUILESS_MAIN(ComponentFaultsEndToEndTest)
#include "tst_componentfaults_e2e.moc"
