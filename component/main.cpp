/*
 * Passes the command line to engine::run and exits with its result.
 */
#include "engine.h"

int main(int argc, char **argv)
{
    return engine::run(argc, argv);
}
