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
// interrupt flag is a lock (platform/host/threaded.h): while the main flow
// has interrupts disabled nothing is delivered, and while a handler runs
// the main flow stops at its next port operation. Requests are latched in
// the handler's time: an interrupt edge while control bit 4 was set, at the
// edge's own timestamp.
#ifndef LPTBUS_PLATFORM_GPIO_H
#define LPTBUS_PLATFORM_GPIO_H

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/gpio/io.h"
#include "platform/host/host.h"
#include "platform/host/pacer.h"
#include "platform/host/threaded.h"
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

struct Options {
    std::string device;     // the LPTBUS_PORT value, for messages
    bool realtime = true;   // send at real-time priority when permitted
};

// The main flow runs at real-time priority while it sends a frame, when
// permitted (host::ThreadedPort::sending).
class GpioPort : public host::ThreadedPort, private host::EdgeSource {
public:
    GpioPort(Io &io, Clock &clock, const Options &options);
    ~GpioPort() override;

    // Takes the line's level and starts the handler thread. Returns false
    // (with the cause in `error`) when the thread cannot be started.
    bool start(std::string *error);

    uint8_t read_data() override;
    void write_data(uint8_t value) override;
    uint8_t read_status() override;
    void time_of_day(struct time_of_day *now) override;
    void debug_notes(FILE *out) const override;
    std::string timing_warning() const override;
    // A write to the device, which is safe in a signal's handler.
    void leave_line_at_once() override { io_.set_output(false); }

    // realtime_priority(): whether frames were sent at real-time priority
    // (false until one is sent, and when the user may not have it).
    // missed_slots(): writes to OUT held up by more than missed_slot_ns
    // while a frame was being sent (interrupts disabled in the main flow).
    long late_events() const { return late_.load(); }
    long lost_edges() const { return lost_.load(); }

private:
    bool reach(Timeline &timeline, int64_t t) override;
    void take_events();
    int64_t flow_time();
    bool irq_enabled_at(int64_t t) const;

    void find_requests() override { take_events(); }
    bool request_latched() const override { return !requests_.empty(); }
    void take_request() override;
    void handler_starts() override;
    void handler_done() override;
    void wait_for_line(std::unique_lock<std::mutex> &lock) override;
    void wake_thread() override { io_.wake(); }
    void control_written(uint8_t was, uint8_t value) override;
    void now_deliverable() override;
    void after_handlers(bool waited) override;
    int handler_key_waiting() override { return host::key_on_terminal(); }
    void leave_line() override;

    Io &io_;
    Options options_;

    // The edges of IN. Only the handler thread touches them.
    Timeline timeline_;
    TimedReads reads_;
    int64_t started_at_ = 0;
    uint32_t last_seqno_ = 0;
    std::atomic<bool> line_active_{false};  // after the last edge reported

    uint8_t data_ = 0;  // the last value written
    // Each change of control bit 4 with the time it was made: whether an
    // edge raised an interrupt depends on the bit at the edge's timestamp.
    std::vector<std::pair<int64_t, bool>> irq_enable_changes_;
    // The timestamps of interrupt edges not yet delivered; one delivery
    // takes every request up to its own time, as the controller's one latch.
    std::deque<int64_t> requests_;
    // Since when nothing but the requests themselves kept one from being
    // delivered: a request is delivered at its time or at this, the later.
    int64_t ready_since_ = 0;
    // The instant the handler being delivered was raised at.
    int64_t delivered_at_ = 0;

    std::atomic<long> late_{0};
    std::atomic<long> lost_{0};
};

// Opens the chip and the lines named by the LPTBUS_PORT value `value` and
// starts the back end. On a bad value or a failure returns null with the
// cause in `error` ("<chip>: ..." or "<value>: ..."), before anything is
// driven.
Port *open_port(const char *value, std::string *error);

}  // namespace gpio
}  // namespace lptbus

#endif
