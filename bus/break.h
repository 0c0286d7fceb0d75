// Ctrl-Break, counted: the tools end their loops at the next test of the
// count instead of being ended by the system.
#ifndef LPTBUS_BUS_BREAK_H
#define LPTBUS_BUS_BREAK_H

#include <stdint.h>

int16_t ctrl_break_seen(void);
void ctrl_break_reset(void);

// Adds one to the count and returns 1: the program goes on.
int on_ctrl_break(void);

#endif
