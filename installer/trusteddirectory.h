#pragma once

#include <QByteArray>
#include <QString>

// The install directory as root may change it: opened one folder at a time
// from "/", never through a symbolic link, and only when every folder on the
// way belongs to root and nobody else can write to it. Anybody who could
// write to one of them could swap what lies beneath it for their own.
class TrustedDirectory
{
public:
    explicit TrustedDirectory(const QByteArray &absolutePath);
    ~TrustedDirectory();
    TrustedDirectory(const TrustedDirectory &) = delete;
    TrustedDirectory &operator=(const TrustedDirectory &) = delete;

    // Why the directory cannot be trusted, naming the folder; empty when it can.
    QString refusal() const { return reason; }
    // The install directory, open for reading; -1 with a refusal.
    int descriptor() const { return directory; }

private:
    int directory = -1;
    QString reason;
};
