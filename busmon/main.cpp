/*
 * Passes the arguments to the monitor and exits with its result.
 */
#include "busmon/busmon.h"

int main(int argc, char **argv) { return busmon_main(argc, argv); }
