/*
 * Puts fuzz input on disk for readers that take a file.
 */
#include "fuzzinput.h"

#include <QFile>

bool writeFuzzFile(const QString &name, const QByteArray &bytes)
{
    // Closed on return, which flushes the bytes before a target reads them.
    QFile file(fuzzFolder() + QLatin1Char('/') + name);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}
