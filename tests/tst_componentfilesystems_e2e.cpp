// The update component's engine on real small file systems (a tmpfs, a
// loop-mounted ext4): a full disk, too few inodes, a folder of the install
// directory on a file system of its own, a disk that fails for good right
// after the moves. Root mounts them; the component runs as root and, where it
// needs no mount of its own, as an ordinary user too.

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "componentrun.h"

#include <memory>

// Runs built components against small mounted file systems and checks the exit status, the text on
// standard error and a snapshot of the installation taken before the run. A typical test packs v2,
// mounts a disk, installs v1 on it, optionally changes user, takes the snapshot and then runs the
// update. That order matters: mounting needs root, and the snapshot has to describe the state the
// update starts from. The folder, the list of mounts and the runner are shared through members,
// which init() and cleanup() prepare and clear around each data row.
class ComponentFileSystemsEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void fullDiskBeforeAnythingChangesNothing_data();
    void fullDiskBeforeAnythingChangesNothing();
    void tooFewInodesChangeNothing_data();
    void tooFewInodesChangeNothing();
    void folderOnItsOwnFileSystemIsRefused_data();
    void folderOnItsOwnFileSystemIsRefused();
    void diskFailingRightAfterTheMovesIsToldAndPutBackNextTime();

private:
    QString path(const QString &relative) const { return folder->filePath(relative); }
    void write(const QString &relative, const QByteArray &content) const;
    // Mounts a file system of `kind` ("tmpfs", "ext4") at `mountPoint`, sized
    // `mebibytes`; QSKIPs where this machine cannot.
    void mount(const QString &kind, const QString &mountPoint, int mebibytes, const QString &options = QString());
    void make(const QString &payload, const QString &component) { QVERIFY(ComponentRunner::make(payload, component)); }
    void installFirstVersion(const QString &target);
    // Call it after mount() and installFirstVersion(), which work as root. With false nothing is
    // switched, so the rows for root pass through here too.
    void runAsOrdinaryUser(bool ordinaryUser)
    {
        if (ordinaryUser)
            QVERIFY(runner.becomeOrdinaryUser(folder->path()));
    }
    // Returns the component's exit status and keeps a copy of its error output, so standardError
    // describes the latest run only.
    int run(const QString &component, const QString &action, const QString &target, const QString &fault = QString())
    {
        const int status = runner.run(component, action, target, fault);
        standardError = runner.standardError;
        return status;
    }

    // Replaced in init(), which destroys the previous folder and deletes it from disk unless
    // cleanup() turned automatic removal off.
    std::unique_ptr<QTemporaryDir> folder;
    // Mount points in the order they were mounted; cleanup() walks the list backwards.
    QStringList mounted;
    ComponentRunner runner;
    QByteArray standardError;
};

namespace {

// A file that cannot be opened reads as empty, so comparing the result with expected non-empty
// content fails for a missing file as well.
QByteArray contentOf(const QString &file)
{
    QFile opened(file);
    return opened.open(QIODevice::ReadOnly) ? opened.readAll() : QByteArray();
}

} // namespace

void ComponentFileSystemsEndToEndTest::init()
{
    if (::geteuid() != 0)
        QSKIP("only root can mount the small file systems");
    folder = std::make_unique<QTemporaryDir>();
    write("v1/korva", "korva 1\n");
    write("v1/lib/libkorva.so", "libkorva 1\n");
    write("v2/korva", "korva 2\n");
    write("v2/lib/libkorva.so", "libkorva 2\n");
    // These files exist only in v2, so the update has to create forty new inodes;
    // tooFewInodesChangeNothing() depends on that number.
    for (int file = 1; file <= 40; ++file)
        write(QStringLiteral("v2/data/file%1").arg(file), "data\n");
}

void ComponentFileSystemsEndToEndTest::cleanup()
{
    // Comes before the unmounting, which needs root again.
    runner.becomeTheTestsUser();
    // Last mounted goes first, so a mount inside another would be released before its parent.
    // MNT_DETACH takes the mount out of the tree even while something still uses it, and this has
    // to happen before the temporary folder is deleted.
    for (auto point = mounted.crbegin(); point != mounted.crend(); ++point)
        ::umount2(QFile::encodeName(*point).constData(), MNT_DETACH);
    mounted.clear();
    // The folder is still null if init() skipped before creating it. What is kept after a failure
    // includes the payloads and any ext4 image, but the content of a tmpfs is gone once it is
    // unmounted.
    if (folder && QTest::currentTestFailed()) {
        folder->setAutoRemove(false);
        qWarning("Test data has been left in %s", qPrintable(folder->path()));
    }
}

