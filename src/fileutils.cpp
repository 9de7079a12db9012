/*
 * Creates directories and puts files in place so that a failure part way leaves the earlier file
 * standing. The copy streams into a file that gets its final name at commit, while the replacement
 * handles mode, sync and rename itself. The functions share no state and report failure through
 * their return values.
 */
#include "fileutils.h"

#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryFile>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

bool makePath(const QDir &directory)
{
    const QString path = directory.absolutePath();
    // The result of mkpath is ignored: a directory that another process made meanwhile counts as
    // success too.
    QDir().mkpath(path);
    return QFileInfo(path).isDir();
}

namespace {

constexpr qint64 copyBufferSize = 10000;

// A source of 25000 bytes comes as 10000, 10000 and 5000; the read of 0 after them ends the loop.
bool copyContents(QFile &source, QSaveFile &target)
{
    char buffer[copyBufferSize];
    for (;;) {
        const qint64 read = source.read(buffer, copyBufferSize);
        if (read < 0)
            return false;
        if (read == 0)
            return true;
        if (target.write(buffer, read) != read)
            return false;
    }
}

} // namespace

bool copyToDirectory(QFile &source, const QDir &destination)
{
    const QFileInfo sourceInfo(source);
    if (sourceInfo.absolutePath() == destination.absolutePath())
        return true;

    if (!source.open(QIODevice::ReadOnly))
        return false;
    // The target is written beside its final name and renamed over it only when
    // complete, so a failed copy never destroys what was there before.
    QSaveFile target(destination.filePath(sourceInfo.fileName()));
    bool copied = target.open(QIODevice::WriteOnly) && copyContents(source, target);
    source.close();
    if (copied) {
        target.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        copied = target.commit();
    } else {
        target.cancelWriting();
    }
    return copied;
}

QString replaceFile(const QString &path, const QByteArray &content)
{
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    if (!file.open())
        return file.errorString();
    if (file.write(content) != content.size() || !file.flush())
        return file.errorString();
    // The sync comes before the rename, so that a power loss cannot leave the final name on
    // content that never reached the disk.
    if (::fchmod(file.handle(), S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH) != 0 || ::fsync(file.handle()) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    // QFile::rename would copy where renaming fails, writing through a link.
    if (::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    // The temporary name is gone after the rename; the earlier returns leave auto-removal on, and
    // the destructor deletes the file.
    file.setAutoRemove(false);
    return QString();
}
