// The MS-DOS back end: the printer port at 0x378, the 8259 at 0x20/0x21,
// the processor's interrupt flag, and the DOS services for vectors,
// Ctrl-Break, the keyboard and the time of day.
#include "bus/platform.h"

#include "runtime/dosrt.h"

namespace {

const uint16_t port_data = 0x378;
const uint16_t port_status = 0x379;
const uint16_t port_control = 0x37A;
const uint16_t pic_command = 0x20;
const uint16_t pic_mask = 0x21;
const uint8_t pic_end_of_interrupt = 0x20;
const uint8_t bus_vector_number = 0x0F;
const uint8_t irq7_mask_bit = 0x80;
const uint8_t key_ctrl_c = 0x03;

inline uint8_t in_byte(uint16_t port)
{
    uint8_t value;
    __asm__ volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port));
    return value;
}

inline void out_byte(uint16_t port, uint8_t value)
{
    __asm__ volatile("outb %b0, %w1" : : "a"(value), "Nd"(port));
}

volatile break_handler hooked_break;
uint32_t startup_bus_vector;

// INT 21h 0Bh: AL is FFh while a character is waiting on standard input.
int dos_input_waiting(void)
{
    uint32_t ax = 0x0B00;
    __asm__ volatile("int $0x21" : "+a"(ax) : : "cc", "memory");
    return (ax & 0xFF) != 0;
}

// INT 16h 01h: the character of the next key in the BIOS buffer, without
// taking it; -1 when the buffer is empty.
int bios_peek_key(void)
{
    uint32_t ax = 0x0100;
    uint8_t empty;
    __asm__ volatile("int $0x16; setz %1" : "+a"(ax), "=q"(empty) : : "cc", "memory");
    return empty ? -1 : (int)(ax & 0xFF);
}

// INT 16h 00h: takes the next key from the BIOS buffer.
void bios_take_key(void)
{
    uint32_t ax = 0x0000;
    __asm__ volatile("int $0x16" : "+a"(ax) : : "cc", "memory");
}

// Days from 1 January 1970 to the given date of the Gregorian calendar.
int32_t days_since_1970(int32_t year, int32_t month, int32_t day)
{
    if (month <= 2)
        year--;
    int32_t era = year / 400;  // DOS dates start in 1980: no negative years
    int32_t year_of_era = year - era * 400;
    int32_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int32_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

struct dos_date {
    uint32_t cx;  // year
    uint32_t dx;  // month in DH, day in DL
};

dos_date read_date(void)
{
    uint32_t ax = 0x2A00;
    dos_date date = {0, 0};
    __asm__ volatile("int $0x21" : "+a"(ax), "=c"(date.cx), "=d"(date.dx) : : "cc");
    return date;
}

// INT 21h 2Ch: CH hours, CL minutes, DH seconds, DL hundredths.
void read_time(uint32_t *cx, uint32_t *dx)
{
    uint32_t ax = 0x2C00;
    __asm__ volatile("int $0x21" : "+a"(ax), "=c"(*cx), "=d"(*dx) : : "cc");
}

}  // namespace

uint8_t plat_read_data(void) { return in_byte(port_data); }
void plat_write_data(uint8_t value) { out_byte(port_data, value); }
uint8_t plat_read_status(void) { return in_byte(port_status); }
uint8_t plat_read_control(void) { return in_byte(port_control); }
void plat_write_control(uint8_t value) { out_byte(port_control, value); }

uint8_t plat_read_irq_mask(void) { return in_byte(pic_mask); }
void plat_write_irq_mask(uint8_t value) { out_byte(pic_mask, value); }
void plat_end_of_interrupt(void) { out_byte(pic_command, pic_end_of_interrupt); }

void plat_disable_interrupts(void) { __asm__ volatile("cli" : : : "memory"); }

// Inside the line interrupt the flag is left clear: the interrupt's return
// sets it again. The adapter raises IRQ 7 anew while a frame is being
// timed, so an interrupt is often pending when a handler ends; it is then
// taken once the handler has returned, on an empty stack, rather than
// inside the handler, where frame after frame would nest ever deeper.
void plat_enable_interrupts(void)
{
    if (dosrt_isr_depth == 0)
        __asm__ volatile("sti" : : : "memory");
}

bus_vector plat_get_bus_vector(void) { return dosrt_get_vector(bus_vector_number); }

void plat_set_bus_vector(bus_vector vector) { dosrt_set_vector(bus_vector_number, vector); }

// All handlers enter through the one interrupt entry of crt0.asm, which
// calls the handler most recently asked for here. A program has one line
// handler.
bus_vector plat_handler_vector(line_handler handler)
{
    dosrt_isr_target = handler;
    return dosrt_far_pointer(dosrt_isr_entry);
}

// The program's exit 23h is crt0's entry from the start on; it calls the
// handler given here.
void plat_hook_ctrl_break(break_handler handler) { hooked_break = handler; }

// A Ctrl-C that DOS has not taken for itself (an emulator that never calls
// exit 23h leaves it in the keyboard buffer as the character 03h) is taken
// here and handled as DOS would have: the break handler runs, and the poll
// goes on when the handler lets the program go on.
int plat_key_waiting(void)
{
    while (dos_input_waiting()) {
        if (bios_peek_key() != key_ctrl_c)
            return 1;
        bios_take_key();
        dosrt_break();
    }
    return 0;
}

void plat_time_of_day(struct time_of_day *now)
{
    // Read the date on both sides of the time: at midnight the time may
    // belong to the second date.
    dos_date date;
    uint32_t cx, dx;
    for (;;) {
        date = read_date();
        read_time(&cx, &dx);
        dos_date again = read_date();
        if (again.cx == date.cx && again.dx == date.dx)
            break;
    }
    int32_t year = (int32_t)(date.cx & 0xFFFF);
    int32_t month = (int32_t)((date.dx >> 8) & 0xFF);
    int32_t day = (int32_t)(date.dx & 0xFF);
    uint32_t seconds = (uint32_t)days_since_1970(year, month, day) * 86400u +
                       ((cx >> 8) & 0xFF) * 3600u + (cx & 0xFF) * 60u + ((dx >> 8) & 0xFF);
    now->seconds = (int32_t)seconds;
    now->msecs = (int16_t)((dx & 0xFF) * 10);
}

extern "C" {

// Ctrl-Break, from exit 23h or from the keyboard poll. With a handler: its
// non-zero result lets the program go on; zero ends it at once with status
// 0. Without one, the program ends with status 0, standard output flushed.
// Either way the line interrupt is given back first.
int dosrt_break(void)
{
    break_handler handler = hooked_break;
    if (handler) {
        if (handler())
            return 1;
    } else {
        dosrt_flush_all();
    }
    dosrt_release_bus();
    dosrt_terminate(0);
}

void dosrt_record_startup(void) { startup_bus_vector = dosrt_get_vector(bus_vector_number); }

// At every end of the program: if vector 0x0F still enters this program,
// which is about to leave memory, put back the vector it found at the start
// and mask IRQ 7.
void dosrt_release_bus(void)
{
    uint32_t vector = dosrt_get_vector(bus_vector_number);
    if ((vector >> 16) != dosrt_code_segment())
        return;
    plat_disable_interrupts();
    dosrt_set_vector(bus_vector_number, startup_bus_vector);
    out_byte(pic_mask, in_byte(pic_mask) | irq7_mask_bit);
    plat_enable_interrupts();
}

}  // extern "C"
