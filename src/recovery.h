#pragma once

#include "healthwatch.h"
#include "statusfile.h"

#include <QString>

// What bex knows of an update that failed: the step, the component's result
// and whether a stop came.
struct FailedUpdate {
    StatusFile::Step step = StatusFile::Step::Listing;
    int componentExitCode = -1; // -1: the component never ran (or its end was not seen)
    bool componentCrashed = false;
    int stopSignal = 0;
};

// The exit status by which an update component says that it failed and changed
// nothing (make-component's components keep that promise).
constexpr int componentExitNothingChanged = 1;

// Why the korva that is installed must not be relaunched after `failure`, in
// plain words; empty when the failure left the installation exactly as it was
// and nobody asked bex to end: the component never ran (refused, missing,
// unable to start) or it exited with componentExitNothingChanged.
QString reasonNotToRelaunch(const FailedUpdate &failure);

// A failed run, as the relaunch after it needs it.
struct FailedRun {
    FailedUpdate failure;
    QString message;        // the failure, as traced
    QString korvaArguments; // as korva left them
    QString startDirectory; // where bex started: a relative -t is relative to it
};

// After an update that failed (BEX_RELAUNCH_ON_FAILURE): unless
// reasonNotToRelaunch gives a reason (traced), the installed korva is started
// with the arguments the new one would have had, through `update`, and, in a
// build that watches (BEX_HEALTH_SECONDS), watched like a new one. The
// outcome stays the failure.
void relaunchAfterFailure(WatchedUpdate &update, StatusFile &status, const FailedRun &run);
