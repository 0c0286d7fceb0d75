// Timing received frames into bit strings in the receive buffer, and
// hooking the line interrupt.
#ifndef LPTBUS_BUS_RECEIVE_H
#define LPTBUS_BUS_RECEIVE_H

#include <stdint.h>

#include "bus/platform.h"

// Poll counts of the receiver: reads of the status register taken back to
// back. At about 1.8 us a read, a pulse of up to short_pulse_max polls
// (900 us) is a 0, half way between the 600 us and 1200 us pulses.
const int32_t first_interval_limit = 3000;  // from the end of the sync
const int32_t interval_limit = 1000;        // every later gap or pulse
const int32_t short_pulse_max = 500;

const int32_t receive_buffer_size = 20000;

// The two receivers. buscmd appends every frame after the previous one
// and drops a frame that no longer fits. busmon's monitor reads the buffer
// as a ring behind the receiver, so frames are never written over text the
// monitor has not yet printed (see take_monitor_char).
enum receiver_kind {
    command_receiver,  // up to 200 intervals: 100 bits a frame
    monitor_receiver,  // the same: up to 200 intervals, 100 bits a frame
};

// Empties the receive buffer and resets the positions for a run of the
// given receiver. The line handler must not be installed.
void receiver_setup(enum receiver_kind kind);

// The number of status polls that still showed the first byte read before
// one showed another, or -1 when none did within `limit` polls.
int32_t measure_interval(int32_t limit);

// Times one frame and writes its bits and a newline to the receive buffer.
void receive_frame(void);

// The line-interrupt handler of buscmd and busmon.
void bus_isr(void);

// Hooks bus_isr on the line interrupt and unmasks IRQ 7; remove_bus_irq
// puts the saved vector back and masks IRQ 7. Removing without a handler
// installed does nothing. The port's interrupt enable is the caller's.
void install_bus_irq(void);
void remove_bus_irq(void);

// The same with another handler (bustime's).
void install_line_handler(line_handler handler);

// The byte of the receive buffer at `pos`; 0 means nothing (yet) and is
// also what any position outside the buffer gives.
char receive_buffer_at(int32_t pos);

// busmon's reader: the next character not yet printed, taking it, or 0
// when the monitor has caught up with the receiver.
char take_monitor_char(void);

// Where buscmd's receiver writes its next character.
int32_t receive_write_pos(void);

// busmon's receiver: the frames dropped whole since receiver_setup because
// the ring held no room for them (the monitor's output was held up), and
// the bits they carried.
int32_t monitor_dropped_frames(void);
int32_t monitor_dropped_bits(void);

#endif
