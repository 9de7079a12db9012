/*
 * Hands the command line to runBex and exits with its result.
 */
#include "entrypoint.h"

int main(int argc, char **argv)
{
    return runBex(argc, argv);
}
