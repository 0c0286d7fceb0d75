// A back end whose line handler runs on a thread of its own.
//
// The interrupt controller (mask, vector, in-service state), the port's
// interrupt enable (control bit 4) and the processor's interrupt flag are
// kept here, in software. The flag becomes a lock: while the main flow has
// interrupts disabled the thread delivers nothing, enabling them returns
// once the thread has delivered what waited, and while a handler runs the
// main flow stops at its next port operation, as it would while an
// interrupt handler held the processor. The main flow also takes Ctrl-Break
// and termination signals at its operations; the thread takes no signal.
//
// A back end adds how the hardware is reached: the operations on the wire,
// and the hooks below, by which the thread finds and takes interrupt
// requests and waits for the line.
#ifndef LPTBUS_PLATFORM_HOST_THREADED_H
#define LPTBUS_PLATFORM_HOST_THREADED_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/host/host.h"
#include "platform/host/pacer.h"
#include "platform/host/port.h"
#include "platform/host/wake.h"

namespace lptbus {
namespace host {

// Control register bit 4, the port's interrupt enable, and mask register
// bit 7, IRQ 7 masked.
constexpr uint8_t control_irq_enable = 0x10;
constexpr uint8_t mask_irq7 = 0x80;
// The interrupt controller's mask as a program finds it: IRQ 7 masked.
constexpr uint8_t initial_irq_mask = 0xB8;

// Real-time priority: below the kernel's interrupt threads (50), so that
// the line's interrupts are still taken where those run as threads.
constexpr int realtime_level = 40;

class ThreadedPort : public Port {
public:
    // Who runs at real-time priority, when permitted.
    enum Realtime {
        no_realtime,
        // The handler thread from the start, and the main flow while it
        // has interrupts disabled; memory is locked at the start.
        handler_and_sending,
        // Only the main flow while it has interrupts disabled (a frame is
        // sent); asked for the first time a frame is sent.
        sending,
    };

    ThreadedPort(Clock &clock, int (*terminal)(), Realtime realtime);

    // Starts the handler thread. Returns false (with errno's cause in
    // `error`) when it cannot be started.
    bool start(std::string *error);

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
    // Stops the thread and leaves the line idle (leave_line()). Only the
    // first call does anything. A back end's destructor calls it.
    void shutdown() override;
    // The handler thread wakes handler_event_fd() after every handler.
    int handler_event_fd() override;
    void run_due() override;

    // Writes and status reads held up by more than missed_slot_ns while a
    // frame was being sent or timed, and the longest such hold-up.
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

protected:
    // ---- The back end's hooks. Those marked "held" run with the state
    // held (mutex_ locked, or on the running handler's thread). ----

    // Held, on the thread: latches the requests the hardware has raised.
    virtual void find_requests() = 0;
    // Held: whether a request is latched.
    virtual bool request_latched() const = 0;
    // Held, on the thread: a request is being delivered.
    virtual void take_request() = 0;
    // On the thread, nothing held: just before and after the handler runs.
    virtual void handler_starts() {}
    virtual void handler_returned() {}
    // Held, on the thread, after the handler has returned.
    virtual void handler_done() {}
    // On the thread, with `lock` held on entry and on return: nothing is
    // deliverable; waits for the hardware, or for wake_thread().
    virtual void wait_for_line(std::unique_lock<std::mutex> &lock) = 0;
    // Held, on the thread: interrupts are disabled, and the thread waits
    // until they are enabled.
    virtual void delivery_held() {}
    // Wakes the thread from wait_for_line().
    virtual void wake_thread() = 0;
    // Held: control has been written (control_ holds `value` already).
    virtual void control_written(uint8_t was, uint8_t value) = 0;
    // Held, in the main flow: something that kept requests from being
    // delivered (the mask, the in-service state, the flag) has gone.
    virtual void now_deliverable() {}
    // Where a handler's operation on the state costs `cost`.
    virtual void handler_pass(int64_t) {}
    // In the main flow, after one or more handlers have run; `waited` when
    // the main flow stopped for the last of them.
    virtual void after_handlers(bool waited) = 0;
    // What a handler finds at the keyboard.
    virtual int handler_key_waiting() { return 0; }
    // As the port shuts down, after the thread has stopped: leaves the
    // line idle and releases the hardware.
    virtual void leave_line() = 0;

    // ---- For the back end ----

    // Whether the caller is this port's handler thread: every operation
    // asks, so it costs a compare.
    bool on_handler_thread() const { return handler_thread_of_ == this; }
    // At every operation of the main flow. Most find nothing to do: a
    // signal or a handler is rare.
    void main_flow_step() {
        if (signals_waiting || handler_running_.load(std::memory_order_acquire) ||
            handlers_run_.load(std::memory_order_acquire) != handlers_seen_)
            take_signals_and_handlers();
    }
    // For an operation on the state, which costs `cost` on the schedule.
    // The running handler owns the state and takes no lock; the main flow
    // locks it once no handler runs.
    std::unique_lock<std::mutex> hold_state(int64_t cost);
    // Held: whether the thread would deliver a request now.
    bool deliverable() const;
    // The time of day from the real-time clock.
    static void read_time_of_day(struct time_of_day *now);

    Clock &clock_;
    Pacer main_pacer_;
    KeyPoll keys_;
    MissedSlots missed_;

    // Software state of the port, the controller and the processor. The
    // main flow changes it under mutex_ and only while no handler runs; a
    // running handler owns it.
    std::mutex mutex_;
    std::condition_variable changed_;
    uint8_t control_ = 0;
    uint8_t mask_ = initial_irq_mask;
    bus_vector vector_;
    bool cli_ = false;          // the main flow has interrupts disabled
    bool in_service_ = false;   // delivered and not yet acknowledged
    std::atomic<bool> stop_{false};

    // Whether real-time priority was asked for the main flow (sending),
    // and whether it was had.
    bool rt_tried_ = false;
    bool rt_priority_ = false;
    bool memory_locked_ = false;

private:
    // The handler thread's own port, so that an operation knows which flow
    // of control it belongs to.
    static inline thread_local const ThreadedPort *handler_thread_of_ = nullptr;

    void take_signals_and_handlers();
    void set_main_priority(bool high);
    static void *thread_entry(void *self);
    void thread_main();
    void run_handler(std::unique_lock<std::mutex> &lock);

    Realtime realtime_;
    long enabled_count_ = 0;    // times the main flow enabled interrupts
    long served_count_ = 0;     // of these, how many the thread has caught up with
    std::atomic<bool> handler_running_{false};
    break_handler break_handler_ = nullptr;

    std::atomic<long> handlers_run_{0};
    long handlers_seen_ = 0;    // by the main flow
    std::atomic<long> lock_waits_{0};

    // Made readable after every handler once handler_event_fd() has been
    // asked for; closed otherwise.
    WakeFd handler_event_;

    pthread_t thread_{};
    bool thread_started_ = false;
    int main_policy_ = 0;
    struct sched_param main_param_ {};
    bool shut_down_ = false;
};

}  // namespace host
}  // namespace lptbus

#endif
