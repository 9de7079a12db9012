#pragma once

// Everything bex does, from its command line to its exit status.
int runBex(int &argc, char **argv);
