/*
 * Ends a change by building the new previous version inside the staging folder, swapping it for
 * the old one by renames, and adding a version record where none exists. Each rename is noted in
 * the journal before it is made, so a kill between the two leaves a step the undo knows of. A
 * failure throws StepFailed, which makeChange answers by undoing every noted step.
 */
#include "commit.h"

#include "failure.h"
#include "previous.h"
#include "syscalls.h"

#include <cerrno>
#include <sys/stat.h>

namespace engine {

namespace {

void renameStep(int fromRoot, const char *from, int toRoot, const char *to, const std::string &what)
{
    if (sys::renameAt(fromRoot, from, toRoot, to) != 0)
        throw StepFailed(withError("cannot " + what, errno));
}

// A rename keeps the inode, so the number noted beforehand still identifies the entry once it is
// in the target.
std::uint64_t inodeOf(int folder, const char *name, const std::string &what)
{
    struct stat status;
    if (sys::statAt(folder, name, &status) != 0)
        throw StepFailed(withError("cannot " + what, errno));
    return std::uint64_t(status.st_ino);
}

void writeVersionRecord(ChangeSet &change, Stage &stage, const std::string &version)
{
    const int target = stage.places().target;
    struct stat status;
    // Goes on only when the lookup failed with ENOENT; errno is read last because it means
    // something only after that failure.
    if (version.empty() || sys::statAt(target, ".bex-installed-version", &status) == 0 || errno != ENOENT)
        return; // bex keeps the record once there is one; a link there is never written through
    const std::string what = "record version " + version + " in " + stage.places().targetName;
    writeWholeFile(stage.descriptor(), "version", versionRecordLine(version), what);
    change.note({"version-record", inodeOf(stage.descriptor(), "version", what), 0, ""});
    // A record that appeared since the lookup is left as it is: EEXIST counts as success.
    if (sys::renameNoReplace(stage.descriptor(), "version", target, ".bex-installed-version") != 0 && errno != EEXIST)
        throw StepFailed(withError("cannot " + what, errno));
}

} // namespace

void commitChange(ChangeSet &change, Stage &stage, const UpdateRecord &record, bool keepRecord, bool keptFiles,
                  const std::string &version)
{
    const Places at = stage.places();
    const std::string keeping = "keep the previous version in " + at.targetName + "/.update-previous";
    if (keepRecord) {
        if (sys::mkdirAt(stage.descriptor(), "previous", 0755) != 0)
            throw StepFailed(withError("cannot " + keeping, errno));
        const Folder previous = openFolderBeneath(stage.descriptor(), "previous");
        if (!previous.isOpen())
            throw StepFailed(withError("cannot " + keeping, errno));
        // Moved before the record is written, so that the folder is complete before it is synced
        // and renamed into the target.
        if (keptFiles) {
            change.note({"kept-to-previous", 0, 0, ""});
            renameStep(stage.descriptor(), "kept", previous.descriptor(), "files", keeping);
        }
        writeWholeFile(
            previous.descriptor(), "record", [&](const TextSink &sink) { return writeRecordText(record, sink); },
            at.targetName + "/.update-previous/record");
        if (sys::syncFile(previous.descriptor()) != 0)
            throw StepFailed(withError("cannot " + keeping, errno));
    }
    struct stat status;
    // The old folder has to leave first, since a rename cannot replace a folder that is not empty.
    // This happens without `keepRecord` too, and then nothing takes its place; old-previous goes
    // when the staging folder is removed.
    if (sys::statAt(at.target, ".update-previous", &status) == 0) {
        change.note({"previous-aside", 0, 0, ""});
        renameStep(at.target, ".update-previous", stage.descriptor(), "old-previous", keeping);
    } else if (errno != ENOENT) {
        throw StepFailed(withError("cannot " + keeping, errno));
    }
    if (keepRecord) {
        change.note({"previous-in", inodeOf(stage.descriptor(), "previous", keeping), 0, ""});
        renameStep(stage.descriptor(), "previous", at.target, ".update-previous", keeping);
    }
    writeVersionRecord(change, stage, version);
    // Has to come before "done": recoverStage undoes nothing once that is the last step, so a
    // crash after it must find the whole update on the disk.
    if (sys::syncFileSystem(at.target) != 0)
        throw StepFailed(withError("cannot make the update durable in " + at.targetName, errno));
    change.note({"done", 0, 0, ""});
    // Comes after the note, as a later run would keep the change from then on and a stop must no
    // longer undo it.
    ignoreStops();
}

} // namespace engine
