/*
 * Walks /proc and kills the processes tied to one folder, in repeated rounds until a round kills
 * none. The destructor does the same as a direct call to endAll(), so a guard declared in a test
 * acts on leaving its scope.
 */
#include "processguard.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <csignal>

#include <unistd.h>

namespace {

// A process that has gone, or whose file cannot be read, gives empty bytes, which match no folder.
QByteArray readProcessFile(const QString &pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid, QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool leadsTo(const QString &pid, const QByteArray &folder)
{
    // The added slash keeps "/tmp/a" from matching a link to "/tmp/ab".
    const QByteArray inside = folder + '/';
    for (const char *link : {"cwd", "exe"}) {
        const QByteArray target = QFile::encodeName(QFile::symLinkTarget(QStringLiteral("/proc/%1/%2").arg(pid, QLatin1String(link))));
        if (target == folder || target.startsWith(inside))
            return true;
    }
    // Here the path may stand inside a longer text, such as a PATH entry, so the bytes are
    // searched for it.
    return readProcessFile(pid, "environ").contains(folder) || readProcessFile(pid, "cmdline").contains(folder);
}

} // namespace

ProcessGuard::ProcessGuard(const QString &folder)
    : folder(folder)
{
}

ProcessGuard::~ProcessGuard()
{
    endAll();
}

int ProcessGuard::endAll() const
{
    const QByteArray path = QFile::encodeName(folder);
    const QString self = QString::number(::getpid());
    int found = 0;
    // A process may start another while the first is being killed.
    for (int round = 0; round < 50; ++round) {
        int killed = 0;
        for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool number = false;
            pid.toInt(&number);
            // The test itself may well match the folder and is left out. Only a successful kill
            // counts, so a process that may not be signalled does not keep the rounds going.
            if (number && pid != self && leadsTo(pid, path) && ::kill(pid.toInt(), SIGKILL) == 0)
                ++killed;
        }
        if (killed == 0)
            break;
        found += killed;
        // Gives the killed processes time to go before /proc is read again.
        QThread::msleep(20);
    }
    return found;
}
