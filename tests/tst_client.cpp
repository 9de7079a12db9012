// The client library's side of a hand-over: what check() finds before the
// application exits, and how the last update's status file is read.

#include <bex/client.h>

#include "updatelock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Exercises the client library against a throwaway installation: init() lays out app/bex,
// update.run and app/logs in a temporary folder, and a test then spoils one thing and asks
// bex::HandOver, or writes a status file by hand and reads it through bex::LastUpdate. A running
// bex is played by the test itself, which takes the update lock of path("app") and lets go of it
// when the pretended update ends. Where rights matter and the test runs as root, the question is
// asked from a forked child that has become nobody. cleanup() undoes the mounts before the folder
// under them is deleted.
class ClientTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    // Qt Test calls a slot ending in _data first, to fill the table for the slot of the same name.
    // That slot then runs once per row, with init() and cleanup() around each run, so a row starts
    // from a fresh folder.
    void checkFindsTheFirstProblem_data();
    void checkFindsTheFirstProblem();
    void checkTellsAnUpdateInProgress();
    void checkLetsReadOnlyFilesBeReplaced();
    void startRefusesWhatCheckRefuses();
    void startHandsOverDetached();
    void lastUpdateIsReadAsItStands_data();
    void lastUpdateIsReadAsItStands();
    void eachOutcomeIsNewOnce();
    void unreadLastUpdateIsNoOutcome();
    void onlyThisUsersRegularFileIsRead_data();
    void onlyThisUsersRegularFileIsRead();
    void inProgressWhileTheUpdateLockIsHeld();
    void waitUntilFinalSeesTheOutcome();
    void waitUntilFinalOutlastsAMissingStatusFile();
    void eachOutcomeIsToldByOneInstance();
    void seenFileIsNeverWrittenThroughALink();
    void seenFileLockedByAnotherNeverHoldsTheApplication();
    void cutOffUpdateIsToldOnce();
    void statusFileOfRootIsRead();
    void recordedResultsAreReadable();
    void failureIsToldInStableCodes_data();
    void failureIsToldInStableCodes();
    void startPassesNoOtherDescriptor();
    void startNeverWritesIntoAFifo();
    void checkTellsACaptureFileThatCannotBeReplaced_data();
    void checkTellsACaptureFileThatCannotBeReplaced();

private:
    QString path(const QString &relative) const { return folder->filePath(relative); }
    void write(const QString &relative, const QByteArray &content, QFile::Permissions permissions) const;
    // A folder where this user cannot write, even as root: a read-only mount.
    QString unwritableFolder(const QString &relative = QStringLiteral("unwritable"));
    // A file system mounted noexec, where root may mount one; empty otherwise.
    QString noExecFolder();

    // Held by pointer so that init() can put a new folder in place of the previous test's, which
    // is deleted by that assignment. Nothing may still be mounted below it then.
    std::unique_ptr<QTemporaryDir> folder;
    // Mount points made by unwritableFolder() and noExecFolder(), entered once the mount has
    // succeeded, so that cleanup() unmounts just what a test mounted.
    QStringList mounts;
};

