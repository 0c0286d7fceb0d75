#include "busmon/busmon.h"

#include <stdio.h>

#include "bus/adapter.h"
#include "bus/break.h"
#include "bus/platform.h"
#include "bus/receive.h"

// The line handler writes each frame's bits and newline into the receive
// buffer, read here as a ring: the receiver only writes where the monitor
// has already printed, so every frame comes out once, whole and in order,
// however the two interleave. A frame of more than 100 bits is cut after
// its 100th pulse; the request latched meanwhile times the rest of it as a
// frame of its own, on the next line. Every frame is followed by an empty
// line: the line's return to idle at the frame's last pulse latches a
// request that is delivered when the handler returns, and that reception
// finds the line quiet.
int busmon_main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    ctrl_break_reset();
    plat_hook_ctrl_break(on_ctrl_break);
    receiver_setup(monitor_receiver);
    install_bus_irq();
    port_interrupt_on();

    // One character at most per pass, and no wait between passes. The
    // count is tested before the keyboard is polled.
    for (;;) {
        if (ctrl_break_seen() != 0) break;
        if (plat_key_waiting()) break;
        char c = take_monitor_char();
        if (c != 0) printf("%c", c);
    }

    // The port's interrupt enable stays set and Ctrl-Break stays hooked.
    remove_bus_irq();
    // Nothing that comes after the key is taken; the frames received
    // before it still come out, whole.
    for (char c = take_monitor_char(); c != 0; c = take_monitor_char()) printf("%c", c);
    fflush(stdout);
    // Frames that found the ring full (output held up, or frames back to
    // back that leave the loop no passes to print) were never printed: say
    // how much is missing, so that a gap is never taken for a quiet bus.
    if (monitor_dropped_frames() != 0)
        fprintf(stderr, "busmon: %ld frames (%ld bits) dropped: the %ld-byte buffer was full\n",
                (long)monitor_dropped_frames(), (long)monitor_dropped_bits(), (long)receive_buffer_size);
    return 0;
}
