// What the runtime's C++ files share with one another and with crt0.asm.
#ifndef LPTBUS_DOS_RUNTIME_DOSRT_H
#define LPTBUS_DOS_RUNTIME_DOSRT_H

#include <stdint.h>

extern "C" {

// crt0.asm
__attribute__((noreturn)) void dosrt_terminate(uint32_t status);
uint32_t dosrt_get_vector(uint32_t number);
void dosrt_set_vector(uint32_t number, uint32_t vector);
extern char dosrt_argv0[];
extern char dosrt_break_entry[];
extern char dosrt_isr_entry[];
extern char dosrt_isr_stack[];  // the line interrupt's own stack
extern volatile uint8_t dosrt_isr_depth;  // non-zero inside the line interrupt
const uint16_t dosrt_isr_stack_size = 4096;
extern void (*volatile dosrt_isr_target)(void);

// start.cpp
extern char *dosrt_argv[];
uint32_t dosrt_init(void);

// stdio.cpp
void dosrt_flush_all(void);

// platform_dos.cpp
int dosrt_break(void);
void dosrt_record_startup(void);
void dosrt_release_bus(void);
}

static inline uint16_t dosrt_code_segment(void)
{
    uint16_t cs;
    __asm__("movw %%cs, %0" : "=r"(cs));
    return cs;
}

// A far pointer into this program: its segment and an offset in it.
static inline uint32_t dosrt_far_pointer(const void *near_pointer)
{
    return ((uint32_t)dosrt_code_segment() << 16) | ((uint32_t)(uintptr_t)near_pointer & 0xFFFFu);
}

#endif
