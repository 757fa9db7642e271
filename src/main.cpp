/*
 * Hands the command line to runmain and exits with its result.
 */
#include "driver/cli.h"

int main(int argc, char** argv)
{
    return runmain(argc, argv);
}
