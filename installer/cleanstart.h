#pragma once

#include <QString>

// What bex-installer makes of the process it was started as, before Qt reads
// anything of it: the environment cleared but for a fixed PATH (nothing a
// caller could have set, LD_PRELOAD, GCONV_PATH and the like, reaches it or
// the engine), every inherited descriptor beyond standard input, output and
// error closed, and those three on the null device when they were closed.
// Returns why the installer must not go on (it does not run as root); empty
// when it may.
QString startCleanly();
