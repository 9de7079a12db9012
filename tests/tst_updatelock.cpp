// Where the update locks of a user live, with the roots pointed at a test folder.

#include "updatelock.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

// Checks in this process, without starting bex, which folder userLockPlace picks for a user's
// locks and which file name lockFileName gives a target. The placement test builds a run root and
// a tmp root in a temporary folder and lets prepare() bring each candidate folder into the state
// its data row names. It then compares the chosen folder and its safe flag with that row. The
// naming test makes a real directory and a link to it, because different spellings must lead to
// one name.
class UpdateLockTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void lockPlaceDependsOnTheUserAlone_data();
    void lockPlaceDependsOnTheUserAlone();
    void spellingsOfOneDirectoryShareALock();
};

namespace {

const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// Makes `path` as `kind` says: missing, a private folder, a folder open to
// others, a symbolic link to a private folder, or (as root) another user's.
bool prepare(const QString &path, const QString &kind)
{
    if (kind == "missing")
        return true;
    if (kind == "a symbolic link") {
        const QString elsewhere = path + "-elsewhere";
        return QDir().mkdir(elsewhere) && QFile::setPermissions(elsewhere, ownerOnly)
            && QFile::link(elsewhere, path);
    }
    if (!QDir().mkdir(path))
        return false;
    // 0x7777 sets read, write and execute for owner, user, group and others.
    if (kind == "open to others")
        return QFile::setPermissions(path, QFile::Permissions(0x7777));
    // The mode is set explicitly because what mkdir grants depends on the umask.
    if (!QFile::setPermissions(path, ownerOnly))
        return false;
    // A private folder is finished here. Only the remaining kind reaches chown, which needs root,
    // so its rows are added for root alone.
    return kind != "another user's" || ::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0;
}

} // namespace

void UpdateLockTest::lockPlaceDependsOnTheUserAlone_data()
{
    QTest::addColumn<QString>("runtimeFolder");
    QTest::addColumn<QString>("temporaryFolder");
    QTest::addColumn<QString>("chosen");
    // A bad runtime folder only moves the choice to tmp. The place is unsafe when the tmp folder
    // is needed and already exists in a bad state.
    QTest::addColumn<bool>("safe");

    QTest::newRow("runtime folder of the user") << "private" << "missing" << "run" << true;
    QTest::newRow("no runtime folder") << "missing" << "missing" << "tmp" << true;
    QTest::newRow("runtime folder open to others") << "open to others" << "missing" << "tmp" << true;
    QTest::newRow("runtime folder a symbolic link") << "a symbolic link" << "missing" << "tmp" << true;
    QTest::newRow("private folder made before") << "missing" << "private" << "tmp" << true;
    QTest::newRow("private folder open to others") << "missing" << "open to others" << "tmp" << false;
    QTest::newRow("private folder a symbolic link") << "missing" << "a symbolic link" << "tmp" << false;
    if (::geteuid() == 0) {
        QTest::newRow("runtime folder of another user") << "another user's" << "missing" << "tmp" << true;
        QTest::newRow("private folder of another user") << "missing" << "another user's" << "tmp" << false;
    }
}

void UpdateLockTest::lockPlaceDependsOnTheUserAlone()
{
    QFETCH(QString, runtimeFolder);
    QFETCH(QString, temporaryFolder);
    QTemporaryDir roots;
    QVERIFY(QDir(roots.path()).mkdir("run") && QDir(roots.path()).mkdir("tmp"));
    const QString user = QString::number(::geteuid());
    // For user id 1000 the two candidates are run/1000 and tmp/bex-1000.
    const QString runtimeDirectory = roots.filePath("run/" + user);
    const QString privateDirectory = roots.filePath("tmp/bex-" + user);
    QVERIFY(prepare(runtimeDirectory, runtimeFolder));
    QVERIFY(prepare(privateDirectory, temporaryFolder));
    // Adding or removing an entry would change this time. It is compared only in the unsafe rows,
    // where the folder already exists.
    const QDateTime privateBefore = QFileInfo(privateDirectory).lastModified();
    // Whatever the environment says.
    qputenv("XDG_RUNTIME_DIR", roots.path().toLocal8Bit());
    // Both variables name the parent of run and tmp, so a place derived from either would match
    // neither expected path.
    qputenv("TMPDIR", roots.path().toLocal8Bit());

    const LockPlace place = userLockPlace(roots.filePath("run"), roots.filePath("tmp"));

    QFETCH(QString, chosen);
    QCOMPARE(place.directory, chosen == "run" ? runtimeDirectory : privateDirectory);
    QTEST(place.safe, "safe");
    if (place.safe) {
        const QFileInfo folder(place.directory);
        QVERIFY(folder.isDir() && !folder.isSymLink());
        // Qt reports the current user's own access in the User bits as well. They are masked out
        // so that the owner, group and other bits alone must equal ownerOnly.
        QCOMPARE(folder.permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser), ownerOnly);
    } else {
        // An unsafe folder is left as it was.
        QCOMPARE(QFileInfo(privateDirectory).lastModified(), privateBefore);
    }
    if (chosen == "run")
        QVERIFY(!QFileInfo::exists(privateDirectory));
}

void UpdateLockTest::spellingsOfOneDirectoryShareALock()
{
    QTemporaryDir folder;
    QVERIFY(QDir(folder.path()).mkdir("target"));
    QVERIFY(QFile::link(folder.filePath("target"), folder.filePath("link")));
    const QString name = lockFileName(folder.filePath("target"));
    QVERIFY(name.startsWith("bex-") && name.endsWith(".lock"));
    QCOMPARE(lockFileName(folder.filePath("target/./")), name);
    QCOMPARE(lockFileName(folder.filePath("link")), name);
    // This directory was never created, yet it must still get a name of its own.
    QVERIFY(lockFileName(folder.filePath("other")) != name);
}

QTEST_GUILESS_MAIN(UpdateLockTest)
#include "tst_updatelock.moc"
