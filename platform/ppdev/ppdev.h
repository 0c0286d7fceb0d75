// The back end for a real printer port under Linux, through the kernel's
// ppdev driver: LPTBUS_PORT=/dev/parportN.
//
// The tools count port operations where they mean time: the delay loop
// reads the data register once an iteration, the receiver times pulses in
// status reads. The back end runs each flow of control (the main flow, the
// handler's thread) on a schedule of the operations' nominal costs, on
// CLOCK_MONOTONIC (platform/host/pacer.h): a data read returns what the
// program last wrote without a system call and only moves the schedule; a
// write to the line and a status read happen at their time on the schedule
// (a sleep, then a spin over the last millisecond); a keyboard poll looks at
// the terminal every few milliseconds and the time of day is read once the
// clock has caught up. After a line handler has run, the main flow goes on
// from where the handler returned.
//
// The line handler runs on a thread of its own that waits for the port's
// interrupt. The processor's interrupt flag becomes a lock: while the main
// flow has interrupts disabled the thread delivers nothing, enabling them
// returns once the thread has delivered what waited, and while a handler
// runs the main flow stops at its next port operation, as it would while an
// interrupt handler held the processor. The interrupt controller's mask,
// the vector, the in-service state and control bit 4 (which ppdev does not
// let a program change) are kept here, in software: the kernel enables the
// port's interrupt itself when the port is claimed, and what it counts
// while bit 4 is off is dropped.
//
// A port without an IRQ is watched instead: the thread samples the status
// about every 300 us and starts a reception when a long active pulse (a
// frame's sync) returns to idle.
#ifndef LPTBUS_PLATFORM_PPDEV_H
#define LPTBUS_PLATFORM_PPDEV_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/host/host.h"
#include "platform/host/pacer.h"
#include "platform/host/port.h"
#include "platform/ppdev/io.h"

namespace lptbus {
namespace ppdev {

// Without an IRQ: how often the status is sampled, how long an active
// pulse must have been seen to be a sync (a sync lasts 2400 us, a bit
// pulse at most 1200 us), and the longest gap between two samples across
// which a pulse still counts as seen throughout.
constexpr int64_t sample_period_ns = 300000;
constexpr int64_t sync_seen_min_ns = 1800000;
constexpr int64_t sample_gap_max_ns = 600000;

// The status register shows the line in bit 6 (the acknowledge input, the
// one that raises the port's interrupt): set while the line is idle.
constexpr uint8_t status_line_idle = 0x40;
// Control register bit 4, the port's interrupt enable, and mask register
// bit 7, IRQ 7 masked.
constexpr uint8_t control_irq_enable = 0x10;
constexpr uint8_t mask_irq7 = 0x80;
// The interrupt controller's mask as a program finds it: IRQ 7 masked.
constexpr uint8_t initial_irq_mask = 0xB8;

// Finds the end of a sync in status samples taken about every 300 us.
class SyncDetector {
public:
    // One sample of the status byte taken at `t`. True when it is the
    // first idle sample after the line was seen active, without a gap of
    // more than sample_gap_max_ns between samples, for at least
    // sync_seen_min_ns.
    bool sample(int64_t t, uint8_t status);
    void reset() { active_ = false; have_last_ = false; }

private:
    bool active_ = false;
    bool have_last_ = false;
    int64_t last_sample_ = 0;
    int64_t first_active_ = 0;
    int64_t last_active_ = 0;
};

struct Options {
    std::string device;        // for messages
    bool has_irq = true;       // false: sample the status instead
    bool realtime = true;      // ask for real-time priority and locked memory
    int (*terminal)() = host::key_on_terminal;  // non-zero while a key waits
};

class PpdevPort : public Port {
public:
    PpdevPort(Io &io, host::Clock &clock, const Options &options);
    ~PpdevPort() override;

    // Starts the handler thread. Returns false (with errno's cause in
    // `error`) when it cannot be started.
    bool start(std::string *error);

