// The update component's engine across versions, with a user who uses the
// folder too: entries that change their kind from one version to the next, and
// the user's own entries, which no update or rollback replaces or removes.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "componentrun.h"

#include <memory>

class ComponentVersionsEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void entriesChangeTheirKind_data();
    void entriesChangeTheirKind();
    void kindChangesTellTheTruthWhateverFails_data();
    void kindChangesTellTheTruthWhateverFails();
    void usersEntriesAreNeverLost_data();
    void usersEntriesAreNeverLost();
    void linkLeftForADroppedFolderLeadsNowhere();
    void entryMadeWhileTheUpdateRunsIsNeverReplaced_data();
    void entryMadeWhileTheUpdateRunsIsNeverReplaced();

private:
    QString path(const QString &relative) const { return folder->filePath(relative); }
    void write(const QString &relative, const QByteArray &content) const;
    // Makes the folder `name` from `entries` ("path:content" a file, "path/" a
    // folder, "path->target" a link) and the component `name`.component of it.
    void makeVersion(const QString &name, const QStringList &entries);
    int run(const QString &version, const QString &action, const QString &target = QString(),
            const QString &fault = QString());
    void copyTree(const QString &from, const QString &to);
    // `version` installed into a fresh `target`, with the user's settings in it.
    void installFresh(const QString &version, const QString &target);

    std::unique_ptr<QTemporaryDir> folder;
    ComponentRunner runner;
};

void ComponentVersionsEndToEndTest::init()
{
    folder = std::make_unique<QTemporaryDir>();
}

void ComponentVersionsEndToEndTest::cleanup()
{
    runner.becomeTheTestsUser();
    if (QTest::currentTestFailed()) {
        folder->setAutoRemove(false);
        qWarning("Test data has been left in %s", qPrintable(folder->path()));
    }
}

void ComponentVersionsEndToEndTest::write(const QString &relative, const QByteArray &content) const
{
    QVERIFY(QDir(folder->path()).mkpath(QFileInfo(relative).path()));
    QFile file(path(relative));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

void ComponentVersionsEndToEndTest::makeVersion(const QString &name, const QStringList &entries)
{
    QVERIFY(QDir(folder->path()).mkpath(name));
    for (const QString &entry : entries) {
        if (entry.endsWith('/')) {
            QVERIFY(QDir(path(name)).mkpath(entry));
        } else if (entry.contains("->")) {
            const QStringList parts = entry.split("->");
            QVERIFY(QFile::link(parts[1], path(name + '/' + parts[0])));
        } else {
            const int colon = entry.indexOf(':');
            write(name + '/' + entry.left(colon), entry.mid(colon + 1).toUtf8() + '\n');
        }
    }
    QVERIFY(ComponentRunner::make(path(name), path(name + ".component")));
}

int ComponentVersionsEndToEndTest::run(const QString &version, const QString &action, const QString &target,
                                       const QString &fault)
{
    return runner.run(path(version + ".component"), action, target.isEmpty() ? path("target") : target, fault);
}

void ComponentVersionsEndToEndTest::copyTree(const QString &from, const QString &to)
{
    QDir(to).removeRecursively();
    QCOMPARE(QProcess::execute("cp", {"-a", from, to}), 0);
}

void ComponentVersionsEndToEndTest::installFresh(const QString &version, const QString &target)
{
    QDir(target).removeRecursively();
    QVERIFY(QDir().mkpath(target));
    write(QDir(folder->path()).relativeFilePath(target) + "/settings", "the user's settings\n");
    QCOMPARE(run(version, "unpack", target), 0);
}

// Two versions of korva whose entry changes its kind between them.
void ComponentVersionsEndToEndTest::entriesChangeTheirKind_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    QTest::newRow("a file becomes a folder")
        << QStringList{"korva:1", "plug:a plug-in file"}
        << QStringList{"korva:2", "plug/", "plug/a.so:a plug-in in a folder"};
    QTest::newRow("a folder becomes a file")
        << QStringList{"korva:1", "plug/", "plug/a.so:a", "plug/deeper/", "plug/deeper/b.so:b", "plug/link->a.so"}
        << QStringList{"korva:2", "plug:now a file"};
    QTest::newRow("a link becomes a folder")
        << QStringList{"korva:1", "lib->lib64", "lib64/", "lib64/libk.so:k 1"}
        << QStringList{"korva:2", "lib/", "lib/libk.so:k 2"};
    QTest::newRow("a folder becomes a link")
        << QStringList{"korva:1", "lib/", "lib/libk.so:k 1"}
        << QStringList{"korva:2", "lib->lib64", "lib64/", "lib64/libk.so:k 2"};
}

