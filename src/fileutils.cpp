#include "fileutils.h"

#include <QFileInfo>
#include <QSaveFile>

#include <sys/stat.h>
#include <unistd.h>

bool makePath(const QDir &directory)
{
    const QString path = directory.absolutePath();
    QDir().mkpath(path);
    return QFileInfo(path).isDir();
}

namespace {

constexpr qint64 copyBufferSize = 10000;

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

QString privateTemporaryDirectoryPath(const QString &prefix)
{
    return QDir::tempPath() + QLatin1Char('/') + prefix + QLatin1Char('-') + QString::number(::geteuid());
}

bool makePrivateDirectory(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    ::mkdir(name.constData(), S_IRWXU);
    struct stat status {};
    return ::lstat(name.constData(), &status) == 0 && S_ISDIR(status.st_mode)
        && status.st_uid == ::geteuid() && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}