namespace {

// No bits for group or others: a test that lets nobody run these files must first hand them over
// with chown or widen the mode with chmod.
const QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
// Readable by others as well, so that a child running as nobody can read a status file that root
// wrote.
const QFile::Permissions readOnly = QFile::ReadOwner | QFile::ReadOther;

// Runs `work` in a child process as the user nobody (the test runs as root):
// 0 when it returned true, -1 when the child did not get to the end.
int exitStatusAsNobody(const std::function<bool()> &work)
{
    // The work runs in a forked copy because giving up root cannot be undone in the test process.
    // Memory changed by the child is lost with it, so results come back through the exit status or
    // through a file.
    const pid_t child = ::fork();
    if (child == 0) {
        // The order matters: once setuid() has given up root, the process may no longer change its
        // groups. Exit status 2 tells a failed change of user from work that returned false, which
        // ends in 1. _exit() keeps the child from running the exit handlers and flushing the
        // output buffers it copied from the test.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    // A child ended by a signal has no exit status, so it counts as not having got to the end, as
    // do a failed fork and a failed wait.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Writes what check() finds into `file`, for a test to read back from a child.
bool writeCheck(const bex::HandOver &update, const QString &file)
{
    QFile out(file);
    // When check() finds no problem, it writes 0 bytes, which is success here: hence >= 0 and not
    // > 0. An empty file then means "no problem", and a missing one means that the child never
    // wrote its answer.
    return out.open(QIODevice::WriteOnly) && out.write(update.check().toUtf8()) >= 0;
}

} // namespace

void ClientTest::init()
{
    folder = std::make_unique<QTemporaryDir>();
    // Makes app and app/logs in one go. The logs folder has to be there before a test writes a
    // status file into it, as write() creates no folders.
    QVERIFY(QDir(folder->path()).mkpath("app/logs"));
    // A bare interpreter line is enough where a test merely checks the helper or never gets to
    // start it. Tests that look at what the helper does write their own script over this one.
    write("app/bex", "#!/bin/sh\n", executable);
    write("update.run", "#!/bin/sh\n", executable);
}

void ClientTest::cleanup()
{
    // Qt Test calls cleanup() after a failed or skipped test too, so a mount does not outlive its
    // test. While something is mounted there, the temporary folder cannot be removed.
    for (const QString &mount : mounts)
        ::umount(QFile::encodeName(mount).constData());
    mounts.clear();
}

void ClientTest::write(const QString &relative, const QByteArray &content, QFile::Permissions permissions) const
{
    QFile file(path(relative));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    // The mode is set after the content is written and the file closed, so that a file that is to
    // be read-only can still be filled. A QVERIFY that fails in here records the failure and
    // returns to the calling test.
    QVERIFY(file.setPermissions(permissions));
}

QString ClientTest::unwritableFolder(const QString &relative)
{
    const QString unwritable = path(relative);
    QDir().mkpath(unwritable);
    // For an ordinary user, taking away the write bit is enough. Root passes over mode bits, so
    // root needs a file system that refuses writing as a whole.
    if (::geteuid() != 0) {
        QFile::setPermissions(unwritable, QFile::ReadOwner | QFile::ExeOwner);
        return unwritable;
    }
    // An empty answer means that no mount was possible, as in a container without the right to
    // mount, and makes the caller skip its row instead of failing it.
    if (::mount("tmpfs", QFile::encodeName(unwritable).constData(), "tmpfs", MS_RDONLY, "size=64k") != 0)
        return QString();
    mounts << unwritable;
    return unwritable;
}

QString ClientTest::noExecFolder()
{
    const QString noExec = path("noexec");
    QDir().mkpath(noExec);
    // Mounting needs privileges, so an ordinary user gets the empty answer here, and the row that
    // asked is skipped.
    if (::mount("tmpfs", QFile::encodeName(noExec).constData(), "tmpfs", MS_NOEXEC, "size=64k") != 0)
        return QString();
    mounts << noExec;
    return noExec;
}

void ClientTest::checkFindsTheFirstProblem_data()
{
    // The setting is a word that checkFindsTheFirstProblem() compares, one if per word. A row
    // changes one thing in an installation that is otherwise in order, so the sentence found can
    // be traced to that change.
    QTest::addColumn<QString>("setting");  // what the row changes
    QTest::addColumn<QString>("value");    // "<unwritable>", "<noexec>" stand for such folders
    QTest::addColumn<QString>("problem");  // the start of check()'s sentence; empty: none

    QTest::newRow("all in order") << "" << "" << "";
    QTest::newRow("helper missing") << "helper" << "app/none" << "The update helper";
    // A folder exists and carries execute bits, yet is no program: testing for existence or for
    // the execute permission alone would let this row through.
    QTest::newRow("helper not executable") << "helper" << "app/logs" << "The update helper";
    QTest::newRow("component missing") << "component" << "none.run" << "The update component";
    QTest::newRow("component a folder") << "component" << "app" << "The update component";
    QTest::newRow("component not executable") << "component" << "plain.run" << "The update component";
    QTest::newRow("component on a noexec mount") << "component" << "<noexec>/update.run"
                                                << "The update component";
    // Neither new nor new/app exists. What counts is that they could be created, as the temporary
    // folder above them can be written.
    QTest::newRow("install directory missing, parent writable") << "install" << "new/app" << "";
    QTest::newRow("install directory not writable") << "install" << "<unwritable>" << "The install directory";
    QTest::newRow("install directory missing, parent not writable")
        << "install" << "<unwritable>/app" << "The install directory";
    // This setting calls no setter. It changes the tree below the install directory, which itself
    // stays writable: the entry that cannot be replaced lies two folders down, in app/lib/plugins.
    QTest::newRow("install directory holding an entry this user cannot replace")
        << "install entry" << "<unwritable>" << "The install directory holds";
    QTest::newRow("trace folder not writable") << "trace" << "<unwritable>/logs" << "The trace folder";
    QTest::newRow("no ps on the PATH") << "PATH" << "app/logs" << "The update helper needs ps";
    QTest::newRow("helper path empty") << "helper" << "" << "The update helper's path is empty";
    // Split at '|', the value gives "--a", "" and "--b". The empty one has index 1 and is reported
    // as argument 2, so the sentence counts from 1.
    QTest::newRow("an empty argument") << "arguments" << "--a||--b" << "Argument 2 is empty";
    // A lone high surrogate is half of a character and has no UTF-8 form, so it could not be
    // handed on unchanged in an environment variable or on a command line.
    QTest::newRow("half a surrogate pair") << "arguments" << QString(QChar(0xd800)) << "Argument 1 is not valid";
    // Four arguments: one with an equals sign, one with a space, one with double quotes and one
    // with a tab. The row has no problem to find, so check() must not refuse what quoting can
    // carry.
    QTest::newRow("arguments KORVA_CMDLINE carries")
        << "arguments" << "--profile=work|my notes.txt|say \"hi\"|tab\there" << "";
}

void ClientTest::checkFindsTheFirstProblem()
{
    QFETCH(QString, setting);
    QFETCH(QString, value);
    QFETCH(QString, problem);
    write("plain.run", "#!/bin/sh\n", readOnly);
    if (setting == "install entry") {
        // A folder left behind by an install as another user (root's lib/).
        QVERIFY(QDir().mkpath(path("app/lib")));
        // This read-only file is no obstacle: its folder can be written, so a new file can be
        // renamed over it. The problem the row expects comes from the plugins folder beside it.
        write("app/lib/libkorva.so", "old", readOnly);
    }
    if (value.contains("<unwritable>")) {
        const QString unwritable = setting == "install entry" ? unwritableFolder("app/lib/plugins") : unwritableFolder();
        if (unwritable.isEmpty())
            QSKIP("no read-only file system can be mounted here");
        value.replace("<unwritable>", unwritable);
    }
    if (value.contains("<noexec>")) {
        const QString noExec = noExecFolder();
        if (noExec.isEmpty())
            QSKIP("no noexec file system can be mounted here");
        value.replace("<noexec>", noExec);
        QVERIFY(QFile::copy(path("update.run"), value));
        QVERIFY(QFile::setPermissions(value, executable));
    }

    bex::HandOver update(setting == "component" ? path(value) : path("update.run"));
    update.setHelper(path("app/bex"));
    update.setInstallDirectory(path("app"));
    update.setArguments({"--profile=work"});
    // An empty value has to stay an empty path. Sent through path(), it would name the temporary
    // folder, and the row would test a helper that is a folder.
    if (setting == "helper")
        update.setHelper(value.isEmpty() ? QString() : path(value));
    // PATH belongs to the whole test process. It is put back right after check() and before the
    // comparisons, because a failing comparison returns at once and would leave later rows without
    // ps.
    const QByteArray savedPath = qgetenv("PATH");
    if (setting == "PATH")
        qputenv("PATH", QFile::encodeName(path(value)));
    // Once "<unwritable>" has been replaced, the value is an absolute path and is used as it is. A
    // row such as "new/app" is still relative and is placed in the temporary folder.
    if (setting == "install")
        update.setInstallDirectory(QDir::isAbsolutePath(value) ? value : path(value));
    if (setting == "trace")
        update.setTraceFolder(value);
    if (setting == "arguments")
        update.setArguments(value.split('|'));

    const QString found = update.check();
    qputenv("PATH", savedPath);
    // A row without a problem demands a wholly empty answer. The others fix how the sentence
    // starts and that it is finished with a full stop, and leave the words between free.
    if (problem.isEmpty())
        QCOMPARE(found, QString());
    else
        QVERIFY2(found.startsWith(problem) && found.endsWith('.'), qPrintable(found));
}

void ClientTest::checkTellsAnUpdateInProgress()
{
    bex::HandOver update(path("update.run"));
    update.setHelper(path("app/bex"));
    update.setInstallDirectory(path("app"));
    update.setArguments({});
    UpdateLock lock;
    // The lock is found from the install directory alone, so this test can hold it in place of a
    // bex. That is why the holder named in the sentence below is the test's own PID.
    QCOMPARE(lock.take(updateLockPath(path("app"))), UpdateLock::Result::Taken);
    const QString held = update.check();
    QVERIFY2(held.startsWith(QStringLiteral("An update of %1 is in progress, held by PID %2 (")
                                 .arg(path("app"))
                                 .arg(::getpid())),
             qPrintable(held));
    // No status file exists yet: the lock tells that an update is going on, but nothing tells what
    // it waits for, so the sentence must not claim a wait.
    QVERIFY2(!held.contains(" It waits for "), qPrintable(held));

    // bex has listed a korva that holds the wait: check() names it, as LastUpdate does.
    write("app/logs/BEX.status.json",
          "{\"state\": \"waiting\", \"target\": \"" + QFile::encodeName(path("app"))
              + "\", \"waitingFor\": {\"pid\": 4242, \"command\": \"korva\"}}",
          readOnly);
    // LastUpdate and check() read the same file while the lock is held. Checking both keeps what
    // the application shows and what the hand-over refuses in agreement.
    const bex::LastUpdate last = bex::LastUpdate::read(path("app/logs"));
    QCOMPARE(last.waitingForPid(), qint64(4242));
    QCOMPARE(last.waitingForCommand(), QStringLiteral("korva"));
    const QString waiting = update.check();
    QVERIFY2(waiting.endsWith(" It waits for PID 4242 (korva) to end: close that program (another window, or "
                              "another user's)."),
             qPrintable(waiting));
    // The korva of another user's: the sentence names that user, and what this one can do.
    write("app/logs/BEX.status.json",
          "{\"state\": \"waiting\", \"target\": \"" + QFile::encodeName(path("app"))
              + "\", \"waitingFor\": {\"pid\": 4242, \"command\": \"korva\", \"user\": \"somebody-else\"}}",
          readOnly);
    QCOMPARE(bex::LastUpdate::read(path("app/logs")).waitingForUser(), QStringLiteral("somebody-else"));
    const QString others = update.check();
    // With a user in waitingFor, the advice changes: this user cannot close the other one's
    // program, so the sentence says whom to ask. Without that field, it said to close the program.
    QVERIFY2(others.endsWith(" It waits for PID 4242 (korva) of user somebody-else to end: ask somebody-else to "
                             "close it, or an administrator to end it."),
             qPrintable(others));
    // The sentence is meant for the application's user, so no name beginning with BEX_, such as an
    // environment variable of the helper, may show up in it.
    QVERIFY2(!others.contains("BEX_"), qPrintable(others));
    // Another user's bex, whose update of the system install directory holds the lock of every user.
    write("app/logs/BEX.status.json",
          "{\"state\": \"waiting\", \"target\": \"" + QFile::encodeName(path("app"))
              + "\", \"waitingFor\": {\"pid\": 4243, \"command\": \"bex\", \"user\": \"somebody-else\"}}",
          readOnly);
    const QString othersUpdate = update.check();
    // The command decides here: a wait for korva needs somebody to close it, while a wait for
    // another bex ends by itself, so this sentence asks for nothing to be done.
    QVERIFY2(othersUpdate.endsWith(" It waits for the update of korva that user somebody-else runs (PID 4243, bex): "
                                   "it goes on by itself once that one has ended."),
             qPrintable(othersUpdate));
    lock.release();
    // The status file still says "waiting", and yet there is no problem any more: whether an
    // update is in progress hangs on the lock, and the file merely adds the details.
    QCOMPARE(update.check(), QString());
}

// The component renames over a file: a read-only file of this user's, in a
// folder this user can write, is replaced like any other. Checked as an
// ordinary user, for whom the file's mode counts (root's access ignores it).
void ClientTest::checkLetsReadOnlyFilesBeReplaced()
{
    write("app/korva.dat", "data", readOnly | QFile::ExeOwner | QFile::ExeOther);
    const QString result = path("check-result");
    // Kept as a lambda because it runs either right here or in a child that has become nobody. The
    // answer goes into a file, since the child's memory is not shared with the test.
    const auto checkInto = [&] {
        bex::HandOver update(path("update.run"));
        update.setHelper(path("app/bex"));
        update.setInstallDirectory(path("app"));
        update.setArguments({});
        return writeCheck(update, result);
    };
    if (::geteuid() != 0) {
        QVERIFY(checkInto());
    } else {
        // The whole tree changes hands, the temporary folder included: nobody has to own the
        // helper and the component to run them, and must be able to create check-result beside
        // them.
        QCOMPARE(QProcess::execute("chown", {"-R", "65534:65534", folder->path()}), 0);
        QCOMPARE(exitStatusAsNobody(checkInto), 0);
    }
    QFile found(result);
    QVERIFY(found.open(QIODevice::ReadOnly));
    // The file was opened, so the child did write its answer, and an empty answer means that the
    // read-only korva.dat was no problem.
    QCOMPARE(QString::fromUtf8(found.readAll()), QString());
}

void ClientTest::startRefusesWhatCheckRefuses()
{
    bex::HandOver update(path("none.run"));
    update.setHelper(path("app/bex"));
    update.setInstallDirectory(path("app"));
    qint64 pid = -1;
    QVERIFY(!update.start(&pid));
    // start() refuses in the very words of check(), so an application that skips check() can show
    // the same sentence.
    QCOMPARE(update.errorString(), update.check());
    // A refused start leaves the caller's variable as it was, and makes no capture file: the
    // refusal comes before anything is touched.
    QCOMPARE(pid, -1);
    QVERIFY(!QFile::exists(path("app/logs/bex.out")));
}

// A helper that records how it was started, standing in for bex.
void ClientTest::startHandsOverDetached()
{
    // "$0" is app/bex, so the record becomes app/bex.record. It is written under another name and
    // renamed as the last step, after both echo lines, so once the test sees it, the record and
    // the captured output are complete. Field 6 of /proc/PID/stat is the session.
    write("app/bex", R"sh(#!/bin/sh
{
  printf '%s\n' "$@"
  echo "session $(cut -d' ' -f6 /proc/$$/stat) of $$"
  echo "input $(readlink /proc/$$/fd/0)"
  echo "arguments $KORVA_CMDLINE"
} > "$0.record.tmp"
echo "to standard output"
echo "to standard error" >&2
mv "$0.record.tmp" "$0.record"
)sh", executable);
    // Left over from an earlier start. The text must be gone afterwards, which shows that a start
    // begins the capture file anew and does not append to it.
    write("app/logs/bex.out", "an earlier run\n", executable);
    bex::HandOver update(path("update.run"));
    update.setHelper(path("app/bex"));
    update.setInstallDirectory(path("app"));
    update.setArguments({"--profile=work", "my notes.txt"});
    qint64 pid = 0;
    QVERIFY2(update.start(&pid), qPrintable(update.errorString()));
    // The helper runs detached and start() does not wait for it, so the record is polled for, up
    // to 30 seconds on a slow machine.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path("app/bex.record")), 30000);

    QFile record(path("app/bex.record"));
    QVERIFY(record.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(record.readAll()).split('\n');
    // The trace folder was not set, so the expected -o value is the default: logs below the
    // install directory. The access word comes first, as an argument without an option letter.
    QCOMPARE(lines.mid(0, 7), (QStringList{qEnvironmentVariable("BEX_ACCESS_WORD"), "-c", path("update.run"), "-t",
                                           path("app"), "-o", path("app/logs")}));
    // A session of its own (Qt's double fork leaves bex a member, not its leader).
    const QStringList session = lines.value(7).split(' ');
    // The line reads "session S of P". Split at spaces, index 1 is the session and index 3 the
    // helper's PID, which must be the PID that start() gave to its caller.
    QCOMPARE(session.value(3), QString::number(pid));
    QVERIFY2(session.value(1).toLongLong() != ::getsid(0), qPrintable(lines.value(7)));
    QCOMPARE(lines.value(8), QStringLiteral("input /dev/null"));
    // The argument with a space is quoted and the plain one is not, so the two can be told apart
    // again when the single string is split.
    QCOMPARE(lines.value(9), QStringLiteral("arguments --profile=work \"my notes.txt\""));
    QVERIFY(qEnvironmentVariableIsEmpty("KORVA_CMDLINE")); // bex's environment only
    QFile output(path("app/logs/bex.out"));
    QVERIFY(output.open(QIODevice::ReadOnly));
    const QByteArray written = output.readAll();
    // Standard output and standard error end in the same file, and the earlier run's line is not
    // among them.
    QVERIFY2(!written.contains("an earlier run\n") && written.contains("to standard output\n")
                 && written.contains("to standard error\n"),
             written.constData());
}

void ClientTest::lastUpdateIsReadAsItStands_data()
{
    QTest::addColumn<QByteArray>("file"); // "<none>": no file at all
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("updated");
    QTest::addColumn<bool>("cutOff");

    // Far above the highest PID Linux can give out (4194304), so no process can have it, whatever
    // else runs on the machine.
    const QByteArray dead = QByteArray::number(99999999);
    const QByteArray alive = QByteArray::number(::getpid());
    QTest::newRow("missing") << QByteArray("<none>") << false << "" << false << false;
    QTest::newRow("empty") << QByteArray("") << false << "" << false << false;
    QTest::newRow("half written") << QByteArray("{\"state\": \"upd") << false << "" << false << false;
    QTest::newRow("foreign") << QByteArray("[1, 2, 3]") << false << "" << false << false;
    QTest::newRow("without a state") << QByteArray("{\"pid\": 1}") << false << "" << false << false;
    QTest::newRow("updated") << QByteArray("{\"state\": \"updated\", \"exitStatus\": 0, \"pid\": " + dead + "}")
                             << true << "updated" << true << false;
    QTest::newRow("failed") << QByteArray("{\"state\": \"failed\", \"exitStatus\": 3, \"pid\": " + dead + "}")
                            << true << "failed" << false << false;
    // A state this client does not know still counts as valid and is handed on as it stands, but
    // it is not final. With no update running, that makes it cut off.
    QTest::newRow("unknown state, bex gone")
        << QByteArray("{\"state\": \"verifying\", \"pid\": " + dead + "}") << true << "verifying" << false << true;
    QTest::newRow("unpacking, bex gone")
        << QByteArray("{\"state\": \"unpacking\", \"pid\": " + dead + "}") << true << "unpacking" << false << true;
    // A PID proves nothing: after a reboot it may be anybody's.
    QTest::newRow("unpacking, its PID taken by a running process")
        << QByteArray("{\"state\": \"unpacking\", \"pid\": " + alive + "}") << true << "unpacking" << false << true;
}

void ClientTest::lastUpdateIsReadAsItStands()
{
    QFETCH(QByteArray, file);
    if (file != "<none>")
        write("app/logs/BEX.status.json", file, readOnly);
    const bex::LastUpdate last = bex::LastUpdate::read(path("app/logs"));
    QTEST(last.isValid(), "valid");
    // The error string and validity go together: a reason is given exactly when the file could not
    // be used.
    QCOMPARE(last.errorString().isEmpty(), last.isValid());
    QTEST(last.state(), "state");
    QTEST(last.isUpdated(), "updated");
    QTEST(last.isCutOff(), "cutOff");
    // In progress is what remains when a valid status is neither final nor cut off, so an
    // application that asks all three gets one answer for a valid status.
    QCOMPARE(last.isInProgress(), last.isValid() && !last.isFinal() && !last.isCutOff());
}

void ClientTest::eachOutcomeIsNewOnce()
{
    const auto finish = [&](const QByteArray &stamp) {
        // The file of the call before is read-only, and an ordinary user could not open it for
        // writing again. Removing it takes no more than a writable folder.
        QFile::remove(path("app/logs/BEX.status.json"));
        write("app/logs/BEX.status.json",
              "{\"state\": \"failed\", \"exitStatus\": 3, \"failedStep\": \"unpack\", \"message\": \"m\", "
              "\"detail\": \"d\", \"pid\": 1, \"finished\": \"" + stamp + "\"}",
              readOnly);
        return bex::LastUpdate::read(path("app/logs"));
    };
    const bex::LastUpdate first = finish("2026-12-16T05:00:00.000Z");
    QCOMPARE(first.exitStatus(), 3);
    QCOMPARE(first.failedStep(), QStringLiteral("unpack"));
    QCOMPARE(first.finished(), QDateTime::fromString("2026-12-16T05:00:00Z", Qt::ISODate));
    QVERIFY(first.isNew());
    QVERIFY(first.markSeen());
    // A second read of the same file has to find the outcome seen, so the mark lies on disk and
    // not in the object that set it.
    QVERIFY(!bex::LastUpdate::read(path("app/logs")).isNew());
    // Everything but the finished stamp is the same as before. The stamp is what makes this
    // another outcome, so two equal failures in a row are both told.
    QVERIFY(finish("2026-12-16T06:00:00.000Z").isNew());
}

void ClientTest::unreadLastUpdateIsNoOutcome()
{
    // Built without read(): it has to answer every question with no and still give a reason, so
    // that an application may hold one before it has read anything.
    const bex::LastUpdate never;
    QVERIFY(!never.isValid());
    QVERIFY(!never.errorString().isEmpty());
    QVERIFY(!never.isNew());
    QVERIFY(!never.isInProgress());
    QVERIFY(!never.isCutOff());
    QVERIFY(!never.isUpdated());
    QVERIFY(!never.markSeen());
}

void ClientTest::onlyThisUsersRegularFileIsRead_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a FIFO") << "fifo" << "is not a regular file";
    QTest::newRow("a symbolic link") << "link" << "is a symbolic link";
    QTest::newRow("a folder") << "folder" << "is not a regular file";
    QTest::newRow("another user's file") << "foreign" << "belongs to another user";
}

void ClientTest::onlyThisUsersRegularFileIsRead()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    const QString status = path("app/logs/BEX.status.json");
    // Good content on purpose. If the link were followed or the foreign file read, it would come
    // out as a successful update, so a refusal can come only from the kind or the owner of the
    // file.
    const QByteArray updated = "{\"state\": \"updated\", \"exitStatus\": 0, \"finished\": \"2026-12-16T05:00:00.000Z\"}";
    write("elsewhere.json", updated, readOnly);
    if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(status).constData(), 0600), 0);
    if (kind == "link")
        QVERIFY(QFile::link(path("elsewhere.json"), status));
    if (kind == "folder")
        QVERIFY(QDir().mkpath(status));
    if (kind == "foreign") {
        if (::geteuid() != 0)
            QSKIP("only root can give a file to another user here");
        write("app/logs/BEX.status.json", updated, readOnly);
        QCOMPARE(::chown(QFile::encodeName(status).constData(), 65534, 65534), 0);
    }
    const bex::LastUpdate last = bex::LastUpdate::read(path("app/logs")); // a FIFO would block here
    QVERIFY(!last.isValid());
    // The reason stands at the end of the sentence, which leaves its start free to name the file.
    QVERIFY2(last.errorString().endsWith(reason), qPrintable(last.errorString()));
    QVERIFY(!last.isUpdated());
}

