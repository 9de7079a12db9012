// The update components that examples/make-component builds, run as bex runs
// them: all or nothing. A damaged component, one that fails while staging or
// half way through its moves, or a stop, leaves the installation byte for byte
// as it was; --rollback puts back what the last unpack replaced, all or nothing.

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>

class MakeComponentEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void updatesInPlaceAndKeepsOtherFiles_data();
    void updatesInPlaceAndKeepsOtherFiles();
    void onlyTheFolderNamedIsUpdated_data();
    void onlyTheFolderNamedIsUpdated();
    void damagedComponentChangesNothing_data();
    void damagedComponentChangesNothing();
    void undecompressablePayloadChangesNothing_data();
    void undecompressablePayloadChangesNothing();
    void fullFileSystemWhileStagingChangesNothing();
    void filesBelongToWhoeverRunsTheUpdate();
    void conflictsChangeNothing_data();
    void conflictsChangeNothing();
    void readOnlyFolderOfTheUpdateInstalls_data();
    void readOnlyFolderOfTheUpdateInstalls();
    void stopDuringTheMovesChangesNothing_data();
    void stopDuringTheMovesChangesNothing();
    void failedMoveIsUndone_data();
    void failedMoveIsUndone();
    void failedUndoSaysWhatIsLeft();
    void rollbackPutsThePreviousVersionBack_data();
    void rollbackPutsThePreviousVersionBack();
    void rollbackRefusesWhatNoLongerFits_data();
    void rollbackRefusesWhatNoLongerFits();
    void failedRollbackIsUndone();
    void fileCapabilitiesAreKept_data();
    void fileCapabilitiesAreKept();
    void longestPathsInstallAndRollBack_data();
    void longestPathsInstallAndRollBack();
    void usageNamesBothOptions();
    void unusualNamesAreTakenExactly_data();
    void unusualNamesAreTakenExactly();
    void folderModesAreKept();

private:
    QString path(const QString &relative) const { return folder->filePath(relative); }
    void write(const QString &relative, const QByteArray &content) const;
    // Makes the component "component" from the payload folder.
    void makeComponent() const;
    // Runs `component` as bex does: inside `install`, with --unpack=<argument>.
    int unpack(const QString &component, const QString &install, const QString &argument,
               const QString &shellSetup = QString());
    // Runs `component` as bex would run it to undo the last update.
    int rollback(const QString &component, const QString &install);
    int runComponent(const QString &component, const QString &install, const QString &argument,
                     const QString &shellSetup = QString());

    // Makes unpack() run the component as the user nobody when the test runs as
    // root, with the test's folder handed over to that user; as any other user,
    // the component runs as that user anyway.
    void unpackAsOrdinaryUser();
    // Makes the component from the test build of the engine, and runs it with
    // BEX_ENGINE_FAULT=`rule` (see component/syscalls.h): "fail:rename:10:EIO"
    // fails the tenth rename. The calls it made land in "calls".
    void injectFault(const QString &rule);

    std::unique_ptr<QTemporaryDir> folder;
    QStringList unpackPrefix; // before /bin/sh: setpriv and its options
    QString faultRule;        // BEX_ENGINE_FAULT for the component, when set
    QString mountPoint; // a small file system of the test's, unmounted at cleanup
    QByteArray standardError;
};

