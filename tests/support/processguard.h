#pragma once

#include <QString>

// Ends, however a test ends, every process that the test's folder leads to: a
// component in a session of its own, a relaunched korva, a bex in a process
// group of its own, none of which a failed test would otherwise stop. They are
// found by what they carry of the folder (their environment, command line,
// working directory or executable), in whatever session or user they run.
class ProcessGuard
{
public:
    explicit ProcessGuard(const QString &folder);
    ~ProcessGuard();
    ProcessGuard(const ProcessGuard &) = delete;
    ProcessGuard &operator=(const ProcessGuard &) = delete;

    // Kills them, again until none is left; how many were found.
    int endAll() const;

private:
    QString folder;
};
