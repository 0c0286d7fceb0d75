#include "platform/host/threaded.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>

namespace lptbus {
namespace host {
namespace {

// Puts `thread` at realtime_level, or at the highest level RLIMIT_RTPRIO
// allows when that is lower. 0, or the error.
int raise_priority(pthread_t thread) {
    struct sched_param param = {};
    param.sched_priority = realtime_level;
    int rc = pthread_setschedparam(thread, SCHED_FIFO, &param);
    struct rlimit limit;
    if (rc == EPERM && getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 &&
        limit.rlim_cur < rlim_t(realtime_level)) {
        param.sched_priority = int(limit.rlim_cur);
        rc = pthread_setschedparam(thread, SCHED_FIFO, &param);
    }
    return rc;
}

}  // namespace

ThreadedPort::ThreadedPort(Clock &clock, int (*terminal)(), Realtime realtime)
    : clock_(clock),
      main_pacer_(clock),
      keys_(main_pacer_, terminal),
      vector_(reinterpret_cast<bus_vector>(&bios_irq7_handler)),
      realtime_(realtime) {}

// Ctrl-Break and termination signals are taken here, and the main flow
// waits while a handler runs.
void ThreadedPort::take_signals_and_handlers() {
    if (signals_waiting) {
        signals_waiting = 0;
        if (int sig = pending_termination()) die_by_signal(sig);
        for (int presses = take_breaks(); presses > 0; --presses) {
            if (break_handler_ == nullptr || break_handler_() == 0) die_by_signal(SIGINT);
        }
    }
    bool waited = false;
    if (handler_running_.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !handler_running_.load(); });
        waited = true;
    }
    long run = handlers_run_.load(std::memory_order_acquire);
    if (run != handlers_seen_) {
        handlers_seen_ = run;
        after_handlers(waited);
    }
}

std::unique_lock<std::mutex> ThreadedPort::hold_state(int64_t cost) {
    if (on_handler_thread()) {
        handler_pass(cost);
        return std::unique_lock<std::mutex>();
    }
    main_flow_step();
    main_pacer_.pass(cost);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !handler_running_.load(); });
    return lock;
}

uint8_t ThreadedPort::read_control() {
    auto lock = hold_state(control_read_cost);
    return control_;
}

void ThreadedPort::write_control(uint8_t value) {
    {
        auto lock = hold_state(port_write_cost);
        uint8_t was = control_;
        control_ = value;
        control_written(was, value);
    }
    if (!on_handler_thread()) wake_thread();
}

uint8_t ThreadedPort::read_irq_mask() {
    auto lock = hold_state(pic_access_cost);
    return mask_;
}

void ThreadedPort::write_irq_mask(uint8_t value) {
    {
        auto lock = hold_state(pic_access_cost);
        if ((mask_ & mask_irq7) && !(value & mask_irq7) && !on_handler_thread()) now_deliverable();
        mask_ = value;
    }
    if (!on_handler_thread()) wake_thread();
}

void ThreadedPort::end_of_interrupt() {
    {
        auto lock = hold_state(pic_access_cost);
        if (in_service_ && !on_handler_thread()) now_deliverable();
        in_service_ = false;
    }
    if (!on_handler_thread()) wake_thread();
}

void ThreadedPort::disable_interrupts() {
    // A handler runs with interrupts disabled from start to end anyway.
    auto lock = hold_state(interrupt_flag_cost);
    if (on_handler_thread() || cli_) return;
    cli_ = true;
    lock.unlock();
    set_main_priority(true);
    // A frame is sent with interrupts disabled: its first edge comes at
    // the schedule's time or now, never out of a backlog.
    main_pacer_.restart();
}

void ThreadedPort::enable_interrupts() {
    auto lock = hold_state(interrupt_flag_cost);
    if (on_handler_thread() || !cli_) return;
    cli_ = false;
    now_deliverable();
    long enabled = ++enabled_count_;
    changed_.notify_all();
    lock.unlock();
    set_main_priority(false);
    // What came while interrupts were disabled is delivered now, before
    // the main flow goes on, as the processor would deliver it.
    wake_thread();
    lock.lock();
    changed_.wait(lock, [&] { return served_count_ >= enabled || stop_ || !thread_started_; });
}

bus_vector ThreadedPort::get_bus_vector() {
    auto lock = hold_state(dos_call_cost);
    return vector_;
}

void ThreadedPort::set_bus_vector(bus_vector vector) {
    auto lock = hold_state(dos_call_cost);
    vector_ = vector;
}

