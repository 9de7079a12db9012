#pragma once

// The signals that ask bex to stop: SIGTERM (kill, shutdown), SIGINT (Ctrl-C) and
// SIGQUIT. bex catches them rather than dying at once, so that it never leaves
// an unpack cut short: the run looks at stopSignal() where it may stop.

// Catches the stop signals from now on. A caught signal interrupts a wait of
// bex's (sleep, poll) without ending it; every child starts with the default
// dispositions again.
void catchStopSignals();

// The number of the first stop signal caught; 0 while none has come.
int stopSignal();

// A descriptor that becomes readable when a stop signal comes, for an event
// loop to wake on (made at the first call; never inherited by children); -1
// when it cannot be made.
int stopSignalNotifier();