// An entry that the version before installed is the vendor's to replace with
// an entry of another kind; the rollback brings the old one back.
void ComponentVersionsEndToEndTest::entriesChangeTheirKind()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    makeVersion("a", before);
    makeVersion("b", after);
    installFresh("b", path("only-b"));
    const QMap<QString, QByteArray> updated = withoutPrevious(installationSnapshot(path("only-b"), false));
    installFresh("a", path("target"));
    const QMap<QString, QByteArray> old = withoutPrevious(installationSnapshot(path("target"), true));

    QVERIFY2(run("b", "unpack") == 0, runner.standardError.constData());
    QCOMPARE(withoutPrevious(installationSnapshot(path("target"), false)), updated);
    QVERIFY2(run("b", "rollback") == 0, runner.standardError.constData());
    QCOMPARE(withoutPrevious(installationSnapshot(path("target"), true)), old);
    QVERIFY2(run("b", "unpack") == 0, runner.standardError.constData());
    QCOMPARE(withoutPrevious(installationSnapshot(path("target"), false)), updated);
    QVERIFY(engineLeftovers(path("target")).isEmpty());
}

void ComponentVersionsEndToEndTest::kindChangesTellTheTruthWhateverFails_data()
{
    entriesChangeTheirKind_data();
}

// Every file system call of the update, and of its rollback, failed in turn,
// and the update killed before each: every run tells the truth, and the next
// run after a kill finishes the job.
void ComponentVersionsEndToEndTest::kindChangesTellTheTruthWhateverFails()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    makeVersion("a", before);
    makeVersion("b", after);
    installFresh("b", path("only-b"));
    const QMap<QString, QByteArray> updated = withoutPrevious(installationSnapshot(path("only-b"), false));
    installFresh("a", path("old"));
    const QMap<QString, QByteArray> old = withoutPrevious(installationSnapshot(path("old"), false));
    copyTree(path("old"), path("new"));
    QCOMPARE(run("b", "unpack", path("new")), 0);

    for (const QString &action : {QStringLiteral("unpack"), QStringLiteral("rollback")}) {
        const QString from = action == "unpack" ? path("old") : path("new");
        copyTree(from, path("count"));
        runner.callsFile = path("calls");
        QCOMPARE(run("b", action, path("count")), 0);
        QFile counted(path("calls"));
        QVERIFY(counted.open(QIODevice::ReadOnly));
        const int calls = counted.readAll().trimmed().toInt();
        QVERIFY(calls > 20);
        for (int call = 1; call <= calls + 1; ++call) {
            copyTree(from, path("target"));
            const QMap<QString, QByteArray> copied = installationSnapshot(path("target"), true);
            const int status = run("b", action, QString(), QStringLiteral("fail:any:%1:EIO").arg(call));
            const QString untrue = untruthOf(status, runner.standardError, path("target"), copied,
                                             action == "unpack" ? updated : old);
            QVERIFY2(untrue.isEmpty(), qPrintable(QStringLiteral("%1, call %2 failed: ").arg(action).arg(call) + untrue
                                                  + "; it said: " + QString::fromUtf8(runner.standardError)));
        }
        for (int call = 1; call <= calls; ++call) {
            copyTree(from, path("target"));
            QCOMPARE(run("b", action, QString(), QStringLiteral("kill:any:%1").arg(call)), -2);
            const int status = run("b", action);
            const QByteArray where = QStringLiteral("%1 killed before call %2: ").arg(action).arg(call).toUtf8()
                + runner.standardError;
            // A rollback whose kill left nothing to roll back (the update it
            // undoes was put back already) has nothing before version a.
            QVERIFY2(status == 0 || (action == "rollback" && status == 1), where.constData());
            QVERIFY2(withoutPrevious(installationSnapshot(path("target"), false)) == (action == "unpack" ? updated : old),
                     where.constData());
            QVERIFY2(engineLeftovers(path("target")).isEmpty(), where.constData());
        }
    }
}