bus_vector ThreadedPort::handler_vector(line_handler handler) { return reinterpret_cast<bus_vector>(handler); }

void ThreadedPort::hook_ctrl_break(break_handler handler) {
    auto lock = hold_state(dos_call_cost);
    break_handler_ = handler;
}

int ThreadedPort::key_waiting() {
    if (on_handler_thread()) return handler_key_waiting();
    main_flow_step();
    int waiting = keys_.waiting();
    main_pacer_.pass(key_poll_cost);
    return waiting;
}

void ThreadedPort::read_time_of_day(struct time_of_day *now) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    now->seconds = int32_t(ts.tv_sec);
    now->msecs = int16_t(ts.tv_nsec / 10000000 * 10);
}

// A frame's edges come from spinning on the clock: at normal priority a
// busy machine takes the processor away for milliseconds in the middle.
void ThreadedPort::set_main_priority(bool high) {
    switch (realtime_) {
    case no_realtime:
        return;
    case handler_and_sending:
        if (!rt_priority_) return;
        if (high) {
            struct sched_param param = {};
            param.sched_priority = realtime_level;
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        } else {
            pthread_setschedparam(pthread_self(), main_policy_, &main_param_);
        }
        return;
    case sending:
        if (!high) {
            if (rt_priority_) pthread_setschedparam(pthread_self(), main_policy_, &main_param_);
            return;
        }
        if (rt_tried_ && !rt_priority_) return;
        if (!rt_tried_) pthread_getschedparam(pthread_self(), &main_policy_, &main_param_);
        rt_tried_ = true;
        rt_priority_ = raise_priority(pthread_self()) == 0;
        return;
    }
}

// ---- The handler thread ----

bool ThreadedPort::start(std::string *error) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    // Signals are for the main flow: the thread takes none but its own
    // faults.
    sigset_t all, old;
    sigfillset(&all);
    allow_crash_signals(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&thread_, &attr, thread_entry, this);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        *error = std::string("cannot start the line handler's thread (") + strerror(rc) + ")";
        return false;
    }
    thread_started_ = true;
    if (realtime_ == handler_and_sending) {
        pthread_getschedparam(pthread_self(), &main_policy_, &main_param_);
        rt_priority_ = raise_priority(thread_) == 0;
        // What is mapped now: the code, the receive buffer, both stacks.
        memory_locked_ = mlockall(MCL_CURRENT) == 0;
    }
    return true;
}

void *ThreadedPort::thread_entry(void *self) {
    static_cast<ThreadedPort *>(self)->thread_main();
    return nullptr;
}

bool ThreadedPort::deliverable() const {
    return request_latched() && !cli_ && !in_service_ && !(mask_ & mask_irq7) && !stop_;
}

void ThreadedPort::thread_main() {
    handler_thread_of_ = this;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (cli_) {
            // Interrupts are disabled: whatever comes waits until the
            // main flow enables them.
            lock_waits_.fetch_add(1);
            delivery_held();
            changed_.wait(lock, [this] { return !cli_ || stop_; });
            continue;
        }
        find_requests();
        if (deliverable()) {
            run_handler(lock);
            continue;
        }
        // Everything up to the last enabling of interrupts is dealt with.
        if (served_count_ != enabled_count_) {
            served_count_ = enabled_count_;
            changed_.notify_all();
        }
        wait_for_line(lock);
    }
}

void ThreadedPort::run_handler(std::unique_lock<std::mutex> &lock) {
    take_request();
    in_service_ = true;
    line_handler handler = reinterpret_cast<line_handler>(vector_);
    handler_running_.store(true);
    lock.unlock();
    handler_starts();
    handler();
    handler_returned();
    lock.lock();
    handler_done();
    handler_running_.store(false);
    handlers_run_.fetch_add(1);
    changed_.notify_all();
    if (handler_event_.fd() >= 0) handler_event_.wake();
}

int ThreadedPort::handler_event_fd() {
    if (handler_event_.fd() < 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!handler_event_.open()) return -1;
    }
    return handler_event_.fd();
}

void ThreadedPort::run_due() {
    if (handler_event_.fd() >= 0) handler_event_.drain();
    main_flow_step();
}

void ThreadedPort::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }
    if (thread_started_ && !on_handler_thread()) {
        wake_thread();
        pthread_join(thread_, nullptr);
    }
    // Whatever ended the program, the line is left idle.
    leave_line();
}

}  // namespace host
}  // namespace lptbus
