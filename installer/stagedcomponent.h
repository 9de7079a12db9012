#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>

#include <sys/types.h>

// The largest component bex-installer takes, and the largest signature.
inline constexpr off_t largestComponent = off_t(4) << 30;
inline constexpr off_t largestSignature = 8192;

// The name of the staging folder inside the install directory: root's alone.
inline constexpr char stagingFolderName[] = ".bex-installer-staging";

// Why the component handed over at `caller` cannot be taken: not a regular
// file, or larger than largestComponent. Empty when it may be; reads nothing.
QString unfitComponent(int caller);

// A component handed over by descriptor, copied into an unnamed file (O_TMPFILE)
// made in root's staging folder inside the install directory, on its file
// system; the folder goes again as soon as the file is open. Made only for a
// caller that polkit has authorized, off the installer's main thread.
// The caller keeps its descriptor, and may write into its file or cut it short
// during the copy or after it: the copy holds the bytes that were read once,
// and they alone are checked and run.
class StagedComponent
{
public:
    // `installDirectory` is the trusted install directory's descriptor;
    // `caller` the caller's descriptor, which stays the caller's. `stop`, when
    // given and set (the caller left), ends the copy with a refusal.
    StagedComponent(int installDirectory, int caller, const std::atomic<bool> *stop = nullptr);
    ~StagedComponent();
    StagedComponent(const StagedComponent &) = delete;
    StagedComponent &operator=(const StagedComponent &) = delete;

    // Why nothing was staged; empty when the copy is ready.
    QString refusal() const { return reason; }
    // The copy, read-only (a file open for writing cannot run); -1 with a refusal.
    int descriptor() const { return copy; }
    // The path that runs the copy, in a child that inherits descriptor().
    QByteArray runPath() const;

private:
    void stage(int installDirectory, int caller, const std::atomic<bool> *stop);

    int copy = -1;
    QString reason;
};

// The signature handed over by descriptor: a regular file of at most
// largestSignature bytes. Empty with `refusal` set when it is not.
QByteArray readHandedSignature(int caller, QString *refusal);
