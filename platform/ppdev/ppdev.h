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
// interrupt (platform/host/threaded.h). The interrupt controller and
// control bit 4 (which ppdev does not let a program change) are kept in
// software: the kernel enables the port's interrupt itself when the port is
// claimed, and what it counts while bit 4 is off is dropped.
//
// A port without an IRQ is watched instead: the thread samples the status
// about every 300 us and starts a reception when a long active pulse (a
// frame's sync) returns to idle.
#ifndef LPTBUS_PLATFORM_PPDEV_H
#define LPTBUS_PLATFORM_PPDEV_H

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <string>

#include "platform/host/host.h"
#include "platform/host/pacer.h"
#include "platform/host/threaded.h"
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

class PpdevPort : public host::ThreadedPort {
public:
    PpdevPort(Io &io, host::Clock &clock, const Options &options);
    ~PpdevPort() override;

    uint8_t read_data() override;
    void write_data(uint8_t value) override;
    uint8_t read_status() override;
    void time_of_day(struct time_of_day *now) override;

    const Options &options() const { return options_; }

    // The lines `buscmd -d` prints about the port at its end: a missing
    // IRQ, real-time priority and locked memory when not had, the missed
    // slots, failed port operations.
    void debug_notes(FILE *out) const override;
    std::string timing_warning() const override;
    // A write to the device, which is safe in a signal's handler.
    void leave_line_at_once() override { io_.write_data(0x00); }

private:
    host::Pacer &pacer();
    void wire_operation_done(host::Pacer &p, int64_t cost);
    void sample_line(std::unique_lock<std::mutex> &lock);

    void find_requests() override;
    bool request_latched() const override { return pending_; }
    void take_request() override { pending_ = false; }
    void handler_starts() override;
    void handler_returned() override;
    void wait_for_line(std::unique_lock<std::mutex> &lock) override;
    void delivery_held() override { detector_.reset(); }
    void wake_thread() override { io_.wake(); }
    void control_written(uint8_t was, uint8_t value) override;
    void handler_pass(int64_t cost) override { handler_pacer_.pass(cost); }
    void after_handlers(bool waited) override;
    void leave_line() override;

    Io &io_;
    Options options_;

    uint8_t control_written_ = 0;  // the low four bits as the port has them
    bool pending_ = false;         // an interrupt request is latched

    // What the data register holds: the last value written.
    std::atomic<uint8_t> data_{0};

    host::Pacer handler_pacer_;
    SyncDetector detector_;
    std::atomic<int64_t> handler_end_{0};  // when the last handler returned
};

// Opens and claims `device` and starts its back end. On failure returns
// null with "<device>: <cause>" in `error`.
Port *open_port(const char *device, std::string *error);

}  // namespace ppdev
}  // namespace lptbus

#endif
