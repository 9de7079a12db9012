// The update component's engine: run as
//   <component> --unpack=<directory>    installs the payload, all or nothing
//   <component> --rollback=<directory>  puts back what the last unpack replaced
// Exit status: 0 done; 1 nothing was changed; 2 usage; 3 a failure whose undo
// failed too (the message names each entry left, and where their old versions are).
#pragma once

#include "beneath.h"
#include "changeset.h"
#include "payload.h"

#include <functional>
#include <string>

namespace engine {

int run(int argc, char **argv);

// The install directory, open and locked against any other run of an engine.
struct Target {
    Folder folder;
    std::string name; // its real path, for messages
};

// <target>/.update-staging.XXXXXX, with payload/ and kept/ in it, removed with
// all it holds when it goes (unless told to stay).
class Stage
{
public:
    explicit Stage(const Target &target);
    ~Stage();
    Stage(const Stage &) = delete;
    Stage &operator=(const Stage &) = delete;

    int descriptor() const { return folder.descriptor(); }
    const std::string &name() const { return path; }
    Places places() const;
    void stay() { staying = true; }

private:
    const Target &target;
    Folder folder;
    std::string entryName, path;
    bool staying = false;
};

// Applies `plan` and then `commit`; when a step fails or a stop comes, undoes
// the steps journaled and throws what the target tells: Unchanged when it is as
// it was, else HalfInPlace.
void makeChange(Stage &stage, const Plan &plan, const std::function<void(ChangeSet &)> &commit);

// Finishes every change of an earlier run that was cut off (a kill, a power
// loss), putting the version before it back; says so on standard error. True
// when it put anything back.
bool recoverInterruptedChanges(const Target &target);

int unpack(const Target &target, const Component &component);
int rollBack(const Target &target);

} // namespace engine
