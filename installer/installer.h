#pragma once

// bex-installer's whole run: a clean start, its name on the system bus, its
// interface served until it has been idle for a while. Returns the exit status.
int runInstaller(int argc, char **argv);
