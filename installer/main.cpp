/*
 * Hands the whole run to runInstaller() and returns its exit status.
 */
#include "installer.h"

int main(int argc, char **argv)
{
    return runInstaller(argc, argv);
}
