// The back end for a bus adapter on two GPIO lines under Linux:
// LPTBUS_PORT=/dev/gpiochipN:OUT,IN (see lines.h for the syntax).
//
// The wire: data register bit 7 drives OUT; the status register shows IN
// the way the printer port shows its line (0x78 while idle, 0x38 while
// active); each return of IN from active to idle is the line interrupt.
//
// Reception does not sample the line. The kernel timestamps every edge of
// IN in its interrupt handler, and the line handler's status reads are
// answered from those timestamps: the n-th read after the interrupt stands
// at the edge's timestamp plus the interrupt entry plus n status reads of
// 1.8 us, and gets the level at that instant (platform/host/timeline.h). A
// read that stands later than what the kernel can already have reported waits,
// asleep, for the next edge or until real time has passed it by
// report_margin_ns. So a frame is timed exactly however late the handler's
// thread is scheduled, and costs a few wake-ups instead of a spinning core.
// An edge reported with a timestamp behind a read already answered (late),
// or one that never came (a gap in the kernel's sequence numbers, or two
// edges in the same direction), is counted and shown by buscmd -d.
//
// The main flow runs on the shared pacing (platform/host/pacer.h): each
// write to OUT at its time on the schedule, never early, and a frame sent
// (interrupts disabled) at real-time priority when permitted. A status read of
// the main flow does not touch the device: it gives the level after the last
// edge reported, and only moves the schedule on.
//
// The line handler runs on a thread of its own, and the processor's
// interrupt flag is a lock, as on the ppdev back end: while the main flow
// has interrupts disabled nothing is delivered, and while a handler runs
// the main flow stops at its next port operation. Requests are latched in
// the handler's time: an interrupt edge while control bit 4 was set, at the
// edge's own timestamp.
#ifndef LPTBUS_PLATFORM_GPIO_H
#define LPTBUS_PLATFORM_GPIO_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/gpio/io.h"
#include "platform/host/host.h"
#include "platform/host/pacer.h"
#include "platform/host/timeline.h"

namespace lptbus {
namespace gpio {

using host::Clock;
using host::Timeline;
using host::TimedReads;

// How long the kernel may take to report an edge after its timestamp (its
// interrupt thread runs the report). An edge reported later than this
// behind a read that was waiting for it is late.
constexpr int64_t report_margin_ns = 5000000;
// When the line is quiet, the handler waits this much longer than the
// margin, so that the reads that follow are answered in one go.
constexpr int64_t quiet_batch_ns = 1000000;

constexpr uint8_t status_idle = 0x78;
constexpr uint8_t status_active = 0x38;
constexpr uint8_t control_irq_enable = 0x10;
constexpr uint8_t mask_irq7 = 0x80;
constexpr uint8_t initial_irq_mask = 0xB8;

struct Options {
    std::string device;     // the LPTBUS_PORT value, for messages
    bool realtime = true;   // send at real-time priority when permitted
};

// The main flow's real-time priority while it sends a frame: below the
// kernel's interrupt threads (50), which report IN's edges.
constexpr int realtime_level = 40;

class GpioPort : public Port, private host::EdgeSource {
public:
    GpioPort(Io &io, Clock &clock, const Options &options);
    ~GpioPort() override;

    // Takes the line's level and starts the handler thread. Returns false
    // (with the cause in `error`) when the thread cannot be started.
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
    // Stops the thread, sets OUT idle and releases the lines. Only the
    // first call does anything.
    void shutdown() override;
    void debug_notes(FILE *out) const override;
    std::string timing_warning() const override;

    // Whether frames were sent at real-time priority (false until one is
    // sent, and when the user may not have it).
    bool realtime_priority() const { return rt_priority_; }
    // Writes to OUT held up by more than missed_slot_ns while a frame was
    // being sent (interrupts disabled in the main flow).
    long missed_slots() const { return missed_.count(); }
    long late_events() const { return late_.load(); }
    long lost_edges() const { return lost_.load(); }
    long handlers_run() const { return handlers_run_.load(); }

private:
    bool reach(Timeline &timeline, int64_t t) override;
    void take_events();
    bool on_handler_thread() const;
    void main_flow_step();
    std::unique_lock<std::mutex> hold_state(int64_t cost);
    int64_t flow_time();
    bool irq_enabled_at(int64_t t) const;
    void now_deliverable();
    void set_main_priority(bool high);
    bool deliverable() const;
    static void *thread_entry(void *self);
    void thread_main();
    void run_handler(std::unique_lock<std::mutex> &lock);

    Io &io_;
    Clock &clock_;
    Options options_;
    host::Pacer pacer_;     // the main flow's
    host::KeyPoll keys_;
    host::MissedSlots missed_;

    // The edges of IN. Only the handler thread touches them.
    Timeline timeline_;
    TimedReads reads_;
    int64_t started_at_ = 0;
    uint32_t last_seqno_ = 0;
    std::atomic<bool> line_active_{false};  // after the last edge reported

    // Software state of the port, the controller and the processor. The
    // main flow changes it under mutex_ and only while no handler runs; a
    // running handler owns it.
    std::mutex mutex_;
    std::condition_variable changed_;
    uint8_t data_ = 0;
    uint8_t control_ = 0;
    // Each change of control bit 4 with the time it was made: whether an
    // edge raised an interrupt depends on the bit at the edge's timestamp.
    std::vector<std::pair<int64_t, bool>> irq_enable_changes_;
    uint8_t mask_ = initial_irq_mask;
    bus_vector vector_;
    bool cli_ = false;
    bool in_service_ = false;
    std::atomic<bool> stop_{false};
    // The timestamps of interrupt edges not yet delivered; one delivery
    // takes every request up to its own time, as the controller's one latch.
    std::deque<int64_t> requests_;
    // Since when nothing but the requests themselves kept one from being
    // delivered: a request is delivered at its time or at this, the later.
    int64_t ready_since_ = 0;
    long enabled_count_ = 0;
    long served_count_ = 0;
    std::atomic<bool> handler_running_{false};

    break_handler break_handler_ = nullptr;

    std::atomic<long> late_{0};
    std::atomic<long> lost_{0};
    std::atomic<long> handlers_run_{0};

    bool rt_tried_ = false;
    bool rt_priority_ = false;
    int main_policy_ = 0;
    struct sched_param main_param_ {};

    pthread_t thread_{};
    bool thread_started_ = false;
    bool shut_down_ = false;
};

// Opens the chip and the lines named by the LPTBUS_PORT value `value` and
// starts the back end. On a bad value or a failure returns null with the
// cause in `error` ("<chip>: ..." or "<value>: ..."), before anything is
// driven.
Port *open_port(const char *value, std::string *error);

}  // namespace gpio
}  // namespace lptbus

#endif
