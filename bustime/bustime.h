// bustime: times the line interrupts. Prints the port's status once, then
// for every interrupt after the first the milliseconds since the previous
// one, the main-loop passes in between and the status, until a key is
// pressed or Ctrl-Break is hit.
#ifndef LPTBUS_BUSTIME_H
#define LPTBUS_BUSTIME_H

// The whole run. Arguments are ignored; the result is always 0.
int bustime_main(int argc, char **argv);

#endif
