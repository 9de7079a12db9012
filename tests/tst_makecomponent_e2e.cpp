// The update components that examples/make-component builds, run as bex runs
// them: all or nothing. A damaged component, or one that fails while staging,
// leaves the installation byte for byte as it was.

#include <QDir>
#include <QDirIterator>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <sys/mount.h>
#include <unistd.h>

class MakeComponentEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void updatesInPlaceAndKeepsOtherFiles_data();
    void updatesInPlaceAndKeepsOtherFiles();
    void damagedComponentChangesNothing_data();
    void damagedComponentChangesNothing();
    void fullFileSystemWhileStagingChangesNothing();

private:
    QString path(const QString &relative) const { return folder->filePath(relative); }
    void write(const QString &relative, const QByteArray &content) const;
    // Makes the component "component" from the payload folder.
    void makeComponent() const;
    // Runs `component` as bex does: inside `install`, with --unpack=<argument>.
    int unpack(const QString &component, const QString &install, const QString &argument,
               const QString &shellSetup = QString());

    std::unique_ptr<QTemporaryDir> folder;
    QString mountPoint; // a small file system of the test's, unmounted at cleanup
    QByteArray standardError;
};

namespace {

// Every file under `root` with its content; folders as "<path>/".
QMap<QString, QByteArray> snapshot(const QString &root)
{
    QMap<QString, QByteArray> files;
    QDirIterator entries(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString entry = entries.next();
        const QString relative = QDir(root).relativeFilePath(entry);
        if (entries.fileInfo().isDir()) {
            files.insert(relative + '/', QByteArray());
            continue;
        }
        QFile file(entry);
        files.insert(relative, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>"));
    }
    return files;
}

} // namespace

void MakeComponentEndToEndTest::init()
{
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir(folder->path()).mkpath("payload/lib") && QDir(folder->path()).mkpath("install/lib"));
    // The new version: 40 files and a folder; the old one has the same names and
    // files of its own (settings, a plug-in) that the update must keep. The new
    // files are large enough, and random enough, that a component cut in half
    // still holds a good many of them.
    QRandomGenerator random(16);
    for (int file = 1; file <= 40; ++file) {
        QByteArray content(4096, Qt::Uninitialized);
        random.fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);
        write(QStringLiteral("payload/file%1").arg(file), content);
        write(QStringLiteral("install/file%1").arg(file), QByteArray("old ") + QByteArray::number(file) + '\n');
    }
    write("payload/lib/libkorva.so", "new library\n");
    write("install/lib/libkorva.so", "old library\n");
    write("install/lib/plugin.so", "a plug-in of the user's\n");
    write("install/settings", "the user's settings\n");
}

void MakeComponentEndToEndTest::cleanup()
{
    if (!mountPoint.isEmpty())
        ::umount(QFile::encodeName(mountPoint).constData());
    mountPoint.clear();
    if (QTest::currentTestFailed()) {
        folder->setAutoRemove(false);
        qWarning("Test data has been left in %s", qPrintable(folder->path()));
    }
}

void MakeComponentEndToEndTest::write(const QString &relative, const QByteArray &content) const
{
    QFile file(path(relative));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

void MakeComponentEndToEndTest::makeComponent() const
{
    const QString maker = qEnvironmentVariable("BEX_SOURCE_DIR") + "/examples/make-component";
    QCOMPARE(QProcess::execute(maker, {path("payload"), path("component")}), 0);
}

int MakeComponentEndToEndTest::unpack(const QString &component, const QString &install, const QString &argument,
                                      const QString &shellSetup)
{
    QProcess process;
    process.setWorkingDirectory(install);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start("/bin/sh", {"-c", shellSetup + " exec \"$0\" \"$1\"", component, "--unpack=" + argument});
    if (!process.waitForFinished(60000))
        return -1;
    standardError = process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

void MakeComponentEndToEndTest::updatesInPlaceAndKeepsOtherFiles_data()
{
    QTest::addColumn<bool>("relative");
    QTest::newRow("absolute target") << false;
    QTest::newRow("relative target") << true;
}

void MakeComponentEndToEndTest::updatesInPlaceAndKeepsOtherFiles()
{
    QFETCH(bool, relative);
    makeComponent();
    QMap<QString, QByteArray> expected = snapshot(path("payload"));
    expected.insert("lib/plugin.so", "a plug-in of the user's\n");
    expected.insert("settings", "the user's settings\n");

    QCOMPARE(unpack(path("component"), path("install"), relative ? "install" : path("install")), 0);
    QCOMPARE(snapshot(path("install")), expected); // no staging folder either
}

void MakeComponentEndToEndTest::damagedComponentChangesNothing_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("cut in half") << "cut in half";
    QTest::newRow("a payload byte flipped") << "a payload byte flipped";
}

void MakeComponentEndToEndTest::damagedComponentChangesNothing()
{
    QFETCH(QString, damage);
    makeComponent();
    QFile component(path("component"));
    QVERIFY(component.open(QIODevice::ReadWrite));
    QByteArray bytes = component.readAll();
    if (damage == "cut in half")
        bytes.truncate(bytes.size() / 2);
    else
        bytes[bytes.size() - 30] = char(bytes.at(bytes.size() - 30) ^ 0x01);
    QVERIFY(component.resize(0) && component.seek(0));
    QCOMPARE(component.write(bytes), bytes.size());
    component.close();
    const QMap<QString, QByteArray> before = snapshot(path("install"));

    QVERIFY(unpack(path("component"), path("install"), path("install")) > 0);
    QCOMPARE(snapshot(path("install")), before);
    QVERIFY2(standardError.startsWith("the update is damaged: "), standardError.constData());
}

// The installation lies on a file system with room for the old version but not
// for the new one beside it: a small tmpfs where the test may mount one, else a
// file size limit that the new library exceeds.
void MakeComponentEndToEndTest::fullFileSystemWhileStagingChangesNothing()
{
    write("payload/lib/libkorva.so", QByteArray(4 * 1024 * 1024, 'x'));
    makeComponent();
    QString install = path("install");
    QString limit;
    QVERIFY(QDir(folder->path()).mkdir("small"));
    if (::geteuid() == 0
        && ::mount("tmpfs", QFile::encodeName(path("small")).constData(), "tmpfs", 0, "size=1m") == 0) {
        mountPoint = path("small");
        QCOMPARE(QProcess::execute("cp", {"-a", path("install"), path("small/install")}), 0);
        install = path("small/install");
    } else {
        limit = "trap '' XFSZ; ulimit -f 1024;"; // blocks of 1 KiB at most; the library has 4 MiB
    }
    const QMap<QString, QByteArray> before = snapshot(install);

    QVERIFY(unpack(path("component"), install, install, limit) > 0);
    QCOMPARE(snapshot(install), before);
    QVERIFY2(standardError.contains("nothing was changed"), standardError.constData());
}

QTEST_GUILESS_MAIN(MakeComponentEndToEndTest)
#include "tst_makecomponent_e2e.moc"