namespace {

QByteArray unpackingIn(const QString &target)
{
    // The target names the install directory, from which the lock to ask is found. PID 1 is a
    // running process on any Linux system, so a reader that trusted the PID would take this update
    // as going on for ever.
    return "{\"state\": \"unpacking\", \"pid\": 1, \"target\": \"" + QFile::encodeName(target) + "\"}";
}

} // namespace

void ClientTest::inProgressWhileTheUpdateLockIsHeld()
{
    write("app/logs/BEX.status.json", unpackingIn(path("app")), readOnly);
    UpdateLock lock;
    QCOMPARE(lock.take(updateLockPath(path("app"))), UpdateLock::Result::Taken);
    const bex::LastUpdate held = bex::LastUpdate::read(path("app/logs"));
    QVERIFY(held.isInProgress());
    QVERIFY(!held.isCutOff());
    lock.release();
    // The file has not changed between the two reads. Letting go of the lock alone turns "in
    // progress" into "cut off".
    const bex::LastUpdate released = bex::LastUpdate::read(path("app/logs"));
    QVERIFY(!released.isInProgress());
    QVERIFY(released.isCutOff());
}

void ClientTest::waitUntilFinalSeesTheOutcome()
{
    write("app/logs/BEX.status.json", unpackingIn(path("app")), readOnly);
    UpdateLock lock;
    QCOMPARE(lock.take(updateLockPath(path("app"))), UpdateLock::Result::Taken);
    bex::LastUpdate last = bex::LastUpdate::read(path("app/logs"));
    // bex writes its outcome (a new file renamed over the old one), then lets
    // go of the lock, a moment from now.
    std::thread bex([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Written whole under another name and then renamed, so a reader finds either the old
        // status or the new one, never half of it. The lock is released last: released first,
        // there would be a moment with "unpacking" and no lock, which reads as cut off.
        write("app/logs/BEX.status.json.new", "{\"state\": \"updated\", \"exitStatus\": 0}", readOnly);
        ::rename(QFile::encodeName(path("app/logs/BEX.status.json.new")).constData(),
                 QFile::encodeName(path("app/logs/BEX.status.json")).constData());
        lock.release();
    });
    const bool final = last.waitUntilFinal(30000);
    // Joined before the result is checked. A failing QVERIFY returns at once, and destroying a
    // thread that has not been joined ends the whole test program.
    bex.join();
    QVERIFY(final);
    QVERIFY(last.isUpdated());

    // Nothing holds the lock: cut off, and nothing to wait for.
    write("app/logs/BEX.status.json.new", unpackingIn(path("app")), readOnly);
    QVERIFY(QFile::remove(path("app/logs/BEX.status.json")));
    QVERIFY(QFile::rename(path("app/logs/BEX.status.json.new"), path("app/logs/BEX.status.json")));
    bex::LastUpdate cutOff = bex::LastUpdate::read(path("app/logs"));
    // False means that no outcome came. With nobody holding the lock, none can still come, so the
    // 30 seconds are not to be spent waiting.
    QVERIFY(!cutOff.waitUntilFinal(30000));
    QVERIFY(cutOff.isCutOff());
}

