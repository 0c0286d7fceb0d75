#include "bus/receive.h"

#include "bus/adapter.h"
#include "bus/shared.h"

static char receive_buffer[receive_buffer_size];
static int32_t write_pos;
// busmon only: the next character the monitor prints. Only the monitor
// moves it; the receiver only reads it to know what is still unprinted.
static int32_t monitor_read_pos;
// busmon only: the frames the full ring had no room for, and their bits.
static int32_t dropped_frames;
static int32_t dropped_bits;

static enum receiver_kind kind = command_receiver;
static int32_t max_intervals = 200;

static bus_vector saved_bus_vector;
static int bus_irq_installed;

void receiver_setup(enum receiver_kind k) {
    for (int32_t i = 0; i < receive_buffer_size; ++i) receive_buffer[i] = 0;
    write_pos = 0;
    monitor_read_pos = 0;
    dropped_frames = 0;
    dropped_bits = 0;
    kind = k;
    max_intervals = 200;
    bus_irq_installed = 0;
}

int32_t measure_interval(int32_t limit) {
    uint8_t reference = plat_read_status();
    for (int32_t count = 0; count < limit; ++count) {
        if (plat_read_status() != reference) return count;
    }
    return -1;
}

// buscmd: the frame goes behind the previous one, or is dropped whole
// when it no longer fits. The bytes behind it are still zero.
static void append_frame(const char *text, int32_t length) {
    if (length > receive_buffer_size - write_pos) return;
    for (int32_t i = 0; i < length; ++i) shared_store(&receive_buffer[write_pos + i], text[i]);
    write_pos += length;
}

// busmon: the buffer is a ring. The unprinted text runs from the
// monitor's position to write_pos, where a zero byte always stands, so the
// monitor stops there. A frame is written only where nothing unprinted is
// overwritten, and dropped whole when the ring is truly full. The zero
// behind it is stored first and its first character last, so a reader
// never runs past the end of what is complete.
static void ring_frame(const char *text, int32_t length) {
    const int32_t n = receive_buffer_size;
    int32_t unprinted = (write_pos - shared_load(&monitor_read_pos) + n) % n;
    if (unprinted + length + 1 > n) {
        shared_store(&dropped_frames, dropped_frames + 1);
        shared_store(&dropped_bits, dropped_bits + length - 1);
        return;
    }
    int32_t end = (write_pos + length) % n;
    shared_store(&receive_buffer[end], (char)0);
    for (int32_t i = length - 1; i >= 0; --i) shared_store(&receive_buffer[(write_pos + i) % n], text[i]);
    write_pos = end;
}

void receive_frame(void) {
    int32_t intervals[200];
    int32_t n = 0;
    int32_t limit = first_interval_limit;
    while (n < max_intervals) {
        int32_t interval = measure_interval(limit);
        limit = interval_limit;
        if (interval < 0) break;
        intervals[n++] = interval;
    }
    // The odd intervals are the pulses; the gaps only lead to them.
    char text[101];
    int32_t length = 0;
    for (int32_t j = 1; j < n; j += 2) text[length++] = intervals[j] <= short_pulse_max ? '0' : '1';
    text[length++] = '\n';
    if (kind == command_receiver) append_frame(text, length);
    else ring_frame(text, length);
}

void bus_isr(void) {
    plat_disable_interrupts();
    receive_frame();
    plat_end_of_interrupt();
    plat_enable_interrupts();
}

void install_line_handler(line_handler handler) {
    bus_irq_installed = 1;
    plat_disable_interrupts();
    saved_bus_vector = plat_get_bus_vector();
    plat_set_bus_vector(plat_handler_vector(handler));
    unmask_irq7();
    plat_enable_interrupts();
}

void install_bus_irq(void) { install_line_handler(bus_isr); }

void remove_bus_irq(void) {
    if (!bus_irq_installed) return;
    plat_disable_interrupts();
    plat_set_bus_vector(saved_bus_vector);
    mask_irq7();
    plat_enable_interrupts();
    bus_irq_installed = 0;
}

char receive_buffer_at(int32_t pos) {
    if (pos < 0 || pos >= receive_buffer_size) return 0;
    return shared_load(&receive_buffer[pos]);
}

char take_monitor_char(void) {
    int32_t pos = monitor_read_pos;
    char c = shared_load(&receive_buffer[pos]);
    if (c != 0) shared_store(&monitor_read_pos, (pos + 1) % receive_buffer_size);
    return c;
}

int32_t receive_write_pos(void) { return write_pos; }

int32_t monitor_dropped_frames(void) { return shared_load(&dropped_frames); }

int32_t monitor_dropped_bits(void) { return shared_load(&dropped_bits); }
