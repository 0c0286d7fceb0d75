/*
 * Runs the interrupt timer and exits with the status it returns.
 */
#include "bustime/bustime.h"

int main(int argc, char **argv) { return bustime_main(argc, argv); }
