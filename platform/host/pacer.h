// Pacing for the hosted back ends that run on the real clock.
//
// The tools measure time by counting platform operations: the delay loop
// counts data-register reads, the receiver counts status reads and bustime
// counts passes of its main loop, each pass one keyboard poll. On a hosted
// machine an operation takes whatever time it takes, so a back end gives
// each one a nominal cost (the table below, the same for every back end)
// and runs its flow of control on a schedule of those costs:
//
// - An operation that nobody outside the program can see (a read of the
//   data register shows only what the program wrote) only moves the
//   schedule on: pass(). So that a loop of such operations does not run away
//   from the clock, pass() looks at the clock once per check_period of the
//   schedule and, once the schedule is lead or more ahead, sleeps until the
//   clock has caught up. A long wait costs a hundred wake-ups a second and
//   no system call per operation.
// - An operation that acts on the wire or on the world (a write to the
//   line, a status read, a look at the terminal, the time of day) first lets
//   the clock catch up with the schedule: catch_up(). It never returns
//   before the clock has reached the schedule: a precise catch-up sleeps
//   until spin_window before it and spins the rest; a relaxed one only
//   sleeps. Then the operation, then finish() moves the schedule on by its
//   cost and says how far it was held up.
// - A flow whose schedule has fallen behind the clock (held up, or slower
//   than its costs) does not wait: it catches up by running its operations
//   back to back, so that counts of operations stay true to the clock. More
//   than max_lag behind, it gives up the time it missed and goes on from
//   the clock.
//
// A Pacer belongs to one flow of control (the main flow, or a line
// handler's thread) and is not shared between threads.
#ifndef LPTBUS_PLATFORM_HOST_PACER_H
#define LPTBUS_PLATFORM_HOST_PACER_H

#include <stdint.h>

#include <atomic>

namespace lptbus {
namespace host {

constexpr int64_t us = 1000;  // times are in nanoseconds
constexpr int64_t ms = 1000 * us;

// The nominal cost of each platform operation.
constexpr int64_t status_read_cost = 1800;   // one poll of the line
constexpr int64_t data_read_cost = 1600;     // one delay-loop iteration
constexpr int64_t port_write_cost = 1000;    // data and control writes
constexpr int64_t control_read_cost = 1000;
constexpr int64_t pic_access_cost = 1000;    // mask register, end of interrupt
constexpr int64_t interrupt_flag_cost = 100; // cli, sti
constexpr int64_t interrupt_entry_cost = 2 * us;
constexpr int64_t dos_call_cost = 20 * us;   // vectors, Ctrl-Break hook, time of day
constexpr int64_t key_poll_cost = 50 * us;

// How often pass() compares the schedule with the clock, and how far the
// schedule may run ahead before it sleeps: a wake-up costs tens of
// microseconds of CPU on a virtual machine, so a wait of cheap operations
// costs about 1% of a core at a 5 ms lead and half of that at 10 ms.
constexpr int64_t check_period = 1 * ms;
constexpr int64_t lead = 10 * ms;
// How long before the schedule a precise catch-up stops sleeping and
// spins. A wake-up comes late by tens of microseconds on a quiet machine,
// but by hundreds on a busy or virtual one: spinning the last millisecond
// keeps the edges of a frame as precise as spinning throughout. Only a frame
// being sent or timed, a status read of the main flow and the main flow
// just after a line interrupt spin at all.
constexpr int64_t spin_window = 1 * ms;
// How far the schedule may fall behind the clock before the time is given up.
constexpr int64_t max_lag = 100 * ms;
// After a line interrupt, how long the main flow keeps close to the clock,
// and how close: more than the longest quiet between two interrupts of one
// frame, and less than one keyboard poll.
constexpr int64_t close_after_interrupt = 10 * ms;
constexpr int64_t close_step = 20 * us;
// How often KeyPoll looks at the terminal, in time of the schedule: a key
// is seen within 10 ms. A loop that polls the keyboard sleeps at each look
// (the period is below the lead), once every 5 ms.
constexpr int64_t key_look_period = 5 * ms;
// An operation on the wire held up by more than this while a frame is being
// sent or timed has missed its slot.
constexpr int64_t missed_slot_ns = 50 * us;

// Nanoseconds on a clock that never goes back.
class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t now() = 0;
    // Sleeps until now() has reached t, or less long: a signal may end the
    // sleep early. Returns at once when t has passed.
    virtual void sleep_until(int64_t t) = 0;
};

// CLOCK_MONOTONIC.
class RealClock : public Clock {
public:
    int64_t now() override;
    void sleep_until(int64_t t) override;
};

class Pacer {
public:
    enum Wait { relaxed, precise };

    // The schedule starts at the clock's present time.
    explicit Pacer(Clock &clock);

    Clock &clock() { return clock_; }
    // Where the next operation is due, in the clock's time.
    int64_t schedule() const { return due_; }

    // An operation nobody sees: the schedule moves on by `cost`.
    void pass(int64_t cost) {
        due_ += cost;
        if (due_ >= next_check_) check();
    }

    // Before an operation on the wire or the world: returns once the clock
    // has reached the schedule (precise: by a spin over the last
    // spin_window; relaxed: by sleeping).
    void catch_up(Wait how);

    // After an operation that was caught up: moves the schedule on by
    // `cost` and returns how much longer after its due time this operation
    // ended than the previous one did after its own (0 or less when it was
    // not held up). A hold-up of several operations shows once, at the
    // first of them.
    int64_t finish(int64_t cost);

    // For a flow that stood still for reasons of its own (a frame begins,
    // a handler begins): a schedule behind the clock goes on from the
    // clock, and no hold-up is carried.
    void restart();

    // For the main flow after a line handler has run on a thread of its
    // own, from the interrupt until `t`: the main flow stood still there,
    // so its schedule goes on from t, back or forth from where it stood.
    // Then, until the clock reaches `t` + close_after_interrupt, the flow
    // keeps within close_step of the clock (spinning), so that what it
    // counts between one interrupt and the next (bustime's passes) is true
    // to the clock; at rest it may run up to `lead` ahead, and the first
    // interrupt after a quiet spell is seen up to that late.
    void resume_after_interrupt(int64_t t);

private:
    void check();

    Clock &clock_;
    int64_t due_;
    int64_t next_check_;
    int64_t last_late_ = 0;
    int64_t close_until_ = 0;
};

// The keyboard poll of a back end: a person's key is soon enough seen if
// the terminal is looked at every few milliseconds, so `look` (a system
// call) runs at most once per key_look_period of the schedule, after a
// relaxed catch-up; polls in between answer what the last look saw. The
// poll's cost is charged by the caller, like any operation's.
class KeyPoll {
public:
    KeyPoll(Pacer &pacer, int (*look)());
    int waiting();

private:
    Pacer &pacer_;
    int (*look_)();
    int64_t next_look_;
    int seen_ = 0;
};

// Operations on the wire that missed their slot while a frame was being
// sent or timed: how many, and the longest hold-up. Any thread may note.
class MissedSlots {
public:
    // Counts `held_up` (from Pacer::finish) when it exceeds missed_slot_ns.
    void note(int64_t held_up);
    long count() const { return count_.load(); }
    int64_t worst() const { return worst_.load(); }

private:
    std::atomic<long> count_{0};
    std::atomic<int64_t> worst_{0};
};

}  // namespace host
}  // namespace lptbus

#endif