void ComponentVersionsEndToEndTest::usersEntriesAreNeverLost_data()
{
    QTest::addColumn<QString>("story");
    QTest::addColumn<bool>("ordinaryUser");
    for (const bool ordinaryUser : {false, true}) {
        const char *const who = ordinaryUser ? ", as an ordinary user" : "";
        QTest::addRow("the user's own file, which a later version ships%s", who) << "own file shipped" << ordinaryUser;
        QTest::addRow("a file the user changed, which the next version replaces%s", who)
            << "changed file replaced" << ordinaryUser;
        QTest::addRow("a file the user changed, which the next version drops%s", who)
            << "changed file dropped" << ordinaryUser;
        QTest::addRow("a file the user made where an update removed one, before a rollback%s", who)
            << "made again before a rollback" << ordinaryUser;
        QTest::addRow("the user's file in a folder that becomes a file%s", who) << "in a folder that goes" << ordinaryUser;
        QTest::addRow("a file the user changed, which becomes a folder%s", who) << "changed file to folder" << ordinaryUser;
        QTest::addRow("a file changed to the very bytes the next version brings%s", who)
            << "changed to the update's bytes" << ordinaryUser;
    }
}

// Whatever the versions do, an entry of the user's (one no update installed,
// or one changed since an update installed it) is never replaced or removed:
// the update or rollback refuses before its first change and names it, or the
// entry stays where it is.
void ComponentVersionsEndToEndTest::usersEntriesAreNeverLost()
{
    QFETCH(QString, story);
    QFETCH(bool, ordinaryUser);
    makeVersion("v1", {"korva:1", "config:the default configuration", "only1:only version 1 has this",
                       "plug:a plug-in", "plugins/", "plugins/a.so:a"});
    makeVersion("v2", {"korva:2", "config:the new default configuration", "notes.txt:the vendor's notes",
                       "plug/", "plug/b.so:b", "plugins:a file now"});
    makeVersion("v3", {"korva:3", "plug:a plug-in again", "plugins/", "plugins/a.so:a"});
    installFresh("v1", path("target"));
    if (ordinaryUser)
        QVERIFY(runner.becomeOrdinaryUser(folder->path()));
    const QString target = path("target");
    QString refusal;     // the engine's last line, when it refuses
    QString kept;        // the user's entry, relative to the target
    QByteArray content;  // and its content afterwards
    if (story == "own file shipped") {
        write("target/notes.txt", "the user's own notes\n");
        kept = "notes.txt";
        content = "the user's own notes\n";
        refusal = "the update would replace " + target + "/notes.txt, which no update installed: move it elsewhere, "
                                                         "then update again; nothing was changed\n";
        QCOMPARE(run("v2", "unpack"), 1);
    } else if (story == "changed file replaced") {
        write("target/config", "the user's configuration\n");
        kept = "config";
        content = "the user's configuration\n";
        refusal = "the update would replace " + target + "/config, which was changed after an update installed it: "
                                                         "move it elsewhere, then update again; nothing was changed\n";
        QCOMPARE(run("v2", "unpack"), 1);
    } else if (story == "changed file dropped") {
        // Version 2 without a configuration file: the user's stays, theirs now.
        QVERIFY(QFile::remove(path("v2/config")));
        QVERIFY(ComponentRunner::make(path("v2"), path("v2.component")));
        write("target/config", "the user's configuration\n");
        kept = "config";
        content = "the user's configuration\n";
        QVERIFY2(run("v2", "unpack") == 0, runner.standardError.constData());
        QCOMPARE(run("v2", "rollback"), 0);
        QCOMPARE(run("v2", "unpack"), 0);
    } else if (story == "made again before a rollback") {
        QVERIFY2(run("v2", "unpack") == 0, runner.standardError.constData());
        QVERIFY(!QFileInfo::exists(path("target/only1")));
        write("target/only1", "the user's own only1\n");
        kept = "only1";
        content = "the user's own only1\n";
        refusal = "the rollback would replace " + target + "/only1, which was made after the last update removed it: "
                                                           "move it elsewhere, then roll back again; nothing was changed\n";
        QCOMPARE(run("v2", "rollback"), 1);
    } else if (story == "in a folder that goes") {
        write("target/plugins/mine.so", "the user's plug-in\n");
        kept = "plugins/mine.so";
        content = "the user's plug-in\n";
        refusal = "the update would remove " + target + "/plugins/mine.so, which no update installed, with the folder "
                                                        "plugins that it replaces with a file: move it elsewhere, then "
                                                        "update again; nothing was changed\n";
        QCOMPARE(run("v2", "unpack"), 1);
    } else if (story == "changed to the update's bytes") {
        // Another program of the vendor's wrote what version 2 brings: replacing
        // it loses nothing.
        write("target/config", "the new default configuration\n");
        kept = "config";
        content = "the new default configuration\n";
        QVERIFY2(run("v2", "unpack") == 0, runner.standardError.constData());
    } else if (story == "changed file to folder") {
        write("target/plug", "the user's own plug\n");
        kept = "plug";
        content = "the user's own plug\n";
        refusal = "the install directory holds a file where the update has a folder: " + target
            + "/plug; nothing was changed\n";
        QCOMPARE(run("v2", "unpack"), 1);
    }
    QVERIFY2(refusal.isEmpty() || runner.standardError == refusal.toUtf8(), runner.standardError.constData());
    QFile file(path("target/" + kept));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
    QVERIFY(engineLeftovers(target).isEmpty());
    // Once the user has moved it away, the update goes on.
    if (!refusal.isEmpty()) {
        QVERIFY(QFile::rename(path("target/" + kept), path("moved-away")));
        QCOMPARE(run("v2", refusal.startsWith("the rollback") ? "rollback" : "unpack"), 0);
    }
}