void ComponentFileSystemsEndToEndTest::write(const QString &relative, const QByteArray &content) const
{
    QVERIFY(QDir(folder->path()).mkpath(QFileInfo(relative).path()));
    QFile file(path(relative));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

void ComponentFileSystemsEndToEndTest::mount(const QString &kind, const QString &mountPoint, int mebibytes,
                                             const QString &options)
{
    QVERIFY(QDir().mkpath(mountPoint));
    if (kind == "tmpfs") {
        // Options follow the size after a comma: 16 with "nr_inodes=40" gives
        // "size=16m,nr_inodes=40". The ext4 branch does not use them.
        const QByteArray data = "size=" + QByteArray::number(mebibytes) + "m" + (options.isEmpty() ? "" : "," + options.toUtf8());
        if (::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, data.constData()) != 0)
            QSKIP("no tmpfs can be mounted here");
    } else {
        // The image lies beside the mount point, not under it, where the mount would hide it. For
        // "fs" it is "fs.img", a name the failing disk test uses to mount it again.
        const QString image = mountPoint + ".img";
        QFile file(image);
        // Shifting by 20 turns mebibytes into bytes, so 16 becomes 16777216. The cast widens the
        // number before the shift.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(qint64(mebibytes) << 20));
        file.close();
        // -F makes mkfs.ext4 accept a regular file instead of a block device.
        if (QProcess::execute("mkfs.ext4", {"-q", "-F", image}) != 0
            || QProcess::execute("mount", {"-o", "loop", image, mountPoint}) != 0)
            QSKIP("no loop-mounted ext4 here (mkfs.ext4 and loop devices)");
    }
    mounted << mountPoint;
}

// The component is built in the temporary folder, outside the target, so it takes no space on a
// small disk mounted for the test.
void ComponentFileSystemsEndToEndTest::installFirstVersion(const QString &target)
{
    make(path("v1"), path("component-1"));
    QVERIFY(QDir().mkpath(target));
    QCOMPARE(run(path("component-1"), "unpack", target), 0);
    // No payload contains this file. It puts the user's own data into the snapshots, so an update
    // that touched it would be noticed.
    QFile settings(target + "/settings");
    QVERIFY(settings.open(QIODevice::WriteOnly) && settings.write("the user's\n") > 0);
}

namespace {

// Passing true gives four rows, each kind of file system with both users; false would give the two
// root rows.
void fileSystemRows(bool ordinaryUser)
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("ordinaryUser");
    for (const QString &kind : {QStringLiteral("tmpfs"), QStringLiteral("ext4")}) {
        QTest::newRow(qPrintable(kind + ", as root")) << kind << false;
        if (ordinaryUser)
            QTest::newRow(qPrintable(kind + ", as an ordinary user")) << kind << true;
    }
}

} // namespace

void ComponentFileSystemsEndToEndTest::fullDiskBeforeAnythingChangesNothing_data()
{
    fileSystemRows(true);
}

void ComponentFileSystemsEndToEndTest::fullDiskBeforeAnythingChangesNothing()
{
    QFETCH(QString, kind);
    QFETCH(bool, ordinaryUser);
    // 24 MiB cannot fit on a 16 MiB disk, however little else is on it. The file must be written
    // before make() packs v2.
    write("v2/lib/libbig.so", QByteArray(24 << 20, 'x'));
    make(path("v2"), path("component-2"));
    mount(kind, path("fs"), 16);
    installFirstVersion(path("fs/target"));
    runAsOrdinaryUser(ordinaryUser);
    const QMap<QString, QByteArray> before = installationSnapshot(path("fs/target"), true);

    QCOMPARE(run(path("component-2"), "unpack", path("fs/target")), 1);
    QCOMPARE(installationSnapshot(path("fs/target"), true), before);
    // Only the start and end are compared, because the figures between them depend on the file
    // system.
    QVERIFY2(standardError.startsWith("the disk holding " + QFile::encodeName(path("fs/target")) + " is full: ")
                 && standardError.endsWith(" MiB free; nothing was changed\n"),
             standardError.constData());
}

void ComponentFileSystemsEndToEndTest::tooFewInodesChangeNothing_data()
{
    QTest::addColumn<bool>("ordinaryUser");
    QTest::newRow("as root") << false;
    QTest::newRow("as an ordinary user") << true;
}

