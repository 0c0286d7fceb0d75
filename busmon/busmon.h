// busmon: prints every frame seen on the bus as a bit string, one frame to
// a line, until a key is pressed or Ctrl-Break is hit.
#ifndef LPTBUS_BUSMON_H
#define LPTBUS_BUSMON_H

// The whole run. Arguments are ignored; the result is always 0.
int busmon_main(int argc, char **argv);

#endif