// The user moved a folder that version 2 drops out of the installation, and
// left a link to where it went: the update removes nothing through the link.
void ComponentVersionsEndToEndTest::linkLeftForADroppedFolderLeadsNowhere()
{
    makeVersion("v1", {"korva:1", "plugins/", "plugins/a.so:a"});
    makeVersion("v2", {"korva:2"});
    installFresh("v1", path("target"));
    QVERIFY(QDir().rename(path("target/plugins"), path("elsewhere")));
    QVERIFY(QFile::link(path("elsewhere"), path("target/plugins")));
    QVERIFY2(run("v2", "unpack") == 0, runner.standardError.constData());
    QCOMPARE(QFileInfo(path("target/plugins")).symLinkTarget(), path("elsewhere"));
    QFile moved(path("elsewhere/a.so"));
    QVERIFY(moved.open(QIODevice::ReadOnly));
    QCOMPARE(moved.readAll(), QByteArray("a\n"));
    QVERIFY2(run("v2", "rollback") == 0, runner.standardError.constData());
    QVERIFY(QFileInfo::exists(path("elsewhere/a.so")));
}

void ComponentVersionsEndToEndTest::entryMadeWhileTheUpdateRunsIsNeverReplaced_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("said");
    // The engine's test hook puts the user's file in place at the sync after
    // the entries to replace were kept (the fourth), before the first move.
    QTest::newRow("where the update brings a new file") << "swap:fsync:4:%1:notes" << 1
                                                        << QByteArray("cannot move notes into ");
    QTest::newRow("in place of the file the update replaces") << "swap:fsync:4:%1:korva" << 3
                                                              << QByteArray("not put back: korva\n");
    // (a folder the install directory lacks moves in whole, in one rename)
    QTest::newRow("where the update brings a new folder") << "swap:fsync:4:%1:docs" << 1
                                                          << QByteArray("cannot create folder docs in ");
}

// An entry that somebody makes while the update runs, between the keeping of
// the entries it replaces and its move, is never replaced: the move fails, and
// the entry stays as it was made.
void ComponentVersionsEndToEndTest::entryMadeWhileTheUpdateRunsIsNeverReplaced()
{
    QFETCH(QString, fault);
    QFETCH(int, status);
    QFETCH(QByteArray, said);
    makeVersion("v1", {"korva:1"});
    makeVersion("v2", {"korva:2", "notes:new in 2", "docs/guide/korva.txt:new in 2"});
    installFresh("v1", path("target"));
    write("outside", "the user's own\n");
    QCOMPARE(run("v2", "unpack", QString(), fault.arg(path("outside"))), status);
    QVERIFY2(runner.standardError.startsWith(said), runner.standardError.constData());
    const QString made = fault.section(':', 4);
    QCOMPARE(QFileInfo(path("target/" + made)).fileName(), made);
    QFile file(path("target/" + made));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("the user's own\n"));
    QCOMPARE(QFileInfo(path("target/" + made)).size(), QFileInfo(path("outside")).size());
    QVERIFY(!QFileInfo::exists(path("target/docs/guide")));
}

QTEST_GUILESS_MAIN(ComponentVersionsEndToEndTest)
#include "tst_componentversions_e2e.moc"
