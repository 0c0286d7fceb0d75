/*
 * Sends a frame by alternating line writes with busy waits.
 */
#include "bus/transmit.h"

#include "bus/adapter.h"
#include "bus/delay.h"
#include "bus/platform.h"

void drive_line(int level) { plat_write_data((level & 1) ? line_idle_value : line_active_value); }

void send_frame(const char *bits) {
    drive_line(0);
    delay_us(bit_unit_us << 2);
    for (;;) {
        drive_line(1);
        delay_us(bit_unit_us);
        char c = *bits++;
        // Tested after the gap, so the last pulse is closed too: "1" gives 600 us idle, 1200
        // active, 600 idle.
        if (c == '\0') break;
        drive_line(0);
        delay_us(bit_unit_us);
        if (c == '1') delay_us(bit_unit_us);
    }
    drive_line(1);
}
