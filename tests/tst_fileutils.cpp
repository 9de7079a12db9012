/*
 * Checks makePath and copyToDirectory against the real file system, inside a temporary directory.
 * Qt Test calls init before each test function and each data row, so no case sees files of
 * another. The helpers path, write and read take names relative to that directory and depend on
 * init having run. The failure cases look at the return value and also at what is left on disk: an
 * existing target keeps its content and no partial file stays beside it.
 */
#include "fileutils.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/resource.h>

class FileUtilsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void makePathCreatesExactlyTheNamedDirectories_data();
    void makePathCreatesExactlyTheNamedDirectories();
    void makePathWithEverythingPresentCreatesNothing();
    void makePathStopsAtAFile();
    void makePathFollowsSymbolicLinks();
    void copyPlacesTheFileWithOwnerOnlyPermissions_data();
    void copyPlacesTheFileWithOwnerOnlyPermissions();
    void copyIntoTheSourceDirectoryDoesNothing();
    void copyComparesDirectoriesWithCase();
    void copyFailsForAMissingSource();
    void failedCopyKeepsTheExistingTarget();
    void failedReadKeepsTheExistingTarget();

private:
    QString path(const QString &relative) const { return directory->filePath(relative); }
    void write(const QString &relative, const QByteArray &content) const;
    QByteArray read(const QString &relative) const;

    // Assigning a new directory in init destroys the previous one, which removes its tree from
    // disk.
    std::unique_ptr<QTemporaryDir> directory;
};

void FileUtilsTest::init()
{
    directory = std::make_unique<QTemporaryDir>();
    QVERIFY(directory->isValid());
}