    uint8_t read_data() override;
    void write_data(uint8_t value) override;
    uint8_t read_status() override;
    uint8_t read_control() override;
    void write_control(uint8_t value) override;
    uint8_t read_irq_mask() override;
    void write_irq_mask(uint8_t value) override;
    void end_of_interrupt() override;
    void disable_interrupts() override;
    void enable_interrupts() override;
    bus_vector get_bus_vector() override;
    void set_bus_vector(bus_vector vector) override;
    bus_vector handler_vector(line_handler handler) override;
    void hook_ctrl_break(break_handler handler) override;
    int key_waiting() override;
    void time_of_day(struct time_of_day *now) override;
    // Stops the thread, writes the data register idle (0x00) and releases
    // the port. Only the first call does anything.
    void shutdown() override;

    // Writes and status reads that were held up by more than
    // host::missed_slot_ns while a frame was being sent (interrupts
    // disabled in the main flow) or timed (in the handler), and the longest
    // such hold-up.
    long missed_slots() const { return missed_.count(); }
    int64_t worst_miss_ns() const { return missed_.worst(); }
    // Handlers run, and how often the thread found interrupts disabled
    // when it had something to deliver.
    long handlers_run() const { return handlers_run_.load(); }
    long lock_waits() const { return lock_waits_.load(); }
    // When the main flow's next operation is due on the clock.
    int64_t main_schedule() const { return main_pacer_.schedule(); }
    bool realtime_priority() const { return rt_priority_; }
    bool memory_locked() const { return memory_locked_; }
    const Options &options() const { return options_; }

    // The lines `buscmd -d` prints about the port at its end: a missing
    // IRQ, real-time priority and locked memory when not had, the missed
    // slots, failed port operations.
    void debug_notes(FILE *out) const override;
    std::string timing_warning() const override;

private:
    bool on_handler_thread() const;
    host::Pacer &pacer();
    // At every operation of the main flow. Most find nothing to do: a
    // signal or a handler is rare.
    void main_flow_step() {
        if (host::signals_waiting || handler_running_.load(std::memory_order_acquire) ||
            handlers_run_.load(std::memory_order_acquire) != handlers_seen_)
            take_signals_and_handlers();
    }
    void take_signals_and_handlers();
    std::unique_lock<std::mutex> hold_state(int64_t cost);
    void wire_operation_done(host::Pacer &p, int64_t cost);
    void set_main_priority(bool high);
    static void *thread_entry(void *self);
    void thread_main();
    bool deliverable() const;
    void run_handler(std::unique_lock<std::mutex> &lock);
    void sample_line(std::unique_lock<std::mutex> &lock);

    Io &io_;
    host::Clock &clock_;
    Options options_;

    // Software state of the port, the controller and the processor. The
    // main flow changes it under mutex_ and only while no handler runs; a
    // running handler owns it.
    std::mutex mutex_;
    std::condition_variable changed_;
    uint8_t control_ = 0;       // bit 4 here, bits 0-3 mirror the port's
    uint8_t control_written_ = 0;
    uint8_t mask_ = initial_irq_mask;
    bus_vector vector_;
    bool cli_ = false;          // the main flow has interrupts disabled
    bool pending_ = false;      // an interrupt request is latched
    bool in_service_ = false;   // delivered and not yet acknowledged
    bool stop_ = false;
    long enabled_count_ = 0;    // times the main flow enabled interrupts
    long served_count_ = 0;     // of these, how many the thread has caught up with
    std::atomic<bool> handler_running_{false};

    break_handler break_handler_ = nullptr;

    // What the data register holds: the last value written.
    std::atomic<uint8_t> data_{0};

    host::Pacer main_pacer_;
    host::Pacer handler_pacer_;
    host::KeyPoll keys_;
    SyncDetector detector_;

    host::MissedSlots missed_;
    std::atomic<long> handlers_run_{0};
    std::atomic<int64_t> handler_end_{0};  // when the last handler returned
    long handlers_seen_ = 0;                // by the main flow
    std::atomic<long> lock_waits_{0};

    pthread_t thread_{};
    bool thread_started_ = false;
    bool rt_priority_ = false;
    bool memory_locked_ = false;
    int main_policy_ = 0;
    struct sched_param main_param_ {};
    bool shut_down_ = false;
};

// Opens and claims `device` and starts its back end. On failure returns
// null with "<device>: <cause>" in `error`.
Port *open_port(const char *device, std::string *error);

}  // namespace ppdev
}  // namespace lptbus

#endif
