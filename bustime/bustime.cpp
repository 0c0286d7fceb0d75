#include "bustime/bustime.h"

#include <stdint.h>
#include <stdio.h>

#include "bus/adapter.h"
#include "bus/break.h"
#include "bus/platform.h"
#include "bus/receive.h"
#include "bus/shared.h"

// Set by the line handler, cleared by the main loop when it takes the
// event. Interrupts that come before the loop has taken an earlier one
// merge with it.
static int16_t irq_seen;

// The line handler: it only acknowledges the interrupt and raises the flag.
// It times nothing and reads no register of the port.
static void probe_isr(void) {
    plat_disable_interrupts();
    plat_end_of_interrupt();
    shared_store(&irq_seen, (int16_t)1);
    plat_enable_interrupts();
}

// Milliseconds from `previous` to `current`, worked modulo 65536 and taken
// as signed 16-bit: an interval of 32768 ms or more wraps.
static int16_t elapsed_ms(const struct time_of_day *current, const struct time_of_day *previous) {
    uint16_t seconds = (uint16_t)(current->seconds - previous->seconds);
    uint16_t msecs = (uint16_t)(current->msecs - previous->msecs);
    return (int16_t)(uint16_t)(seconds * 1000u + msecs);
}

int bustime_main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    int16_t clock_started = 0;
    // Signed 32-bit as printed; counted unsigned, so that a long quiet
    // wraps instead of overflowing.
    uint32_t pass_count = 0;
    unsigned status;
    struct time_of_day current = {0, 0};
    struct time_of_day previous = {0, 0};

    shared_store(&irq_seen, (int16_t)0);
    // A Ctrl-Break is counted and ends the loop like a key, so the handler
    // is always unhooked and IRQ 7 masked before the program ends.
    ctrl_break_reset();
    plat_hook_ctrl_break(on_ctrl_break);

    // Read before the handler is hooked and the port's interrupt enabled.
    status = plat_read_status();
    printf("status=0x%02x\n", status);

    install_line_handler(probe_isr);
    port_interrupt_on();

    while (!plat_key_waiting() && ctrl_break_seen() == 0) {
        ++pass_count;
        if (shared_load(&irq_seen) == 0) continue;
        shared_store(&irq_seen, (int16_t)0);
        // The status as the loop finds it now, not as it was at the
        // interrupt.
        status = plat_read_status();
        if (clock_started == 0) {
            // The first interrupt only starts the clock.
            pass_count = 0;
            plat_time_of_day(&current);
            clock_started = 1;
            continue;
        }
        previous = current;
        plat_time_of_day(&current);
        printf("Elapsed time is %d (%ld) [status=0x%02x]\n", elapsed_ms(&current, &previous), (long)(int32_t)pass_count,
               status);
        pass_count = 0;
    }

    // The port's interrupt enable stays set.
    remove_bus_irq();
    fflush(stdout);
    return 0;
}
