#pragma once

// Shared by the fuzz targets: ways to cut one fuzzer input into the pieces a
// reader takes, and a private folder for readers that take a file.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <vector>

inline QByteArray fuzzBytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// The input cut at NUL bytes, as a command line or an environment arrives.
inline QList<QByteArray> fuzzFields(const uint8_t *data, size_t size)
{
    return fuzzBytes(data, size).split('\0');
}

// The fields as a C array of strings that ends with a null pointer, as argv
// and environ are; valid while `fields` lives.
inline std::vector<const char *> cStrings(const QList<QByteArray> &fields)
{
    std::vector<const char *> strings;
    for (const QByteArray &field : fields)
        strings.push_back(field.constData());
    strings.push_back(nullptr);
    return strings;
}

// A folder of this user's, made once and emptied by the fuzz target itself.
inline QString fuzzFolder()
{
    static const QTemporaryDir folder;
    return folder.path();
}

// Writes `bytes` to `name` in the private folder, replacing what was there.
bool writeFuzzFile(const QString &name, const QByteArray &bytes);
