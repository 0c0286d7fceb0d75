// Sending a bit string as one frame on the line.
#ifndef LPTBUS_BUS_TRANSMIT_H
#define LPTBUS_BUS_TRANSMIT_H

// Bit 0 of `level` clear drives the line active, set leaves it idle.
void drive_line(int level);

// Sync of 4 bit units, then per character a 1-unit gap and a pulse of
// 2 units for '1' or 1 unit for anything else, then a 1-unit closing gap.
// Returns with the line idle. Interrupts are the caller's business.
void send_frame(const char *bits);

#endif
