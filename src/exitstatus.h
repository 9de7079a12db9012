#pragma once

// What bex's exit status tells the application or the person that started it.
enum ExitStatus : int {
    exitUpdated = 0,          // korva was updated and relaunched
    exitUsage = 1,            // too few arguments; the usage line was printed
    exitRefused = 2,          // the access word was missing or wrong
    exitUpdateFailed = 3,     // a step failed; the trace tells which
    exitUpdateInProgress = 4, // another bex is updating the same directory
    exitStopped = 5,          // a signal stopped bex; korva was not relaunched
    exitRolledBack = 6,       // the new korva could not run: the update was rolled back and the old korva
                              // relaunched (BEX_HEALTH_SECONDS)
};
