// The one seam between the bus tools and the machine they run on.
//
// These are the operations the tools perform on the printer port, the
// interrupt controller, the processor's interrupt flag and the system
// services, and nothing more. Every back end (the simulated port, a real
// port under Linux, MS-DOS) provides exactly these functions; the rest of
// the code includes no other platform header.
#ifndef LPTBUS_BUS_PLATFORM_H
#define LPTBUS_BUS_PLATFORM_H

#include <stdint.h>

// Printer port at 0x378: data, status (0x379) and control (0x37A) registers.
uint8_t plat_read_data(void);
void plat_write_data(uint8_t value);
uint8_t plat_read_status(void);
uint8_t plat_read_control(void);
void plat_write_control(uint8_t value);

// 8259 interrupt controller: the mask register (port 0x21) and a
// non-specific end of interrupt (0x20 to port 0x20).
uint8_t plat_read_irq_mask(void);
void plat_write_irq_mask(uint8_t value);
void plat_end_of_interrupt(void);

// The processor's interrupt flag.
void plat_disable_interrupts(void);
void plat_enable_interrupts(void);

// Interrupt vector 0x0F (IRQ 7). A vector is opaque to the tools: they
// save one, put it back, or ask for the one that enters their own handler.
typedef void (*line_handler)(void);
typedef uintptr_t bus_vector;
bus_vector plat_get_bus_vector(void);
void plat_set_bus_vector(bus_vector vector);
bus_vector plat_handler_vector(line_handler handler);

// Ctrl-Break: the handler is called when the system notices Ctrl-Break
// during one of its services; a non-zero result lets the program go on.
typedef int (*break_handler)(void);
void plat_hook_ctrl_break(break_handler handler);

// Keyboard poll: non-zero while a key is waiting. The key is not read.
int plat_key_waiting(void);

// Time of day: whole seconds since 1970 and milliseconds within the second,
// the latter in steps of 10.
struct time_of_day {
    int32_t seconds;
    int16_t msecs;
};
void plat_time_of_day(struct time_of_day *now);

#endif
