// The status file that korva reads back, and its seen-marker after the first
// NUL byte: every accessor of LastUpdate, and telling an outcome once.

#include "fuzzinput.h"

#include <bex/client.h>

#include <QFile>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);
    const qsizetype cut = bytes.indexOf('\0');
    const QString seenPath = fuzzFolder() + QStringLiteral("/BEX.status.seen");
    QFile::remove(seenPath);
    if (!writeFuzzFile(QStringLiteral("BEX.status.json"), cut < 0 ? bytes : bytes.left(cut))
        || (cut >= 0 && !writeFuzzFile(QStringLiteral("BEX.status.seen"), bytes.mid(cut + 1))))
        std::abort();

    bex::LastUpdate last = bex::LastUpdate::read(fuzzFolder());
    (void)last.errorString().size();
    (void)last.state().size();
    (void)last.exitStatus();
    (void)last.failedStep().size();
    (void)last.message().size();
    (void)last.detail().size();
    (void)last.finished().isValid();
    (void)last.componentExitCode();
    (void)last.stopSignal();
    (void)last.isUpdated();
    (void)last.isInProgress();
    (void)last.isCutOff();
    (void)last.componentCrashed();
    (void)last.rolledBackVersion().size();
    (void)last.unableToRunExitCode();
    (void)last.unableToRunSignal();
    (void)last.unableToRunError().size();
    (void)last.rollbackExitCode();
    // A watched update is done: told as updated, and final.
    if (last.isWatching() && !(last.isUpdated() && last.isFinal()))
        std::abort();
    if (last.relaunchedPid() < 0)
        std::abort();
    // A failure code for every outcome but a success or one still going on.
    if ((last.failure() == bex::LastUpdate::Failure::None)
        != (!last.isValid() || last.isUpdated() || last.isInProgress()))
        std::abort();
    if (last.relaunchedAfterFailure() && (last.state() != QLatin1String("failed") || last.relaunchedPid() <= 0))
        std::abort();
    last.waitUntilFinal(0);
    if (!last.isValid()) {
        if (last.isNew() || last.markSeen())
            std::abort(); // nothing was read: nothing to tell
        return 0;
    }
    if (last.isFinal() && last.isNew() && last.markSeen() && last.isNew())
        std::abort(); // told, and yet still new
    return 0;
}