// While the update lock is held, a status file that is gone for a while (or
// cannot be read) is a moment of the update, not its end.
void ClientTest::waitUntilFinalOutlastsAMissingStatusFile()
{
    write("app/logs/BEX.status.json", unpackingIn(path("app")), readOnly);
    UpdateLock lock;
    QCOMPARE(lock.take(updateLockPath(path("app"))), UpdateLock::Result::Taken);
    bex::LastUpdate last = bex::LastUpdate::read(path("app/logs"));
    QVERIFY(last.isInProgress());
    // A read at this moment finds no file at all, which would otherwise be an invalid status. The
    // lock held by the test is what tells the waiting side to go on looking.
    QVERIFY(QFile::remove(path("app/logs/BEX.status.json")));
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Written straight into place, unlike in the test before, so a read may catch it empty.
        // The lock is still held until the file is closed, so such a read must not end the wait
        // either.
        write("app/logs/BEX.status.json", "{\"state\": \"updated\", \"exitStatus\": 0}", readOnly);
        lock.release();
    });
    const bool final = last.waitUntilFinal(30000);
    writer.join();
    QVERIFY(final);
    QVERIFY(last.isUpdated());
}

void ClientTest::eachOutcomeIsToldByOneInstance()
{
    write("app/logs/BEX.status.json",
          "{\"state\": \"updated\", \"exitStatus\": 0, \"finished\": \"2026-12-16T05:00:00.000Z\"}", readOnly);
    // Instances of the application that start together, each with its own read.
    // All of them find the outcome new before any marks it.
    constexpr int instances = 8;
    std::atomic<int> told{0};
    std::atomic<int> checked{0};
    std::vector<std::thread> threads;
    for (int instance = 0; instance < instances; ++instance) {
        threads.emplace_back([&] {
            const bex::LastUpdate last = bex::LastUpdate::read(path("app/logs"));
            const bool isNew = last.isNew();
            // A gate for the threads: each counts itself once it has its answer from isNew() and
            // then waits until all 8 have done so. Without it, a quick thread could mark the
            // outcome before a slow one had read it, and the race would not be tested.
            ++checked;
            while (checked < instances)
                std::this_thread::yield();
            // isNew() is true for several instances at once, so it cannot decide who tells the
            // user. The answer of markSeen() does: of 8 calls at the same time, one may return
            // true.
            if (isNew && last.markSeen())
                ++told;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(told.load(), 1);
    QVERIFY(!bex::LastUpdate::read(path("app/logs")).isNew());
}

void ClientTest::seenFileIsNeverWrittenThroughALink()
{
    write("app/logs/BEX.status.json",
          "{\"state\": \"updated\", \"exitStatus\": 0, \"finished\": \"2026-12-16T05:00:00.000Z\"}", readOnly);
    // Writable for its owner, so its mode would not stop a write. The words survive only if
    // markSeen() refuses to follow the link.
    write("precious.txt", "the user's own words\n", readOnly | QFile::WriteOwner);
    QVERIFY(QFile::link(path("precious.txt"), path("app/logs/BEX.status.seen")));
    const bex::LastUpdate last = bex::LastUpdate::read(path("app/logs"));
    QVERIFY(!last.markSeen());
    QFile precious(path("precious.txt"));
    QVERIFY(precious.open(QIODevice::ReadOnly));
    QCOMPARE(precious.readAll(), QByteArray("the user's own words\n"));
    // The link itself also stays: it is neither written through nor replaced by a new file.
    QVERIFY(QFileInfo(path("app/logs/BEX.status.seen")).isSymLink());
}

void ClientTest::seenFileLockedByAnotherNeverHoldsTheApplication()
{
    write("app/logs/BEX.status.json",
          "{\"state\": \"updated\", \"exitStatus\": 0, \"finished\": \"2026-12-16T05:00:00.000Z\"}", readOnly);
    // A seen file from before it was private, which anybody may open and lock.
    const QString seen = path("app/logs/BEX.status.seen");
    write("app/logs/BEX.status.seen", "", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    // Another user holds its lock (as an ordinary user: another process of this one).
    QVERIFY(QFile::setPermissions(folder->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                      | QFile::ReadOther | QFile::ExeOther));
    int ready[2];
    // The child sends a byte through this pipe once it holds the lock. Without that signal,
    // markSeen() could run before the lock was taken, and the test would prove nothing.
    QCOMPARE(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        const int file = ::open(QFile::encodeName(seen).constData(), O_RDONLY | O_CLOEXEC);
        // The lock comes first and the byte second, so the byte means "locked". Then pause() keeps
        // the process, and with it the lock, until the test kills it.
        if (file < 0 || ::flock(file, LOCK_EX) != 0 || ::write(ready[1], "x", 1) != 1)
            ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    bool holderEnded = false;
    // May be called twice: once at the point where the lock has to go, and again by the scope
    // guard, which also covers an early return from a failed check. holderEnded keeps the second
    // call from signalling a PID that has already been collected.
    const auto endHolder = [&] {
        if (holder > 0 && !holderEnded) {
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
        }
        holderEnded = true;
    };
    const auto endHolderAnyway = qScopeGuard(endHolder);
    ::close(ready[1]);
    char locked = 0;
    // The test has closed its own writing end, so if the child ends without a byte, read() returns
    // 0 and the test fails here instead of waiting without end.
    QCOMPARE(::read(ready[0], &locked, 1), ssize_t(1));
    ::close(ready[0]);
    const bex::LastUpdate last = bex::LastUpdate::read(path("app/logs"));
    // Only stored for now, so that the holder is ended before anything is checked.
    const bool markedWhileLocked = last.markSeen(); // would wait for ever
    endHolder();
    QVERIFY(!markedWhileLocked);
    // A mark that could not be made leaves the outcome new: the user would sooner be told twice
    // than not at all.
    QVERIFY(last.isNew());
    // The kernel let go of the lock when the holder died, so the same object can now set its mark.
    QVERIFY(last.markSeen());
    struct stat status {};
    QCOMPARE(::stat(QFile::encodeName(seen).constData(), &status), 0);
    // The file began readable by everybody. Marking narrows it to its owner, so others cannot open
    // it afresh to lock it again.
    QCOMPARE(status.st_mode & 0777, mode_t(0600));

    // A seen file made afresh is private from the start.
    QVERIFY(QFile::remove(seen));
    write("app/logs/BEX.status.json.new",
          "{\"state\": \"updated\", \"exitStatus\": 0, \"finished\": \"2026-12-16T06:00:00.000Z\"}", readOnly);
    QVERIFY(QFile::remove(path("app/logs/BEX.status.json")));
    QVERIFY(QFile::rename(path("app/logs/BEX.status.json.new"), path("app/logs/BEX.status.json")));
    // With a mask of 0, the mode of a new file is just what its creator asked for. Under the usual
    // mask, a file created too openly could pass part of this check unnoticed. The old mask is put
    // back before the first check that can return.
    const mode_t mask = ::umask(0);
    const bool marked = bex::LastUpdate::read(path("app/logs")).markSeen();
    ::umask(mask);
    QVERIFY(marked);
    QCOMPARE(::stat(QFile::encodeName(seen).constData(), &status), 0);
    QCOMPARE(status.st_mode & 0777, mode_t(0600));
}

void ClientTest::cutOffUpdateIsToldOnce()
{
    const auto cutOffAt = [&](const QByteArray &changed) {
        QFile::remove(path("app/logs/BEX.status.json"));
        // An update that was cut off has no finished stamp. The changed stamp takes its place in
        // telling one such update from the next.
        write("app/logs/BEX.status.json",
              "{\"state\": \"unpacking\", \"pid\": 1, \"target\": \"" + QFile::encodeName(path("app"))
                  + "\", \"changed\": \"" + changed + "\"}",
              readOnly);
        return bex::LastUpdate::read(path("app/logs"));
    };
    const bex::LastUpdate first = cutOffAt("2026-12-16T05:00:00.000Z");
    QVERIFY(first.isCutOff());
    QVERIFY(first.isNew());
    QVERIFY(first.markSeen());
    // The same object asked twice: the second call returns false although nothing was read again,
    // so markSeen() goes by the mark on disk.
    QVERIFY(!first.markSeen());
    QVERIFY(!bex::LastUpdate::read(path("app/logs")).isNew());
    QVERIFY(cutOffAt("2026-12-16T06:00:00.000Z").isNew()); // another update, cut off too

    // While the update goes on, it is told at every start.
    UpdateLock lock;
    QCOMPARE(lock.take(updateLockPath(path("app"))), UpdateLock::Result::Taken);
    const bex::LastUpdate going = bex::LastUpdate::read(path("app/logs"));
    QVERIFY(going.isInProgress());
    // While the update goes on, markSeen() returns true but leaves no mark that counts: the next
    // read finds it new again. A lasting mark here would belong to a state that is not yet the
    // outcome.
    QVERIFY(going.isNew() && going.markSeen());
    QVERIFY(bex::LastUpdate::read(path("app/logs")).isNew());
    lock.release();

    // A final outcome without its finished stamp (not bex's file): told once too.
    QFile::remove(path("app/logs/BEX.status.json"));
    // Neither finished nor changed is there to tell this outcome from another, and it must still
    // not be told at every start.
    write("app/logs/BEX.status.json", "{\"state\": \"failed\", \"exitStatus\": 3}", readOnly);
    const bex::LastUpdate unstamped = bex::LastUpdate::read(path("app/logs"));
    QVERIFY(unstamped.isNew() && unstamped.markSeen());
    QVERIFY(!bex::LastUpdate::read(path("app/logs")).isNew());
}

// root updated an installation of root's for the user, who reads the outcome.
void ClientTest::statusFileOfRootIsRead()
{
    if (::geteuid() != 0)
        QSKIP("only root can leave a status file of root's here");
    write("app/logs/BEX.status.json",
          "{\"state\": \"updated\", \"exitStatus\": 0, \"finished\": \"2026-12-16T05:00:00.000Z\"}", readOnly);
    // Opens the temporary folder for reading and passing through, but not for writing: nobody can
    // reach the status file and cannot put anything beside it.
    QVERIFY(QFile::setPermissions(folder->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                      | QFile::ReadOther | QFile::ExeOther));
    QCOMPARE(exitStatusAsNobody([&] {
                 const bex::LastUpdate last = bex::LastUpdate::read(path("app/logs"));
                 return last.isValid() && last.isUpdated();
             }),
             0);

    // The user cannot write beside it: the outcome is told once all the same,
    // remembered in the user's own state folder.
    QVERIFY(QDir().mkpath(path("nobody-state")));
    QCOMPARE(::chown(QFile::encodeName(path("nobody-state")).constData(), 65534, 65534), 0);
    QCOMPARE(exitStatusAsNobody([&] {
                 // Set in the child alone, so the environment of the test process stays as it was.
                 // The second child process to read this file would find the mark again only
                 // through this folder.
                 qputenv("XDG_STATE_HOME", QFile::encodeName(path("nobody-state")));
                 const bex::LastUpdate first = bex::LastUpdate::read(path("app/logs"));
                 if (!first.isNew() || !first.markSeen())
                     return false;
                 const bex::LastUpdate next = bex::LastUpdate::read(path("app/logs"));
                 // Both answers have to be no on the second read: not new, and nothing left to
                 // mark.
                 return !next.isNew() && !next.markSeen();
             }),
             0);
    // The mark lies in the user's state folder alone: nothing was left beside root's status file,
    // and the two reads made one file there, not two.
    QVERIFY(!QFile::exists(path("app/logs/BEX.status.seen")));
    QCOMPARE(QDir(path("nobody-state/bex")).entryList(QDir::Files).size(), 1);
}

void ClientTest::recordedResultsAreReadable()
{
    write("app/logs/BEX.status.json",
          "{\"state\": \"failed\", \"exitStatus\": 3, \"failedStep\": \"unpack\", \"componentExitCode\": 3, "
          "\"signal\": 15}",
          readOnly);
    const bex::LastUpdate failed = bex::LastUpdate::read(path("app/logs"));
    QCOMPARE(failed.componentExitCode(), 3);
    QCOMPARE(failed.stopSignal(), 15);
    QVERIFY(QFile::remove(path("app/logs/BEX.status.json")));
    write("app/logs/BEX.status.json", "{\"state\": \"failed\", \"exitStatus\": 3, \"failedStep\": \"listing\"}",
          readOnly);
    const bex::LastUpdate listing = bex::LastUpdate::read(path("app/logs"));
    // A field that is missing must not look like a result. 0 would be a component that succeeded,
    // so -1 stands for "none recorded", while 0 can stand for "no signal", as no signal has that
    // number.
    QCOMPARE(listing.componentExitCode(), -1);
    QCOMPARE(listing.stopSignal(), 0);
}

// Makes the enumeration known to Qt's type system, so that it can be a column of a test table and
// be fetched from it by type.
Q_DECLARE_METATYPE(bex::LastUpdate::Failure)

void ClientTest::failureIsToldInStableCodes_data()
{
    using Failure = bex::LastUpdate::Failure;
    QTest::addColumn<QByteArray>("fields"); // of the status file, beside the target
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<bool>("relaunched");   // after the failure, by bex

    // Builds the inside of a JSON object without its braces, which the test adds together with the
    // target. Whatever is passed as more is appended after a complete field, so it has to begin
    // with a comma.
    const auto failedIn = [](const QByteArray &step, const QByteArray &more = QByteArray()) {
        return "\"state\": \"failed\", \"exitStatus\": 3, \"failedStep\": \"" + step + "\"" + more;
    };
    // A relaunch after a success is not a relaunch after a failure: relaunchedPid is 42 here, and
    // relaunchedAfterFailure() is still false.
    QTest::newRow("updated") << QByteArray("\"state\": \"updated\", \"relaunchedPid\": 42") << Failure::None
                             << false;
    QTest::newRow("refused signature, korva back")
        << failedIn("signature", ", \"relaunchedPid\": 42") << Failure::SignatureRefused << true;
    QTest::newRow("an older version refused, korva back")
        << failedIn("signature", ", \"refusal\": \"olderVersion\", \"relaunchedPid\": 42") << Failure::OlderVersion
        << true;
    QTest::newRow("a rolled-back version refused")
        << failedIn("signature", ", \"refusal\": \"rolledBackVersion\"") << Failure::RolledBackVersion << false;
    // A refusal this client has no code for falls back to the general code of its step, so an
    // older client stays usable with a newer bex.
    QTest::newRow("a refusal a newer bex tells") << failedIn("signature", ", \"refusal\": \"warmingUp\"")
                                                 << Failure::SignatureRefused << false;
    // The same step as in the rows that follow, but with no componentExitCode: the component never
    // ran, and that absence is what tells it from a component that ran and failed.
    QTest::newRow("component missing, korva back")
        << failedIn("unpack", ", \"relaunchedPid\": 42") << Failure::ComponentMissing << true;
    QTest::newRow("component changed nothing, korva back")
        << failedIn("unpack", ", \"componentExitCode\": 1, \"componentCrashed\": false, \"relaunchedPid\": 42")
        << Failure::NothingChanged << true;
    QTest::newRow("component changed nothing, no relaunch")
        << failedIn("unpack", ", \"componentExitCode\": 1, \"componentCrashed\": false") << Failure::NothingChanged
        << false;
    QTest::newRow("half in place") << failedIn("unpack", ", \"componentExitCode\": 3, \"componentCrashed\": false")
                                   << Failure::HalfInPlace << false;
    QTest::newRow("another exit status")
        << failedIn("unpack", ", \"componentExitCode\": 2, \"componentCrashed\": false") << Failure::ComponentFailed
        << false;
    // Exit code 1 alone would mean that nothing was changed. With componentCrashed set, the number
    // is that of a signal, so the crash has to be looked at before the code.
    QTest::newRow("component crashed, signal 1")
        << failedIn("unpack", ", \"componentExitCode\": 1, \"componentCrashed\": true") << Failure::ComponentCrashed
        << false;
    QTest::newRow("process list") << failedIn("listing") << Failure::ProcessList << false;
    QTest::newRow("install directory") << failedIn("directory") << Failure::InstallDirectory << false;
    QTest::newRow("relaunch") << failedIn("relaunch") << Failure::RelaunchFailed << false;
    QTest::newRow("the version put back cannot run either")
        << failedIn("restored", ", \"relaunchedUnableToRun\": {\"pid\": 7, \"exitCode\": 127}")
        << Failure::NoWorkingKorva << false;
    // Exit code 1 by itself gives NothingChanged, as above. The relaunchedUnableToRun object
    // outweighs it, since a user without a running korva needs to hear that first.
    QTest::newRow("the installed korva brought back cannot run either")
        << failedIn("unpack", ", \"componentExitCode\": 1, \"componentCrashed\": false, "
                              "\"relaunchedUnableToRun\": {\"pid\": 7, \"signal\": 11}")
        << Failure::NoWorkingKorva << false;
    QTest::newRow("authorization refused, korva back")
        << failedIn("authorization", ", \"relaunchedPid\": 42") << Failure::NotAuthorized << true;
    QTest::newRow("authorization refused: a wrong password")
        << failedIn("authorization", ", \"refusal\": \"notAuthorized\"") << Failure::NotAuthorized << false;
    QTest::newRow("authorization refused: the prompt dismissed")
        << failedIn("authorization", ", \"refusal\": \"dismissed\"") << Failure::AuthorizationDismissed << false;
    QTest::newRow("authorization refused: no agent")
        << failedIn("authorization", ", \"refusal\": \"noAgent\"") << Failure::NoAuthenticationAgent << false;
    // A refusal word counts together with its step: olderVersion belongs to the signature step, so
    // at the authorization step it is passed over and the step's general code remains.
    QTest::newRow("a version refusal's word at another step")
        << failedIn("authorization", ", \"refusal\": \"olderVersion\"") << Failure::NotAuthorized << false;
    QTest::newRow("a step of a newer bex") << failedIn("warming up") << Failure::Other << false;
    QTest::newRow("stopped") << QByteArray("\"state\": \"stopped\", \"exitStatus\": 5, \"signal\": 15")
                             << Failure::Stopped << false;
    // No failed step is given. The state is not final and nobody holds the lock of the target, and
    // from these two the code follows.
    QTest::newRow("cut off") << QByteArray("\"state\": \"unpacking\"") << Failure::CutOff << false;
    // Valid JSON, but no integer type can hold 1e300. The field has to count as missing: the
    // failure is still told, and no relaunch is claimed.
    QTest::newRow("a PID that is no PID")
        << failedIn("signature", ", \"relaunchedPid\": 1e300") << Failure::SignatureRefused << false;
}

// The code and the relaunch come from the status file alone, whatever the
// words of its message.
void ClientTest::failureIsToldInStableCodes()
{
    QFETCH(QByteArray, fields);
    QFETCH(bex::LastUpdate::Failure, failure);
    QFETCH(bool, relaunched);
    // The target is added for every row, so that the one row with an unfinished state can be
    // checked against its lock.
    write("app/logs/BEX.status.json",
          "{" + fields + ", \"target\": \"" + QFile::encodeName(path("app")) + "\"}", readOnly);
    const bex::LastUpdate last = bex::LastUpdate::read(path("app/logs"));
    QVERIFY(last.isValid());
    QCOMPARE(last.failure(), failure);
    QCOMPARE(last.relaunchedAfterFailure(), relaunched);
    // Covers the rows both ways: 42 is read wherever a row gives it, after a success too, and does
    // not appear where the field is missing or is no PID.
    QCOMPARE(last.relaunchedPid() == 42, relaunched || last.isUpdated());
}

// The helper is the fake korva, which records the descriptors it was started with.
void ClientTest::startPassesNoOtherDescriptor()
{
    // QFile::copy() does not overwrite, so the script from init() has to go first.
    QFile::remove(path("app/bex"));
    QVERIFY(QFile::copy(qEnvironmentVariable("BEX_FAKE_KORVA"), path("app/bex")));
    QVERIFY(QDir().mkpath(path("record")));
    // Tells the fake korva where to write its records. It is inherited through the environment of
    // this process, so it must be set before start(), and it is unset again before the first check
    // that can return.
    qputenv("BEX_TEST_RECORD", QFile::encodeName(path("record")));
    // A pipe of the application's, without close-on-exec, high up.
    int ends[2];
    QCOMPARE(::pipe(ends), 0);
    // dup2() gives a copy without close-on-exec, whatever the source had. A start that closed just
    // the low numbers would let this one through.
    QVERIFY(::dup2(ends[1], 251) == 251);
    bex::HandOver update(path("update.run"));
    update.setHelper(path("app/bex"));
    update.setInstallDirectory(path("app"));
    update.setArguments({});
    // Kept in a variable so that the descriptors are closed and the environment is put right
    // before a failure can leave the test.
    const bool started = update.start();
    for (int descriptor : {ends[0], ends[1], 251})
        ::close(descriptor);
    qunsetenv("BEX_TEST_RECORD");
    QVERIFY2(started, qPrintable(update.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path("record/korva-done")), 30000);
    QFile descriptors(path("record/korva-fds"));
    QVERIFY(descriptors.open(QIODevice::ReadOnly));
    // Exactly the three standard streams: one more line would be a descriptor of the application's
    // that the helper, and whatever it starts, would keep open.
    QCOMPARE(descriptors.readAll(), QByteArray("0\n1\n2\n"));
}

// Somebody made bex.out a FIFO and reads it: bex's output goes to a fresh file
// of this user's instead, and nobody can hold bex or korva up by not reading.
void ClientTest::startNeverWritesIntoAFifo()
{
    // The .done file is made after the echo, so once it exists, the output has been written,
    // wherever it went.
    write("app/bex", "#!/bin/sh\necho captured\ntouch \"$0.done\"\n", executable);
    const QString capture = path("app/logs/bex.out");
    QCOMPARE(::mkfifo(QFile::encodeName(capture).constData(), 0666), 0);
    // Without O_NONBLOCK, opening the reading end would wait for a writer. With a reader there, a
    // write into the FIFO would succeed quietly, and the byte could be found below.
    const int reader = ::open(QFile::encodeName(capture).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader >= 0);
    const auto closeReader = qScopeGuard([&] { ::close(reader); });
    bex::HandOver update(path("update.run"));
    update.setHelper(path("app/bex"));
    update.setInstallDirectory(path("app"));
    update.setArguments({});
    // This user can replace the FIFO, so it is no problem to report beforehand. The case that is
    // one has its own test below.
    QCOMPARE(update.check(), QString());
    QVERIFY2(update.start(), qPrintable(update.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path("app/bex.done")), 30000);
    char byte;
    // Both good results are below 1: 0 when nobody has the writing end open, and -1 when there is
    // nothing to read. The descriptor still belongs to the old FIFO, even after its name has gone
    // to another file.
    QVERIFY2(::read(reader, &byte, 1) <= 0, "bex wrote into the FIFO");
    QVERIFY(QFileInfo(capture).isFile());
    QFile captured(capture);
    QVERIFY(captured.open(QIODevice::ReadOnly));
    QCOMPARE(captured.readAll(), QByteArray("captured\n"));
}

// A shared trace folder (sticky, as /tmp) where another user left bex.out: this
// user can neither use nor replace it, and check() says so beforehand.
void ClientTest::checkTellsACaptureFileThatCannotBeReplaced_data()
{
    QTest::addColumn<QString>("traceFolder");
    QTest::newRow("the sticky folder itself") << "shared";
    QTest::newRow("the sticky folder through a symbolic link") << "linked";
}

void ClientTest::checkTellsACaptureFileThatCannotBeReplaced()
{
    QFETCH(QString, traceFolder);
    if (::geteuid() != 0)
        QSKIP("only root can leave a file of another user's here");
    QVERIFY(QDir().mkpath(path("shared")));
    // The sticky bit lets anybody create files here, but an entry can be renamed or removed only
    // by its owner, the owner of the folder or root. So nobody can write into the folder and still
    // cannot replace root's bex.out.
    QCOMPARE(::chmod(QFile::encodeName(path("shared")).constData(), 01777), 0);
    write("shared/bex.out", "", readOnly | QFile::WriteOwner);
    QVERIFY(QFile::link(path("shared"), path("linked")));
    // From here to the chown, all other obstacles are cleared away: nobody can run the helper and
    // the component, pass through the temporary folder and write the install directory. What
    // check() then finds can only be the capture file.
    for (const QString &program : {QStringLiteral("app/bex"), QStringLiteral("update.run")})
        QCOMPARE(::chmod(QFile::encodeName(path(program)).constData(), 0755), 0);
    QCOMPARE(::chmod(QFile::encodeName(folder->path()).constData(), 0755), 0);
    QCOMPARE(QProcess::execute("chown", {"-R", "65534:65534", path("app")}), 0);
    // Put into the shared folder because nobody may create files there, and root can read the
    // answer back afterwards.
    const QString result = path("shared/check-result");
    QCOMPARE(exitStatusAsNobody([&] {
                 bex::HandOver update(path("update.run"));
                 update.setHelper(path("app/bex"));
                 update.setInstallDirectory(path("app"));
                 update.setTraceFolder(path(traceFolder));
                 update.setArguments({});
                 return writeCheck(update, result);
             }),
             0);
    QFile found(result);
    QVERIFY(found.open(QIODevice::ReadOnly));
    // The whole sentence is compared, path included. In the second row it names linked/bex.out, so
    // the user sees the folder as it was set and not the one the link leads to.
    QCOMPARE(QString::fromUtf8(found.readAll()),
             QStringLiteral("The trace folder holds %1, which is not this user's file and cannot be replaced by this "
                            "user: choose a trace folder of this user's with setTraceFolder().")
                 .arg(path(traceFolder + "/bex.out")));
}

// Runs the tests with a core application and no graphical one, so no display is needed.
QTEST_GUILESS_MAIN(ClientTest)
#include "tst_client.moc"
