// The guard that ends a test's processes however the test ends: a process in a
// session of its own that carries the test's folder in its environment, one that
// runs in it, and none other.

#include "processguard.h"

#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

class ProcessGuardTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void endsWhatLeadsToTheFolder();
};

namespace {

// Detached in a session of its own, as bex starts a component: no child of the test.
qint64 startSleeper(const QString &workingDirectory, const QString &environmentEntry)
{
    QProcess sleeper;
    sleeper.setProgram(QStringLiteral("setsid"));
    sleeper.setArguments({QStringLiteral("sleep"), QStringLiteral("1000")});
    sleeper.setWorkingDirectory(workingDirectory);
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    if (!environmentEntry.isEmpty())
        environment.insert(QStringLiteral("BEX_TEST_RECORD"), environmentEntry);
    sleeper.setProcessEnvironment(environment);
    sleeper.setStandardOutputFile(QProcess::nullDevice());
    sleeper.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = -1;
    return sleeper.startDetached(&pid) ? pid : -1;
}

// Gone, or a zombie nobody has reaped yet.
bool hasEnded(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return true;
    const QByteArray content = status.readAll();
    return content.mid(content.lastIndexOf(')') + 2, 1) == "Z";
}

} // namespace

void ProcessGuardTest::endsWhatLeadsToTheFolder()
{
    QTemporaryDir folder;
    QTemporaryDir elsewhere;
    const qint64 byEnvironment = startSleeper(elsewhere.path(), folder.filePath(QStringLiteral("record")));
    const qint64 byDirectory = startSleeper(folder.path(), QString());
    const qint64 unrelated = startSleeper(elsewhere.path(), QString());
    const auto endAll = qScopeGuard([&] {
        for (qint64 pid : {byEnvironment, byDirectory, unrelated}) {
            if (pid > 0)
                ::kill(pid_t(pid), SIGKILL);
        }
    });
    QVERIFY(byEnvironment > 0 && byDirectory > 0 && unrelated > 0);
    QTRY_VERIFY(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(byDirectory)).endsWith(QLatin1String("/sleep")));

    {
        ProcessGuard guard(folder.path());
    }
    QTRY_VERIFY_WITH_TIMEOUT(hasEnded(byEnvironment), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(hasEnded(byDirectory), 10000);
    QVERIFY2(!hasEnded(unrelated), "a process that has nothing to do with the folder was ended");
}

QTEST_GUILESS_MAIN(ProcessGuardTest)
#include "tst_processguard.moc"
