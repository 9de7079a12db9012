// The update component's engine through a power cut at every call of an update
// and of a rollback that may change the disk, on ext4, XFS and btrfs. The
// engine is held before such call N while the file system's loop image is
// copied: the copy holds what the file
// system had written by then, as a disk holds it when the power goes. Mounted
// again, the next runs must find one version whole, repair, and go on: the
// rollback brings the old version back, the update the new one, with the user's
// own file untouched throughout. Root mounts the images.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "componentrun.h"

#include <sys/mount.h>
#include <unistd.h>

#include <memory>

class ComponentPowerCutsEndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void powerCutsOnExt4_data() { actions(); }
    void powerCutsOnExt4() { powerCutAtEveryCall("ext4"); }
    void powerCutsOnXfs_data() { actions(); }
    void powerCutsOnXfs() { powerCutAtEveryCall("xfs"); }
    void powerCutsOnBtrfs_data() { actions(); }
    void powerCutsOnBtrfs() { powerCutAtEveryCall("btrfs"); }

private:
    QString path(const QString &relative) const { return folder->filePath(relative); }
    static int actions();
    void write(const QString &relative, const QByteArray &content) const;
    // The file system `kind` made in `image` with korva 1 installed (and, for
    // a rollback, korva 2 over it): the state before every cut.
    bool makeBaseImage(const QString &kind, const QString &image, const QString &action);
    bool mountImage(const QString &image);
    bool unmount();
    void powerCutAtEveryCall(const QString &kind);
    // What is wrong after a cut before call `call` of `action`: empty, or why.
    // 0 when the run ended before that call.
    QString cutBefore(long call, const QString &action, bool *ended);
    QMap<QString, QByteArray> installed() const { return withoutPrevious(installationSnapshot(path("mnt/target"), false)); }

    std::unique_ptr<QTemporaryDir> folder;
    ComponentRunner runner;
    QMap<QString, QByteArray> first, second; // korva 1 and 2 installed, with the user's file
    bool mounted = false;
};

int ComponentPowerCutsEndToEndTest::actions()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("update") << "unpack";
    QTest::newRow("rollback") << "rollback";
    return 0;
}

void ComponentPowerCutsEndToEndTest::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("only root can mount the loop images");
}

void ComponentPowerCutsEndToEndTest::init()
{
    folder = std::make_unique<QTemporaryDir>();
    QByteArray library(300 * 1024, 0);
    for (int version = 1; version <= 2; ++version) {
        const QString name = QStringLiteral("v%1/").arg(version);
        for (char &byte : library)
            byte = char(QRandomGenerator::global()->generate());
        write(name + "korva", "korva " + QByteArray::number(version) + "\n");
        write(name + "lib/libkorva.so", library);
        for (int file = 1; file <= 5; ++file)
            write(name + QStringLiteral("data/file%1").arg(file), "data " + QByteArray::number(version * 10 + file));
    }
    write("v1/only1", "dropped by korva 2\n");
    write("v1/plug", "a file in korva 1\n");
    write("v2/plug/inside", "a folder in korva 2\n");
    write("v2/newdir/new", "new in korva 2\n");
    QVERIFY(ComponentRunner::make(path("v1"), path("component-1")));
    QVERIFY(ComponentRunner::make(path("v2"), path("component-2")));
}

void ComponentPowerCutsEndToEndTest::cleanup()
{
    unmount();
    if (QTest::currentTestFailed()) {
        folder->setAutoRemove(false);
        qWarning("Test data has been left in %s", qPrintable(folder->path()));
    }
}