namespace {

// Calls `visit` with the path relative to `root` of every entry below it.
void forEachEntry(const QString &root, const std::function<void(const QString &, const QFileInfo &)> &visit)
{
    QDirIterator entries(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString entry = entries.next();
        visit(QDir(root).relativeFilePath(entry), entries.fileInfo());
    }
}

const QString keptFolder = QStringLiteral(".update-previous");

// Every file under `root` with its content; folders as "<path>/", links as
// "-> <target>". What the component keeps for a rollback is left out.
QMap<QString, QByteArray> snapshot(const QString &root)
{
    QMap<QString, QByteArray> files;
    forEachEntry(root, [&](const QString &relative, const QFileInfo &entry) {
        if (relative == keptFolder || relative.startsWith(keptFolder + '/'))
            return;
        if (entry.isSymLink()) {
            files.insert(relative, "-> " + QFile::encodeName(entry.symLinkTarget()));
            return;
        }
        if (entry.isDir()) {
            files.insert(relative + '/', QByteArray());
            return;
        }
        QFile file(entry.filePath());
        files.insert(relative, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>"));
    });
    return files;
}

// The snapshot with every entry's permissions, and the inode of every file:
// an installation put back byte for byte, with its own files.
QMap<QString, QByteArray> exactSnapshot(const QString &root)
{
    QMap<QString, QByteArray> files = snapshot(root);
    for (auto entry = files.begin(); entry != files.end(); ++entry) {
        QString name = entry.key();
        if (name.endsWith('/'))
            name.chop(1);
        struct stat status;
        if (::lstat(QFile::encodeName(root + '/' + name).constData(), &status) == 0)
            entry.value() += QByteArray(" mode ") + QByteArray::number(status.st_mode, 8) + " inode "
                + QByteArray::number(qulonglong(status.st_ino));
    }
    return files;
}

// The entries of `root` whose names match `pattern` (staging, keeping folders).
QStringList entriesNamed(const QString &root, const QString &pattern)
{
    return QDir(root).entryList({pattern}, QDir::AllEntries | QDir::Hidden | QDir::System);
}

// A path of `length` bytes below a folder: folders of 250 bytes' names, then a
// file's name. Longer than PATH_MAX with the folder's own path before it, so it
// is written and read one component at a time.
QByteArray deepPath(int length)
{
    QByteArray path;
    while (length - path.size() > 255)
        path += QByteArray(250, 'd') + '/';
    return path + QByteArray(length - path.size(), 'f');
}

// Writes (with `content`) or reads the file `path` beneath the folder `root`.
bool deepFile(const QString &root, const QByteArray &path, QByteArray *content, bool writing)
{
    int folder = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY);
    const QList<QByteArray> components = path.split('/');
    for (int i = 0; folder >= 0 && i + 1 < components.size(); ++i) {
        if (writing)
            ::mkdirat(folder, components[i].constData(), 0755);
        const int next = ::openat(folder, components[i].constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        ::close(folder);
        folder = next;
    }
    if (folder < 0)
        return false;
    const int file = ::openat(folder, components.last().constData(),
                              writing ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY, 0644);
    ::close(folder);
    if (file < 0)
        return false;
    bool done = true;
    if (writing) {
        done = ::write(file, content->constData(), size_t(content->size())) == content->size();
    } else {
        char buffer[256];
        const ssize_t got = ::read(file, buffer, sizeof buffer);
        done = got >= 0;
        *content = QByteArray(buffer, got > 0 ? int(got) : 0);
    }
    ::close(file);
    return done;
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

void MakeComponentEndToEndTest::unpackAsOrdinaryUser()
{
    if (::geteuid() != 0)
        return;
    QCOMPARE(QProcess::execute("chown", {"-R", "65534:65534", folder->path()}), 0);
    unpackPrefix = QStringList{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

void MakeComponentEndToEndTest::injectFault(const QString &rule)
{
    faultRule = rule;
    makeComponent();
}

void MakeComponentEndToEndTest::cleanup()
{
    unpackPrefix.clear();
    faultRule.clear();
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
    QProcess make;
    if (!faultRule.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("BEX_COMPONENT_ENGINE", qEnvironmentVariable("BEX_COMPONENT_ENGINE_FAULTS"));
        make.setProcessEnvironment(environment);
    }
    make.start(qEnvironmentVariable("BEX_MAKE_COMPONENT"), {path("payload"), path("component")});
    QVERIFY(make.waitForFinished(60000));
    QCOMPARE(make.exitStatus(), QProcess::NormalExit);
    QCOMPARE(make.exitCode(), 0);
}

int MakeComponentEndToEndTest::unpack(const QString &component, const QString &install, const QString &argument,
                                      const QString &shellSetup)
{
    return runComponent(component, install, "--unpack=" + argument, shellSetup);
}

int MakeComponentEndToEndTest::rollback(const QString &component, const QString &install)
{
    return runComponent(component, install, "--rollback=" + install);
}

int MakeComponentEndToEndTest::runComponent(const QString &component, const QString &install,
                                            const QString &argument, const QString &shellSetup)
{
    QProcess process;
    process.setWorkingDirectory(install);
    process.setStandardInputFile(QProcess::nullDevice());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!faultRule.isEmpty()) {
        environment.insert("BEX_ENGINE_FAULT", faultRule);
        environment.insert("BEX_ENGINE_COUNT", path("calls"));
    }
    process.setProcessEnvironment(environment);
    const QStringList shell{"/bin/sh", "-c", shellSetup + " exec \"$0\" \"$1\"", component, argument};
    const QStringList command = unpackPrefix + shell;
    process.start(command.first(), command.mid(1));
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

    // bex passes a relative install directory as it was given, relative to
    // its own working folder, and runs the component inside the directory.
    const QString argument = relative ? QDir::current().relativeFilePath(path("install")) : path("install");
    QCOMPARE(unpack(path("component"), path("install"), argument), 0);
    QCOMPARE(snapshot(path("install")), expected); // no staging folder either
}

void MakeComponentEndToEndTest::onlyTheFolderNamedIsUpdated_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QByteArray>("said");
    QTest::newRow("a relative path, not where bex would send it")
        << "install" << 2 << QByteArray("the install directory install is not an absolute path: give its absolute path\n");
    QTest::newRow("an empty path") << "" << 2 << QByteArray("the install directory is empty: give its absolute path\n");
    QTest::newRow("a path whose parents are missing")
        << "nowhere/deeper/install" << 1 << QByteArray("No such file or directory; nothing was changed\n");
    QTest::newRow("a path whose last folder is missing") << "fresh" << 0 << QByteArray();
}

// A person or a script that runs a component by hand: it installs into the
// folder named and nowhere else, and creates no more than its last folder.
void MakeComponentEndToEndTest::onlyTheFolderNamedIsUpdated()
{
    QFETCH(QString, argument);
    QFETCH(int, expected);
    QFETCH(QByteArray, said);
    makeComponent();
    const bool absolute = argument.contains('/') || argument == "fresh";
    const QString target = absolute ? path(argument) : argument;
    const QMap<QString, QByteArray> before = snapshot(folder->path());

    QCOMPARE(unpack(path("component"), path("install"), target), expected);
    if (expected == 0) {
        QCOMPARE(snapshot(target), snapshot(path("payload")));
        return;
    }
    QCOMPARE(snapshot(folder->path()), before);
    QVERIFY2(standardError.contains(said), standardError.constData());
    if (expected == 2)
        QVERIFY2(standardError.endsWith(" --unpack=<directory> | --rollback=<directory>\n"), standardError.constData());
}

void MakeComponentEndToEndTest::damagedComponentChangesNothing_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("the payload cut in half") << "cut in half";
    QTest::newRow("a payload byte flipped") << "a payload byte flipped";
    QTest::newRow("the trailer cut short") << "trailer cut";
    QTest::newRow("cut inside the engine") << "engine cut";
}

void MakeComponentEndToEndTest::damagedComponentChangesNothing()
{
    QFETCH(QString, damage);
    makeComponent();
    QFile component(path("component"));
    QVERIFY(component.open(QIODevice::ReadWrite));
    QByteArray bytes = component.readAll();
    // The engine that make-component put first, before the payload.
    const QString engine = QFileInfo(qEnvironmentVariable("BEX_MAKE_COMPONENT")).dir().filePath("bex-component-engine");
    const qint64 engineSize = QFileInfo(engine).size();
    QVERIFY(engineSize > 0);
    if (damage == "cut in half")
        bytes.truncate(int(engineSize + (bytes.size() - engineSize) / 2));
    else if (damage == "trailer cut")
        bytes.chop(100);
    else if (damage == "engine cut")
        bytes.truncate(int(engineSize / 2));
    else
        bytes[bytes.size() - 300] = char(bytes.at(bytes.size() - 300) ^ 0x01); // before the trailer
    QVERIFY(component.resize(0) && component.seek(0));
    QCOMPARE(component.write(bytes), bytes.size());
    component.close();
    const QMap<QString, QByteArray> before = snapshot(path("install"));

    const int status = unpack(path("component"), path("install"), path("install"));
    QVERIFY(status != 0);
    QCOMPARE(snapshot(path("install")), before);
    // A program cut short cannot run at all (the loader or the shell says so);
    // one whose payload is damaged says it is.
    if (damage != "engine cut") {
        QCOMPARE(status, 1);
        QVERIFY2(standardError.startsWith("the update is damaged: "), standardError.constData());
    }
}

void MakeComponentEndToEndTest::undecompressablePayloadChangesNothing_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QByteArray>("said");
    QTest::newRow("the frame cut short") << "cut" << QByteArray("(zstd: the payload ends inside a frame)");
    QTest::newRow("bytes that are not zstd") << "garbage" << QByteArray("(zstd: Unknown frame descriptor)");
}

// A payload whose BLAKE2b matches its trailer (as a vendor's broken build or a
// crafted component could make it) but that zstd cannot decompress changes
// nothing either, and says why.
void MakeComponentEndToEndTest::undecompressablePayloadChangesNothing()
{
    QFETCH(QString, damage);
    QFETCH(QByteArray, said);
    makeComponent();
    QFile component(path("component"));
    QVERIFY(component.open(QIODevice::ReadWrite));
    const QByteArray bytes = component.readAll();
    QByteArray trailer = bytes.mid(bytes.lastIndexOf("BEX-COMPONENT 3 "));
    const QRegularExpression fields("payload-offset:(\\d{20}) payload-size:(\\d{20}) .* blake2b:([0-9a-f]{64}) ");
    const QRegularExpressionMatch match = fields.match(QString::fromLatin1(trailer));
    QVERIFY2(match.hasMatch(), trailer.constData());
    const qint64 offset = match.captured(1).toLongLong(), size = match.captured(2).toLongLong();
    QByteArray payload = bytes.mid(int(offset), int(size));
    if (damage == "cut")
        payload.chop(payload.size() / 3);
    else
        payload.fill('x');
    QProcess hash;
    hash.start("b2sum", {"-l", "256"});
    QVERIFY(hash.waitForStarted());
    hash.write(payload);
    hash.closeWriteChannel();
    QVERIFY(hash.waitForFinished());
    const QByteArray blake2b = hash.readAllStandardOutput().left(64);
    trailer.replace(match.capturedStart(2), 20, QByteArray::number(payload.size()).rightJustified(20, '0'));
    trailer.replace(match.capturedStart(3), 64, blake2b);
    QVERIFY(component.resize(0) && component.seek(0));
    QVERIFY(component.write(bytes.left(int(offset)) + payload + trailer) > 0);
    component.close();
    const QMap<QString, QByteArray> before = snapshot(path("install"));

    QCOMPARE(unpack(path("component"), path("install"), path("install")), 1);
    QCOMPARE(snapshot(path("install")), before);
    QVERIFY2(standardError.startsWith("the update is damaged: its payload cannot be decompressed "),
             standardError.constData());
    QVERIFY2(standardError.contains(said), standardError.constData());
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

namespace {

// The user ID of every entry under `root`.
QMap<QString, QString> owners(const QString &root)
{
    QMap<QString, QString> result;
    forEachEntry(root, [&](const QString &relative, const QFileInfo &entry) {
        result.insert(relative, QString::number(entry.ownerId()));
    });
    return result;
}

} // namespace

void MakeComponentEndToEndTest::filesBelongToWhoeverRunsTheUpdate()
{
    if (::geteuid() != 0)
        QSKIP("only root can build a payload owned by another user here");
    // Packed from a build tree of uid 1000's, run by root.
    QCOMPARE(QProcess::execute("chown", {"-R", "1000:1000", path("payload")}), 0);
    QVERIFY(QFile::setPermissions(path("payload/file1"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                             | QFile::ReadGroup | QFile::ExeGroup));
    makeComponent();
    QCOMPARE(unpack(path("component"), path("install"), path("install")), 0);
    const QMap<QString, QString> installed = owners(path("install"));
    for (auto entry = installed.cbegin(); entry != installed.cend(); ++entry)
        QVERIFY2(entry.value() == "0", qPrintable(entry.key() + " belongs to uid " + entry.value()));
    QCOMPARE(QFileInfo(path("install/file1")).permissions() & 0x7777,
             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser
                 | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup);
}

void MakeComponentEndToEndTest::conflictsChangeNothing_data()
{
    QTest::addColumn<QString>("conflict");
    QTest::addColumn<QString>("named"); // the path the message names, relative to the install
    QTest::newRow("a folder of the target is a link to elsewhere") << "link" << "lib";
    QTest::newRow("a folder where the update has a file") << "folder" << "file7";
    QTest::newRow("a file where the update has a folder") << "file" << "share";
    QTest::newRow("another user's folder this user cannot write into") << "unwritable" << "lib";
}

void MakeComponentEndToEndTest::conflictsChangeNothing()
{
    QFETCH(QString, conflict);
    QFETCH(QString, named);
    QVERIFY(QDir(path("payload")).mkpath("share"));
    write("payload/share/icon", "new icon\n");
    QVERIFY(QDir(folder->path()).mkpath("elsewhere"));
    write("elsewhere/libkorva.so", "somebody else's library\n");
    if (conflict == "link") {
        QVERIFY(QDir(path("install/lib")).removeRecursively());
        QVERIFY(QFile::link(path("elsewhere"), path("install/lib")));
    } else if (conflict == "folder") {
        QVERIFY(QFile::remove(path("install/file7")));
        QVERIFY(QDir(path("install")).mkpath("file7/inside"));
    } else if (conflict == "file") {
        write("install/share", "a file of the user's\n");
    }
    makeComponent();
    if (conflict == "unwritable") {
        // A read-only folder of the user's own is opened (see the engine's
        // fault tests); another user's is left alone.
        if (::geteuid() != 0)
            QSKIP("giving a folder to another user needs root");
        unpackAsOrdinaryUser();
        QCOMPARE(QProcess::execute("chown", {"0:0", path("install/lib")}), 0);
    }
    const QMap<QString, QByteArray> before = snapshot(path("install"));
    const QMap<QString, QByteArray> elsewhere = snapshot(path("elsewhere"));

    QCOMPARE(unpack(path("component"), path("install"), path("install")), 1);
    QCOMPARE(snapshot(path("install")), before);
    QCOMPARE(snapshot(path("elsewhere")), elsewhere);
    QVERIFY2(standardError.contains(path("install/" + named).toUtf8()) && standardError.endsWith("nothing was changed\n"),
             standardError.constData());
}

void MakeComponentEndToEndTest::readOnlyFolderOfTheUpdateInstalls_data()
{
    QTest::addColumn<bool>("payloadFolderToo");
    QTest::newRow("a folder of the update") << false;
    QTest::newRow("and the payload folder itself") << true;
}

// An ordinary user installs an update that holds a read-only folder.
void MakeComponentEndToEndTest::readOnlyFolderOfTheUpdateInstalls()
{
    QFETCH(bool, payloadFolderToo);
    QVERIFY(QDir(path("payload")).mkpath("docs"));
    write("payload/docs/manual", "the manual\n");
    QCOMPARE(QProcess::execute("chmod", {"555", path("payload/docs")}), 0);
    if (payloadFolderToo)
        QCOMPARE(QProcess::execute("chmod", {"555", path("payload")}), 0);
    makeComponent();
    QCOMPARE(QProcess::execute("chmod", {"755", path("payload/docs"), path("payload")}), 0); // for the expectation
    QMap<QString, QByteArray> expected = snapshot(path("payload"));
    expected.insert("lib/plugin.so", "a plug-in of the user's\n");
    expected.insert("settings", "the user's settings\n");
    unpackAsOrdinaryUser();

    QCOMPARE(unpack(path("component"), path("install"), path("install")), 0);
    QCOMPARE(snapshot(path("install")), expected); // no staging folder either
    QCOMPARE(QFileInfo(path("install/docs")).permissions() & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther),
             QFile::Permissions());
    QVERIFY(QFileInfo(path("install/docs")).isExecutable());
}

void MakeComponentEndToEndTest::stopDuringTheMovesChangesNothing_data()
{
    QTest::addColumn<QString>("signal");
    QTest::addColumn<bool>("wholeGroup"); // else to the component alone
    QTest::newRow("SIGTERM to the process group") << "TERM" << true;
    QTest::newRow("SIGINT to the process group") << "INT" << true;
    QTest::newRow("SIGHUP to the process group") << "HUP" << true;
    QTest::newRow("SIGTERM to the component alone") << "TERM" << false;
}

// The signal comes at the eighth move: the moves made are undone.
void MakeComponentEndToEndTest::stopDuringTheMovesChangesNothing()
{
    QFETCH(QString, signal);
    QFETCH(bool, wholeGroup);
    injectFault("signal:rename:8:" + signal + (wholeGroup ? ":group" : ":self"));
    const QMap<QString, QByteArray> before = exactSnapshot(path("install"));
    unpackPrefix = QStringList{"setsid", "--wait"};

    QCOMPARE(unpack(path("component"), path("install"), path("install")), 1);
    QVERIFY2(QFile(path("calls")).size() > 0, "the engine's test hook did not run");
    QCOMPARE(exactSnapshot(path("install")), before);
    QCOMPARE(standardError, QByteArray("stopped by a signal; nothing was changed\n"));
    QCOMPARE(entriesNamed(path("install"), ".update-*"), QStringList());
}

void MakeComponentEndToEndTest::failedMoveIsUndone_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("named"); // the entry the message names
    QTest::newRow("the tenth move fails") << "tenth" << "";
    QTest::newRow("an immutable file, as root") << "immutable" << "file20";
    QTest::newRow("a folder turned read-only, as an ordinary user") << "read-only" << "lib/libkorva.so";
}

// Files already moved go back, new folders go, the file that failed stays.
void MakeComponentEndToEndTest::failedMoveIsUndone()
{
    QFETCH(QString, failure);
    QFETCH(QString, named);
    QVERIFY(QDir(path("payload")).mkpath("share/icons"));
    write("payload/share/icons/korva.png", "new icon\n");
    if (failure == "tenth") {
        injectFault("fail:rename:10:EIO");
    } else if (failure == "immutable") {
        makeComponent();
        if (::geteuid() != 0)
            QSKIP("only root can make a file immutable");
        if (QProcess::execute("chattr", {"+i", path("install/file20")}) != 0)
            QSKIP("this file system has no immutable files");
    } else {
        // lib turns read-only right as the moves begin: its file cannot go in.
        injectFault("chmod:rename:1:555:lib");
        unpackAsOrdinaryUser();
    }
    const QMap<QString, QByteArray> before = exactSnapshot(path("install"));

    const int status = unpack(path("component"), path("install"), path("install"));
    if (failure == "immutable")
        QProcess::execute("chattr", {"-i", path("install/file20")});
    QProcess::execute("chmod", {"755", path("install/lib")});
    QCOMPARE(status, 1);
    QCOMPARE(exactSnapshot(path("install")), before);
    QVERIFY2(standardError.contains(" into " + QFile::encodeName(path("install")) + ": ")
                 && standardError.endsWith("; nothing was changed\n"),
             standardError.constData());
    if (!named.isEmpty())
        QVERIFY2(standardError.contains("cannot move " + named.toUtf8() + " into"), standardError.constData());
    QCOMPARE(entriesNamed(path("install"), ".update-*"), QStringList());
}

// A move fails, and so does putting back what was moved before it (a file
// system gone read-only, say): the message names each file left new, and the
// old versions that could not go back are kept where the message says.
void MakeComponentEndToEndTest::failedUndoSaysWhatIsLeft()
{
    // The tenth move fails, and so do both tries of each rename that would put
    // back one of the nine files moved before it.
    injectFault("fail:rename:10-28:EIO");

    QCOMPARE(unpack(path("component"), path("install"), path("install")), 3);
    const QList<QByteArray> lines = standardError.trimmed().split('\n');
    const QByteArray summary = lines.last();
    QVERIFY2(summary.startsWith("the update is half in place in " + QFile::encodeName(path("install"))
                                + ": cannot move file"),
             standardError.constData());
    QVERIFY2(summary.contains(", and 9 files could not be put back; their old versions are in "
                              + QFile::encodeName(path("install/.update-unrestored."))),
             standardError.constData());
    const QStringList leftover = entriesNamed(path("install"), ".update-unrestored.*");
    QCOMPARE(leftover.size(), 1);
    int notPutBack = 0;
    for (const QByteArray &line : lines) {
        if (!line.startsWith("not put back: "))
            continue;
        ++notPutBack;
        const QString name = QString::fromUtf8(line.mid(14));
        QCOMPARE(snapshot(path("install")).value(name), snapshot(path("payload")).value(name));
        QVERIFY2(snapshot(path("install/") + leftover.first()).value(name).startsWith("old "), line.constData());
    }
    QCOMPARE(notPutBack, 9);
    QCOMPARE(entriesNamed(path("install"), ".update-staging.*"), QStringList());
}

void MakeComponentEndToEndTest::rollbackPutsThePreviousVersionBack_data()
{
    QTest::addColumn<bool>("ordinaryUser");
    QTest::addColumn<int>("updates"); // in a row before the rollback
    QTest::newRow("one update") << false << 1;
    QTest::newRow("one update, as an ordinary user") << true << 1;
    QTest::newRow("two updates: the second one is undone") << false << 2;
}

// The update replaces files, adds a folder, a file and a link, and changes a
// folder's mode: the rollback brings back the very files that were there.
void MakeComponentEndToEndTest::rollbackPutsThePreviousVersionBack()
{
    QFETCH(bool, ordinaryUser);
    QFETCH(int, updates);
    QVERIFY(QDir(path("payload")).mkpath("share/icons"));
    write("payload/share/icons/korva.png", "new icon\n");
    QVERIFY(QFile::link("file1", path("payload/link")));
    QVERIFY(QFile::setPermissions(path("payload/lib"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(QFile::setPermissions(path("install/file2"), QFile::ReadOwner));
    makeComponent();
    if (ordinaryUser)
        unpackAsOrdinaryUser();
    if (updates == 2) {
        QCOMPARE(unpack(path("component"), path("install"), path("install")), 0);
        write("payload/file3", "newer 3\n");
        makeComponent();
    }
    const QMap<QString, QByteArray> before = exactSnapshot(path("install"));

    QCOMPARE(unpack(path("component"), path("install"), path("install")), 0);
    QCOMPARE(snapshot(path("install")).value("file3"), snapshot(path("payload")).value("file3"));
    QCOMPARE(rollback(path("component"), path("install")), 0);
    QCOMPARE(exactSnapshot(path("install")), before);
    // Nothing kept any more but the list of what is installed, for the next update.
    QCOMPARE(entriesNamed(path("install"), ".update-staging.*") + entriesNamed(path("install"), ".update-unrestored.*"),
             QStringList());

    // Once: nothing is kept for a second one.
    QCOMPARE(rollback(path("component"), path("install")), 1);
    QCOMPARE(exactSnapshot(path("install")), before);
    QCOMPARE(standardError,
             "no previous version is kept in " + QFile::encodeName(path("install")) + "; nothing was changed\n");
}

void MakeComponentEndToEndTest::rollbackRefusesWhatNoLongerFits_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("an installed file written since") << "written";
    QTest::newRow("an installed file replaced since") << "replaced";
    QTest::newRow("an installed file removed since") << "removed";
}

void MakeComponentEndToEndTest::rollbackRefusesWhatNoLongerFits()
{
    QFETCH(QString, change);
    makeComponent();
    QCOMPARE(unpack(path("component"), path("install"), path("install")), 0);
    if (change == "written") {
        QFile file(path("install/file5"));
        QVERIFY(file.open(QIODevice::Append));
        QCOMPARE(file.write("x"), 1);
    } else if (change == "replaced") {
        QVERIFY(QFile::remove(path("install/file5")));
        write("install/file5", snapshot(path("payload")).value("file5"));
    } else {
        QVERIFY(QFile::remove(path("install/file5")));
    }
    const QMap<QString, QByteArray> before = exactSnapshot(path("install"));

    QCOMPARE(rollback(path("component"), path("install")), 1);
    QCOMPARE(exactSnapshot(path("install")), before);
    QCOMPARE(standardError, "the installation was changed after the last update (file5 is not the file it "
                            "installed), so the previous version no longer fits it; nothing was changed\n");
    QCOMPARE(entriesNamed(path("install"), ".update-*"), QStringList{keptFolder});
}

// The rollback's own moves are all or nothing too, and what is kept stays for
// another try.
void MakeComponentEndToEndTest::failedRollbackIsUndone()
{
    makeComponent();
    const QMap<QString, QByteArray> old = exactSnapshot(path("install"));
    QCOMPARE(unpack(path("component"), path("install"), path("install")), 0);
    const QMap<QString, QByteArray> updated = exactSnapshot(path("install"));
    injectFault("fail:rename:10:EIO");

    QCOMPARE(rollback(path("component"), path("install")), 1);
    QCOMPARE(exactSnapshot(path("install")), updated);
    QVERIFY2(standardError.endsWith("; nothing was changed\n") && standardError.contains("cannot put back file"),
             standardError.constData());
    QCOMPARE(entriesNamed(path("install"), ".update-*"), QStringList{keptFolder});

    faultRule.clear();
    QCOMPARE(rollback(path("component"), path("install")), 0);
    QCOMPARE(exactSnapshot(path("install")), old);
}

void MakeComponentEndToEndTest::fileCapabilitiesAreKept_data()
{
    QTest::addColumn<bool>("ordinaryUser");
    QTest::newRow("as root") << false;
    QTest::newRow("as an ordinary user") << true;
}

// A payload's file with capabilities (setcap) keeps them when root installs
// it; an ordinary user, who cannot set them, is told that they were dropped.
// A payload without any leaves tar's options as they were.
void MakeComponentEndToEndTest::fileCapabilitiesAreKept()
{
    QFETCH(bool, ordinaryUser);
    makeComponent();
    QFile plain(path("component"));
    QVERIFY(plain.open(QIODevice::ReadOnly) && plain.seek(plain.size() - 56));
    QVERIFY(plain.read(56).startsWith("capabilities:0 version:"));
    if (::geteuid() != 0)
        QSKIP("setcap needs root");
    write("payload/tool", "a tool that opens raw sockets\n");
    QCOMPARE(QProcess::execute("setcap", {"cap_net_raw+ep", path("payload/tool")}), 0);
    char expected[64];
    const ssize_t size = ::getxattr(QFile::encodeName(path("payload/tool")).constData(), "security.capability",
                                    expected, sizeof expected);
    QVERIFY(size > 0);
    makeComponent();
    QFile withCapabilities(path("component"));
    QVERIFY(withCapabilities.open(QIODevice::ReadOnly) && withCapabilities.seek(withCapabilities.size() - 56));
    QVERIFY(withCapabilities.read(56).startsWith("capabilities:1 version:"));
    if (ordinaryUser)
        unpackAsOrdinaryUser();

    QVERIFY2(unpack(path("component"), path("install"), path("install")) == 0, standardError.constData());
    char installed[64];
    const ssize_t got = ::getxattr(QFile::encodeName(path("install/tool")).constData(), "security.capability",
                                   installed, sizeof installed);
    if (!ordinaryUser) {
        QCOMPARE(QByteArray(installed, int(got)), QByteArray(expected, int(size)));
        QCOMPARE(standardError, QByteArray());
        return;
    }
    QCOMPARE(got, ssize_t(-1));
    QVERIFY2(standardError.startsWith("the update's file capabilities were dropped (only root can set them): tar: ")
                 && standardError.contains("tool"),
             standardError.constData());
}

void MakeComponentEndToEndTest::longestPathsInstallAndRollBack_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("fits");
    // The engine's limit is 4096 bytes, .update-previous/files/ included.
    QTest::newRow("the longest path that can be kept") << 4073 << true;
    QTest::newRow("a byte longer") << 4074 << false;
    QTest::newRow("longer still") << 4088 << false;
}

// A path that installs can also be kept and rolled back; a longer one is
// refused before any change, not after an update that could not be undone.
void MakeComponentEndToEndTest::longestPathsInstallAndRollBack()
{
    QFETCH(int, length);
    QFETCH(bool, fits);
    const QByteArray deep = deepPath(length);
    QCOMPARE(deep.size(), length);
    QByteArray content = "version 1\n";
    QVERIFY(deepFile(path("payload"), deep, &content, true));
    makeComponent();
    const QMap<QString, QByteArray> before = snapshot(path("install"));
    if (!fits) {
        QCOMPARE(unpack(path("component"), path("install"), path("install")), 1);
        QVERIFY2(standardError.contains("the update holds a path too long to keep for a rollback ("
                                        + QByteArray::number(length) + " bytes): ddd"),
                 standardError.constData());
        QCOMPARE(snapshot(path("install")), before);
        return;
    }
    QCOMPARE(unpack(path("component"), path("install"), path("install")), 0);
    content = "version 2\n";
    QVERIFY(deepFile(path("payload"), deep, &content, true));
    makeComponent();
    QCOMPARE(unpack(path("component"), path("install"), path("install")), 0);
    QVERIFY(deepFile(path("install"), deep, &content, false));
    QCOMPARE(content, QByteArray("version 2\n"));
    QCOMPARE(rollback(path("component"), path("install")), 0);
    QVERIFY(deepFile(path("install"), deep, &content, false));
    QCOMPARE(content, QByteArray("version 1\n"));
}

void MakeComponentEndToEndTest::usageNamesBothOptions()
{
    makeComponent();
    QCOMPARE(runComponent(path("component"), path("install"), "--unpack"), 2);
    QCOMPARE(standardError, "usage: " + QFile::encodeName(path("component"))
                                + " --unpack=<directory> | --rollback=<directory>\n");
    QCOMPARE(snapshot(path("install")).value("file1"), QByteArray("old 1\n"));
}

void MakeComponentEndToEndTest::unusualNamesAreTakenExactly_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("a component whose name starts with a dash") << "dash";
    QTest::newRow("a target whose name ends with a line feed") << "line feed";
    QTest::newRow("files named with backslashes and line feeds") << "backslashes";
}

void MakeComponentEndToEndTest::unusualNamesAreTakenExactly()
{
    QFETCH(QString, what);
    const QString maker = qEnvironmentVariable("BEX_MAKE_COMPONENT");
    if (what == "dash") {
        QProcess make;
        make.setWorkingDirectory(folder->path());
        make.start(maker, {"payload", "-component"});
        QVERIFY(make.waitForFinished(60000));
        QCOMPARE(make.exitCode(), 0);
        QVERIFY(QFileInfo(path("-component")).isExecutable());
        QCOMPARE(unpack(path("-component"), path("install"), path("install")), 0);
        QCOMPARE(snapshot(path("install")).value("file1"), snapshot(path("payload")).value("file1"));
        return;
    }
    if (what == "line feed") {
        makeComponent();
        const QMap<QString, QByteArray> sibling = snapshot(path("install"));
        QVERIFY(QDir(folder->path()).mkpath("install\n"));
        QCOMPARE(unpack(path("component"), path("install\n"), path("install\n")), 0);
        QCOMPARE(snapshot(path("install\n")), snapshot(path("payload")));
        QCOMPARE(snapshot(path("install")), sibling);
        return;
    }
    // Names that dash's echo would cut short ("\c") or turn into other bytes,
    // and names that hold a line feed: a failed move undone, then an update
    // and its rollback.
    QVERIFY(QDir(path("payload")).removeRecursively() && QDir(folder->path()).mkpath("payload"));
    for (int file = 1; file <= 12; ++file) {
        const QString name = file % 2 ? QStringLiteral("new\\cfile\\n%1").arg(file) : QStringLiteral("new\nfile %1").arg(file);
        write("payload/" + name, "new\n");
        if (file % 3)
            write("install/" + name, "old\n");
    }
    injectFault("fail:rename:10:EIO");
    const QMap<QString, QByteArray> before = exactSnapshot(path("install"));
    QCOMPARE(unpack(path("component"), path("install"), path("install")), 1);
    QCOMPARE(exactSnapshot(path("install")), before);
    QVERIFY2(standardError.contains("cannot move new"), standardError.constData());

    faultRule.clear();
    QCOMPARE(unpack(path("component"), path("install"), path("install")), 0);
    const QMap<QString, QByteArray> payload = snapshot(path("payload"));
    for (auto entry = payload.cbegin(); entry != payload.cend(); ++entry)
        QCOMPARE(snapshot(path("install")).value(entry.key()), entry.value());
    QCOMPARE(rollback(path("component"), path("install")), 0);
    QCOMPARE(exactSnapshot(path("install")), before);
}

// A folder of the update keeps its mode, also where the target has none yet.
void MakeComponentEndToEndTest::folderModesAreKept()
{
    QVERIFY(QDir(folder->path()).mkpath("payload/private") && QDir(folder->path()).mkpath("payload/shared"));
    write("payload/private/key", "secret\n");
    QVERIFY(QFile::setPermissions(path("payload/private"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(QFile::setPermissions(path("payload/shared"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                              | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                                              | QFile::ExeOther));
    makeComponent();
    unpackAsOrdinaryUser();
    QCOMPARE(unpack(path("component"), path("install"), path("install")), 0);
    for (const QString &name : {QStringLiteral("private"), QStringLiteral("shared")}) {
        QCOMPARE(QFileInfo(path("install/") + name).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                 QFileInfo(path("payload/") + name).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser));
    }
}

QTEST_GUILESS_MAIN(MakeComponentEndToEndTest)
#include "tst_makecomponent_e2e.moc"
