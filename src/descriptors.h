#pragma once

// The descriptors above standard error: closed or kept out of children. Every
// function here but closeInheritedDescriptors() runs between fork and exec, so
// all make only async-signal-safe calls. Plain POSIX: the client library starts
// bex with them too.

// Marks every descriptor from 3 up close-on-exec: a child then inherits only
// its standard input, output and error.
void markDescriptorsCloseOnExec();

// Closes every descriptor above standard error. bex calls it first thing: a
// descriptor it was started with (a pipe that somebody reads until its end)
// would otherwise stay open for as long as the update takes.
void closeInheritedDescriptors();

// The ways markDescriptorsCloseOnExec() works on kernels without close_range
// (before 5.11); exposed for tests.
//
// Marks the descriptors listed in `descriptorDirectory` (normally /proc/self/fd);
// false when that cannot be read.
bool markListedDescriptorsCloseOnExec(const char *descriptorDirectory);
// Marks every descriptor below the soft limit: slow when the limit is huge.
void markAllDescriptorsCloseOnExec();