void FileUtilsTest::write(const QString &relative, const QByteArray &content) const
{
    QFile file(path(relative));
    // A failed check here returns from this helper only; the calling test is marked as failed but
    // carries on.
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

QByteArray FileUtilsTest::read(const QString &relative) const
{
    QFile file(path(relative));
    // The marker keeps a file that cannot be opened apart from an empty one, which the "empty"
    // copy row relies on.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void FileUtilsTest::makePathCreatesExactlyTheNamedDirectories_data()
{
    QTest::addColumn<QString>("relative");
    QTest::newRow("several levels") << "a/b/c/d";
    // Splits into " lead", "trail ", " c " and "d "; trimming any of them would create a directory
    // of another name.
    QTest::newRow("blanks kept everywhere") << " lead/trail / c /d ";
    QTest::newRow("colon is an ordinary character") << "srv/a:b/ c /d ";
    QTest::newRow("non-ASCII") << "jos\u00e9/\u65e5\u672c";
    // The empty part after the last slash is skipped by the check, which expects x and y.
    QTest::newRow("trailing slash") << "x/y/";
}

void FileUtilsTest::makePathCreatesExactlyTheNamedDirectories()
{
    QFETCH(QString, relative);
    QVERIFY(makePath(QDir(path(relative))));
    QVERIFY(QFileInfo(path(relative)).isDir());
    // Every component exists under exactly its own name.
    QString walked = directory->path();
    for (const QString &component : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        // Listing the parent compares the stored name itself, and the message puts it in brackets
        // so that blanks at its ends can be seen.
        QVERIFY2(QDir(walked).entryList(QDir::Dirs | QDir::NoDotAndDotDot).contains(component),
                 qPrintable(walked + " lacks [" + component + "]"));
        walked += QLatin1Char('/') + component;
    }
}

void FileUtilsTest::makePathWithEverythingPresentCreatesNothing()
{
    // A directory that already exists counts as success.
    QVERIFY(makePath(QDir(directory->path())));
    QVERIFY(QDir(directory->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

void FileUtilsTest::makePathStopsAtAFile()
{
    write("file", "not a directory");
    // The file is tried first as a parent and then as the last part of the path; both must fail
    // and leave its content alone.
    QVERIFY(!makePath(QDir(path("file/below"))));
    QVERIFY(!makePath(QDir(path("file"))));
    QCOMPARE(read("file"), QByteArray("not a directory"));
}

void FileUtilsTest::makePathFollowsSymbolicLinks()
{
    QVERIFY(QDir().mkpath(path("real")));
    QVERIFY(QFile::link(path("real"), path("link")));
    QVERIFY(makePath(QDir(path("link"))));
    // The new directory is created through the link and so has to appear under real.
    QVERIFY(makePath(QDir(path("link/inside"))));
    QVERIFY(QFileInfo(path("real/inside")).isDir());
}

void FileUtilsTest::copyPlacesTheFileWithOwnerOnlyPermissions_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("one buffer") << QByteArray(10000, 'b') << false;
    QTest::newRow("several buffers, odd size") << QByteArray(123457, 'c') << false;
    QTest::newRow("overwrites an existing target") << QByteArray("new") << true;
}

void FileUtilsTest::copyPlacesTheFileWithOwnerOnlyPermissions()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, targetExists);
    QVERIFY(QDir().mkpath(path("source")) && QDir().mkpath(path("target")));
    write("source/payload", content);
    // The source is readable by everyone and writable by no one, so the owner-only mode expected
    // below cannot have been carried over from it.
    QFile::setPermissions(path("source/payload"), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    // The old content is 27 bytes and the new one 3, so a target that was not cut to length would
    // show leftovers.
    if (targetExists)
        write("target/payload", "an older and longer content");

    QFile source(path("source/payload"));
    QVERIFY(copyToDirectory(source, QDir(path("target"))));
    QVERIFY(!source.isOpen());
    QCOMPARE(read("target/payload"), content);
    // permissions() also reports the rights of the current user in the User flags. They are masked
    // out, leaving read, write and execute for the owner and nothing for group or others.
    QCOMPARE(QFileInfo(path("target/payload")).permissions()
                 & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Hidden files are listed too, so a temporary file left in the target directory would be
    // noticed.
    QCOMPARE(QDir(path("target")).entryList(QDir::Files | QDir::Hidden), QStringList{"payload"});
}

void FileUtilsTest::copyIntoTheSourceDirectoryDoesNothing()
{
    write("payload", "content");
    QFile source(path("payload"));
    // "/./" spells the same directory differently, so comparing the raw path texts would not
    // recognise it. Opening the file for writing over itself would lose its content.
    QVERIFY(copyToDirectory(source, QDir(directory->path() + "/./")));
    QVERIFY(!source.isOpen());
    QCOMPARE(read("payload"), QByteArray("content"));
}

void FileUtilsTest::copyComparesDirectoriesWithCase()
{
    // Needs a file system that tells App from app. A comparison without case would take them for
    // one directory, skip the copy and leave "lower" in place.
    QVERIFY(QDir().mkpath(path("App")) && QDir().mkpath(path("app")));
    write("App/payload", "upper");
    write("app/payload", "lower");
    QFile source(path("App/payload"));
    QVERIFY(copyToDirectory(source, QDir(path("app"))));
    QCOMPARE(read("app/payload"), QByteArray("upper"));
}

void FileUtilsTest::copyFailsForAMissingSource()
{
    QFile source(path("missing"));
    QVERIFY(QDir().mkpath(path("target")));
    QVERIFY(!copyToDirectory(source, QDir(path("target"))));
    // A failed copy must not leave an empty file under the target name.
    QVERIFY(!QFile::exists(path("target/missing")));
}

void FileUtilsTest::failedCopyKeepsTheExistingTarget()
{
    // A file-size limit makes the writes fail part way, for any user.
    QVERIFY(QDir().mkpath(path("target")));
    // 100000 bytes against the limit of 30000 set below: the first part can be written, the rest
    // cannot.
    write("payload", QByteArray(100000, 'n'));
    write("target/payload", "old");
    // By default SIGXFSZ ends the process; when it is ignored, the write beyond the limit returns
    // an error that the copy can handle.
    const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit previousLimit{};
    ::getrlimit(RLIMIT_FSIZE, &previousLimit);
    rlimit limit = previousLimit;
    // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
    // restored without privileges.
    limit.rlim_cur = 30000;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);

    QFile source(path("payload"));
    // The result is kept and checked later because a failing QVERIFY returns at once, which would
    // leave the limit and the ignored signal in force for the following tests.
    const bool copied = copyToDirectory(source, QDir(path("target")));

    ::setrlimit(RLIMIT_FSIZE, &previousLimit);
    ::signal(SIGXFSZ, previousHandler);
    QVERIFY(!copied);
    QVERIFY(!source.isOpen());
    QCOMPARE(read("target/payload"), QByteArray("old"));
    QCOMPARE(QDir(path("target")).entryList(QDir::Files | QDir::Hidden), QStringList{"payload"});
}

void FileUtilsTest::failedReadKeepsTheExistingTarget()
{
    // A directory opens for reading but every read of it fails.
    QVERIFY(QDir().mkpath(path("unreadable")) && QDir().mkpath(path("target")));
    // The target file has the name of the source directory, since a copy keeps the source's name.
    write("target/unreadable", "old");
    QFile source(path("unreadable"));
    QVERIFY(!copyToDirectory(source, QDir(path("target"))));
    QVERIFY(!source.isOpen());
    QCOMPARE(read("target/unreadable"), QByteArray("old"));
    QCOMPARE(QDir(path("target")).entryList(QDir::Files | QDir::Hidden), QStringList{"unreadable"});
}

QTEST_GUILESS_MAIN(FileUtilsTest)
#include "tst_fileutils.moc"
