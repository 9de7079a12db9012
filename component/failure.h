// How the engine's steps report what went wrong: a sentence in plain words,
// which the engine prints as its last line on standard error.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace engine {

// A failure that happened before anything in the target changed, or after the
// changes were undone: the caller exits 1.
struct Unchanged : std::runtime_error {
    explicit Unchanged(const std::string &why) : std::runtime_error(why) {}
};

// A stop signal came (SIGHUP, SIGINT, SIGTERM).
struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("stopped by a signal") {}
};

// A failure of one step of the changes; the change set undoes what its journal
// says and tells whether the undo left the target as it was.
struct StepFailed : std::runtime_error {
    explicit StepFailed(const std::string &why) : std::runtime_error(why) {}
};

// "<what>: <strerror(error)>"
std::string withError(const std::string &what, int error);

} // namespace engine

namespace engine {

// A failure whose undo left entries as the change had made them: the caller
// names each and where their old versions are, and exits 3.
struct HalfInPlace : std::runtime_error {
    HalfInPlace(const std::string &why, std::vector<std::string> entries, std::string keptIn)
        : std::runtime_error(why), unrestored(std::move(entries)), oldVersionsIn(std::move(keptIn))
    {
    }
    std::vector<std::string> unrestored;
    std::string oldVersionsIn; // empty when they could not be kept apart
};

} // namespace engine
