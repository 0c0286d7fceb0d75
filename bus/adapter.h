// The adapter's read-modify-write operations on the printer port's control
// register and the interrupt controller's mask register.
#ifndef LPTBUS_BUS_ADAPTER_H
#define LPTBUS_BUS_ADAPTER_H

#include <stdint.h>

// Data register values: bit 7 drives the line.
const uint8_t line_active_value = 0x80;
const uint8_t line_idle_value = 0x00;

// Control register bit 4: the printer port raises IRQ 7.
const uint8_t port_irq_enable_bit = 0x10;
// Mask register bit 7: IRQ 7 masked.
const uint8_t irq7_mask_bit = 0x80;

void port_interrupt_on(void);
void port_interrupt_off(void);
void unmask_irq7(void);
void mask_irq7(void);

#endif
