#include "bus/adapter.h"

#include "bus/platform.h"

void port_interrupt_on(void) { plat_write_control(plat_read_control() | port_irq_enable_bit); }

void port_interrupt_off(void) { plat_write_control(plat_read_control() & (uint8_t)~port_irq_enable_bit); }

// The other seven interrupt lines keep their mask bits.
void unmask_irq7(void) { plat_write_irq_mask(plat_read_irq_mask() & (uint8_t)~irq7_mask_bit); }

void mask_irq7(void) { plat_write_irq_mask(plat_read_irq_mask() | irq7_mask_bit); }
