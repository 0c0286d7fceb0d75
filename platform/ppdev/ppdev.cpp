#include "platform/ppdev/ppdev.h"

#include "platform/host/held.h"

#include <string.h>

namespace lptbus {
namespace ppdev {

// ---- The sync detector of a port without an IRQ ----

bool SyncDetector::sample(int64_t t, uint8_t status) {
    bool gap = have_last_ && t - last_sample_ > sample_gap_max_ns;
    have_last_ = true;
    last_sample_ = t;
    bool active = (status & status_line_idle) == 0;
    if (active) {
        // Across a long gap the line may have gone idle and back unseen.
        if (!active_ || gap) first_active_ = t;
        active_ = true;
        last_active_ = t;
        return false;
    }
    bool was_active = active_;
    active_ = false;
    return was_active && !gap && last_active_ - first_active_ >= sync_seen_min_ns;
}

// ---- The port ----

PpdevPort::PpdevPort(Io &io, host::Clock &clock, const Options &options)
    : ThreadedPort(clock, options.terminal, options.realtime ? handler_and_sending : no_realtime),
      io_(io),
      options_(options),
      handler_pacer_(clock) {
    control_written_ = io_.read_control() & 0x0F;
    control_ = control_written_;
    // What the data register held before the program: read once, as
    // nothing but the program itself changes it from then on.
    data_ = io_.read_data();
    // Counts from before the program started mean nothing to it.
    if (options_.has_irq) io_.clear_interrupts();
}

PpdevPort::~PpdevPort() { shutdown(); }

host::Pacer &PpdevPort::pacer() { return on_handler_thread() ? handler_pacer_ : main_pacer_; }

// A handler held the processor: the main flow stood still from the
// interrupt until the handler returned, and goes on from there.
void PpdevPort::after_handlers(bool) { main_pacer_.resume_after_interrupt(handler_end_.load()); }

// After a write to the line or a status read: a hold-up while a frame is
// being sent or timed is a missed slot.
void PpdevPort::wire_operation_done(host::Pacer &p, int64_t cost) {
    int64_t held_up = p.finish(cost);
    if (&p == &handler_pacer_ || cli_) missed_.note(held_up);
}

uint8_t PpdevPort::read_data() {
    if (on_handler_thread()) {
        handler_pacer_.pass(host::data_read_cost);
    } else {
        main_flow_step();
        main_pacer_.pass(host::data_read_cost);
    }
    return data_.load(std::memory_order_relaxed);
}

void PpdevPort::write_data(uint8_t value) {
    if (!on_handler_thread()) main_flow_step();
    host::Pacer &p = pacer();
    p.catch_up(host::Pacer::precise);
    io_.write_data(value);
    data_ = value;
    wire_operation_done(p, host::port_write_cost);
}

uint8_t PpdevPort::read_status() {
    if (!on_handler_thread()) main_flow_step();
    host::Pacer &p = pacer();
    p.catch_up(host::Pacer::precise);
    uint8_t value = io_.read_status();
    wire_operation_done(p, host::status_read_cost);
    return value;
}

void PpdevPort::control_written(uint8_t was, uint8_t value) {
    // ppdev takes the low four bits; bit 4 and above stay ours.
    if ((value & 0x0F) != control_written_) {
        control_written_ = value & 0x0F;
        io_.write_control(control_written_);
    }
    // While the bit was off the port raised nothing: drop what the
    // kernel counted meanwhile (our own frame's pulses, say).
    if (!(was & host::control_irq_enable) && (value & host::control_irq_enable) && options_.has_irq) io_.clear_interrupts();
}

void PpdevPort::time_of_day(struct time_of_day *now) {
    if (!on_handler_thread()) main_flow_step();
    host::Pacer &p = pacer();
    // The time of day is the clock's: a schedule behind the clock goes on
    // from it, so that what is timed from this reading (the calibration's
    // million reads) takes its whole length after it.
    p.restart();
    p.catch_up(host::Pacer::relaxed);
    read_time_of_day(now);
    p.pass(host::dos_call_cost);
}

// ---- The handler thread ----

void PpdevPort::find_requests() {
    if (options_.has_irq) {
        // Edges while the port's interrupt is off raise nothing; any
        // number of them while it is on latch one request, as the
        // interrupt controller would.
        if (io_.clear_interrupts() > 0 && (control_ & host::control_irq_enable)) pending_ = true;
    }
}

void PpdevPort::handler_starts() {
    handler_pacer_.restart();
    handler_pacer_.pass(host::interrupt_entry_cost);
}

void PpdevPort::handler_returned() {
    handler_end_.store(clock_.now());
    detector_.reset();
}

void PpdevPort::wait_for_line(std::unique_lock<std::mutex> &lock) {
    if (options_.has_irq || !(control_ & host::control_irq_enable)) {
        detector_.reset();
        lock.unlock();
        io_.wait();
        lock.lock();
        return;
    }
    sample_line(lock);
}

void PpdevPort::sample_line(std::unique_lock<std::mutex> &lock) {
    lock.unlock();
    uint8_t status = io_.read_status();
    bool sync_ended = detector_.sample(clock_.now(), status);
    lock.lock();
    if (sync_ended && (control_ & host::control_irq_enable)) pending_ = true;
    if (deliverable() || stop_) return;
    lock.unlock();
    clock_.sleep_until(clock_.now() + sample_period_ns);
    lock.lock();
}

void PpdevPort::leave_line() {
    io_.write_data(0x00);
    io_.release();
}

void PpdevPort::debug_notes(FILE *out) const {
    const char *program = host::program_name();
    const char *device = options_.device.c_str();
    if (!options_.has_irq)
        fprintf(out, "%s: %s: no IRQ: the line is sampled every %d us instead\n", program, device,
                int(sample_period_ns / 1000));
    if (options_.realtime && !rt_priority_)
        fprintf(out, "%s: %s: ran without real-time priority (not permitted)\n", program, device);
    if (options_.realtime && !memory_locked_)
        fprintf(out, "%s: %s: ran without locked memory (not permitted)\n", program, device);
    long missed = missed_slots();
    if (missed == 0) {
        fprintf(out, "%s: %s: 0 missed slots\n", program, device);
    } else {
        fprintf(out, "%s: %s: %ld missed slots (held up more than %d us while sending or timing a frame; worst %lld us)\n",
                program, device, missed, int(host::missed_slot_ns / 1000), (long long)(worst_miss_ns() / 1000));
    }
    if (io_.failures() > 0)
        fprintf(out, "%s: %s: %ld port operations failed (the last: %s)\n", program, device, io_.failures(),
                strerror(io_.last_error()));
}

std::string PpdevPort::timing_warning() const {
    long missed = missed_slots();
    if (missed == 0) return std::string();
    return options_.device + ": frames may have been misread or stretched: " + std::to_string(missed) +
           " missed slots (held up more than " + std::to_string(host::missed_slot_ns / 1000) +
           " us while sending or timing a frame; worst " + std::to_string(worst_miss_ns() / 1000) + " us)";
}

Port *open_port(const char *device, std::string *error) {
    DeviceIo *io = new DeviceIo;
    std::string cause;
    if (!io->open(device, &cause)) {
        delete io;
        *error = host::held_by_daemon(device) ? host::held_by_daemon_error(device) : std::string(device) + ": " + cause;
        return nullptr;
    }
    Options options;
    options.device = device;
    // -1 is a port without an IRQ; when the kernel does not say, trust
    // that there is one.
    options.has_irq = port_irq(io->port_number()) != -1;
    PpdevPort *port = new PpdevPort(*io, *new host::RealClock, options);
    if (!port->start(&cause)) {
        port->shutdown();
        *error = std::string(device) + ": " + cause;
        return nullptr;
    }
    return port;
}

}  // namespace ppdev
}  // namespace lptbus
