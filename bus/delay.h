// Busy-wait delays timed by the delay factor, and its calibration.
#ifndef LPTBUS_BUS_DELAY_H
#define LPTBUS_BUS_DELAY_H

#include <stdint.h>

// Nanoseconds per iteration of the delay loop.
const int32_t built_in_delay_factor = 1600;
extern int32_t delay_factor;

// The transmitter's unit of time, in microseconds.
const int32_t bit_unit_us = 600;

// Waits `us` microseconds (at most 2147483) by reading the data register
// (us * 1000) / delay_factor times.
void delay_us(int32_t us);

// Times 1000000 iterations against the time of day, prints the factor this
// machine needs and ends the program with status 0.
[[noreturn]] void calibrate_delay(void);

// Puts the factor back to its built-in value.
void delay_reset(void);

#endif