void ComponentFileSystemsEndToEndTest::tooFewInodesChangeNothing()
{
    QFETCH(bool, ordinaryUser);
    make(path("v2"), path("component-2"));
    // The target, its lib folder, the two v1 files and the settings already use at least five of
    // the 40 inodes. At most 35 remain for forty new data files, while 16 MiB is ample for their
    // few bytes.
    mount("tmpfs", path("fs"), 16, "nr_inodes=40");
    installFirstVersion(path("fs/target"));
    runAsOrdinaryUser(ordinaryUser);
    const QMap<QString, QByteArray> before = installationSnapshot(path("fs/target"), true);

    QCOMPARE(run(path("component-2"), "unpack", path("fs/target")), 1);
    QCOMPARE(installationSnapshot(path("fs/target"), true), before);
    QVERIFY2(standardError.startsWith("the disk holding " + QFile::encodeName(path("fs/target"))
                                      + " has no room for more files: "),
             standardError.constData());
}

void ComponentFileSystemsEndToEndTest::folderOnItsOwnFileSystemIsRefused_data()
{
    tooFewInodesChangeNothing_data();
}

// lib/ is a file system of its own: a file cannot be renamed into it from the
// staging folder, so the update is refused before anything changes.
void ComponentFileSystemsEndToEndTest::folderOnItsOwnFileSystemIsRefused()
{
    QFETCH(bool, ordinaryUser);
    make(path("v2"), path("component-2"));
    installFirstVersion(path("target"));
    // Mounting over lib/ would hide the installed library, so the folder is moved aside first;
    // mount() then creates an empty lib/ to mount on. The copy afterwards restores the content
    // with its attributes, leaving a complete v1 installation.
    QCOMPARE(QProcess::execute("mv", {path("target/lib"), path("old-lib")}), 0);
    mount("tmpfs", path("target/lib"), 4);
    QCOMPARE(QProcess::execute("cp", {"-a", path("old-lib/."), path("target/lib/")}), 0);
    runAsOrdinaryUser(ordinaryUser);
    const QMap<QString, QByteArray> before = installationSnapshot(path("target"), true);

    QCOMPARE(run(path("component-2"), "unpack", path("target")), 1);
    QCOMPARE(installationSnapshot(path("target"), true), before);
    QCOMPARE(standardError, "the folder " + QFile::encodeName(path("target/lib")) + " is on another file system than the rest of "
                                + QFile::encodeName(path("target"))
                                + ", so the update cannot replace its files in one step each; nothing was changed\n");
}

// The disk fails for good right after the moves (the engine's test hook shuts
// the ext4 file system down before the journal's next line, as a disk that
// goes away): nothing can go back, and the component says so, naming each
// file. Mounted again, the next run puts the old version back from the
// journal before anything else.
void ComponentFileSystemsEndToEndTest::diskFailingRightAfterTheMovesIsToldAndPutBackNextTime()
{
    make(path("v2"), path("component-2"));
    mount("ext4", path("fs"), 16);
    installFirstVersion(path("fs/target"));
    const QMap<QString, QByteArray> before = installationSnapshot(path("fs/target"), true);

    // Status 3 marks an update left half in place, as opposed to the 1 that the refused updates
    // above return.
    QCOMPARE(run(path("component-2"), "unpack", path("fs/target"), "shutdown:write:2:" + path("fs")), 3);
    // Trimming drops the final newline, which would otherwise leave an empty last element and
    // defeat the checks on lines.last().
    const QList<QByteArray> lines = standardError.trimmed().split('\n');
    // These are the two files that v1 and v2 share, so they are the ones with an old version to
    // lose.
    QVERIFY2(lines.contains("not put back: korva") && lines.contains("not put back: lib/libkorva.so"),
             standardError.constData());
    QVERIFY2(lines.last().startsWith("the update is half in place in " + QFile::encodeName(path("fs/target")) + ": ")
                 && lines.last().contains("their old versions are in "),
             standardError.constData());

    // A file system that was shut down stays unusable until it is mounted afresh. The mount point
    // is still listed in mounted, so cleanup() releases the new mount too.
    QCOMPARE(QProcess::execute("umount", {path("fs")}), 0);
    QCOMPARE(QProcess::execute("mount", {"-o", "loop", path("fs.img"), path("fs")}), 0);
    // Shows that the new version did reach the disk; without this, the final snapshot comparison
    // could pass although nothing had been put back.
    QCOMPARE(contentOf(path("fs/target/korva")), QByteArray("korva 2\n"));
    // The run returns 1 even though the recovery succeeds; the message and the snapshot below show
    // what was done.
    QCOMPARE(run(path("component-2"), "rollback", path("fs/target")), 1);
    QVERIFY2(standardError.startsWith("an earlier update of " + QFile::encodeName(path("fs/target"))
                                      + " was cut off; what it had changed was put back"),
             standardError.constData());
    QCOMPARE(installationSnapshot(path("fs/target"), true), before);
}

QTEST_GUILESS_MAIN(ComponentFileSystemsEndToEndTest)
#include "tst_componentfilesystems_e2e.moc"