void ComponentPowerCutsEndToEndTest::write(const QString &relative, const QByteArray &content) const
{
    QVERIFY(QDir(folder->path()).mkpath(QFileInfo(relative).path()));
    QFile file(path(relative));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

bool ComponentPowerCutsEndToEndTest::mountImage(const QString &image)
{
    mounted = QDir().mkpath(path("mnt")) && QProcess::execute("mount", {"-o", "loop", image, path("mnt")}) == 0;
    return mounted;
}

// A killed engine's tar may hold the file system for a moment.
bool ComponentPowerCutsEndToEndTest::unmount()
{
    for (int tries = 0; mounted && tries < 100; ++tries) {
        if (::umount(QFile::encodeName(path("mnt")).constData()) == 0)
            mounted = false;
        else
            QThread::msleep(50);
    }
    return !mounted;
}

bool ComponentPowerCutsEndToEndTest::makeBaseImage(const QString &kind, const QString &image, const QString &action)
{
    QFile file(image);
    // (XFS wants 300 MiB at least; the image is sparse)
    if (!file.open(QIODevice::WriteOnly) || !file.resize(300 << 20))
        return false;
    file.close();
    QProcess mkfs;
    mkfs.setStandardOutputFile(QProcess::nullDevice());
    mkfs.setStandardErrorFile(QProcess::nullDevice());
    mkfs.start("mkfs." + kind, {"-q", image});
    if (!mkfs.waitForFinished() || mkfs.exitCode() != 0 || !mountImage(image)
        || !QDir().mkpath(path("mnt/target")))
        return false;
    if (runner.run(path("component-1"), "unpack", path("mnt/target")) != 0)
        return false;
    QFile settings(path("mnt/target/settings.conf"));
    if (!settings.open(QIODevice::WriteOnly) || settings.write("the user's own\n") != 15)
        return false;
    settings.close();
    first = installed();
    if (runner.run(path("component-2"), "unpack", path("mnt/target")) != 0)
        return false;
    second = installed();
    if (action == "unpack" && runner.run(path("component-2"), "rollback", path("mnt/target")) != 0)
        return false;
    return installed() == (action == "unpack" ? first : second) && unmount();
}

QString ComponentPowerCutsEndToEndTest::cutBefore(long call, const QString &action, bool *ended)
{
    *ended = false;
    QFile::remove(path("cut.img"));
    if (QProcess::execute("cp", {"--sparse=always", path("base.img"), path("work.img")}) != 0
        || !mountImage(path("work.img")))
        return "cannot set the image up";
    const QString held = path("held");
    QFile::remove(held);
    QProcess engine;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("BEX_ENGINE_FAULT", QStringLiteral("hold:change:%1:%2").arg(call).arg(held));
    engine.setProcessEnvironment(environment);
    engine.setWorkingDirectory(path("mnt/target"));
    engine.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    engine.start(path("component-2"), {"--" + action + "=" + path("mnt/target")});
    QElapsedTimer clock;
    clock.start();
    while (!QFile::exists(held) && !engine.waitForFinished(10) && clock.elapsed() < 60000) {
    }
    if (!QFile::exists(held)) {
        *ended = engine.state() == QProcess::NotRunning;
        unmount();
        return *ended && engine.exitCode() == 0 ? QString() : "the run neither ended nor got to the call";
    }
    // The power goes: the disk keeps what the file system had written.
    const bool copied = QProcess::execute("cp", {"--sparse=always", path("work.img"), path("cut.img")}) == 0;
    engine.kill();
    engine.waitForFinished();
    if (!unmount() || !copied || !mountImage(path("cut.img")))
        return "cannot mount the image as the cut left it";
    QString wrong;
    const int repair = runner.run(path("component-2"), "rollback", path("mnt/target"));
    if ((repair != 0 && repair != 1) || installed() != first)
        wrong = QStringLiteral("the next rollback exits %1 and leaves %2: %3")
                    .arg(repair)
                    .arg(installed() == second ? "korva 2" : "neither version")
                    .arg(QString::fromLocal8Bit(runner.standardError.trimmed()));
    else if (!engineLeftovers(path("mnt/target")).isEmpty())
        wrong = "the next rollback leaves " + engineLeftovers(path("mnt/target")).join(' ');
    else if (runner.run(path("component-2"), "unpack", path("mnt/target")) != 0 || installed() != second)
        wrong = "the update after it fails: " + QString::fromLocal8Bit(runner.standardError.trimmed());
    else if (runner.run(path("component-2"), "rollback", path("mnt/target")) != 0 || installed() != first)
        wrong = "the rollback after that fails: " + QString::fromLocal8Bit(runner.standardError.trimmed());
    unmount();
    return wrong;
}

void ComponentPowerCutsEndToEndTest::powerCutAtEveryCall(const QString &kind)
{
    QFETCH(QString, action);
    if (QStandardPaths::findExecutable("mkfs." + kind, {"/usr/sbin", "/sbin", "/usr/bin"}).isEmpty())
        QSKIP(qPrintable("no mkfs." + kind + " here"));
    if (!makeBaseImage(kind, path("base.img"), action)) {
        unmount();
        QSKIP(qPrintable("no loop-mounted " + kind + " here (loop devices and the kernel's " + kind + ")"));
    }
    QStringList wrong;
    long call = 1;
    for (bool ended = false; !ended; ++call) {
        const QString why = cutBefore(call, action, &ended);
        if (!why.isEmpty())
            wrong << QStringLiteral("cut before call %1: %2").arg(call).arg(why);
        if (wrong.size() > 5)
            break;
    }
    qInfo("%s of korva on %s: a power cut before each of its %ld calls that may change the disk", qPrintable(action),
          qPrintable(kind), call - 2);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    QVERIFY2(call > 40, "the run made fewer changes than an update makes");
}

QTEST_GUILESS_MAIN(ComponentPowerCutsEndToEndTest)
#include "tst_componentpowercuts_e2e.moc"
