/*
 * Hands the arguments to buscmd_main and exits with its result.
 */
#include "buscmd/buscmd.h"

int main(int argc, char **argv) { return buscmd_main(argc, argv); }
