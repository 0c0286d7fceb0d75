#include "platform/gpio/gpio.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>

namespace lptbus {
namespace gpio {
namespace {

thread_local const GpioPort *handler_thread_of = nullptr;

}  // namespace

GpioPort::GpioPort(Io &io, Clock &clock, const Options &options)
    : io_(io),
      clock_(clock),
      options_(options),
      pacer_(clock),
      keys_(pacer_, host::key_on_terminal),
      reads_(timeline_, *this, host::status_read_cost),
      vector_(reinterpret_cast<bus_vector>(&host::bios_irq7_handler)) {}

GpioPort::~GpioPort() { shutdown(); }

bool GpioPort::on_handler_thread() const { return handler_thread_of == this; }

// ---- The edges of IN ----

// Takes what the kernel has reported into the timeline. The clock is read
// first: an edge before (now - margin) has been reported by now, so the
// level up to there is known once the events are taken.
void GpioPort::take_events() {
    int64_t now = clock_.now();
    Event events[128];
    int n;
    do {
        n = io_.take_events(events, 128);
        for (int i = 0; i < n; ++i) {
            const Event &e = events[i];
            uint32_t expected = last_seqno_ + 1;
            last_seqno_ = e.seqno;
            // Reflected in the level read at the start.
            if (e.t <= started_at_) continue;
            int found = timeline_.add(e.t, e.active);
            if (found & Timeline::edge_late) late_.fetch_add(1);
            // The kernel drops the oldest events when its buffer is full:
            // a gap in the sequence. Otherwise an edge it never saw shows
            // as two in the same direction.
            if (e.seqno > expected) lost_.fetch_add(long(e.seqno - expected));
            else if (found & Timeline::edge_repeated) lost_.fetch_add(1);
            if (!e.active && irq_enabled_at(e.t)) requests_.push_back(e.t);
        }
    } while (n == 128);
    timeline_.extend(now - report_margin_ns);
    line_active_.store(timeline_.level_now());
}

// The handler's reads wait here while they stand later than what is known.
bool GpioPort::reach(Timeline &timeline, int64_t t) {
    for (;;) {
        take_events();
        if (timeline.horizon() >= t) return true;
        if (stop_) return false;
        io_.wait(t + report_margin_ns + quiet_batch_ns);
    }
}

bool GpioPort::irq_enabled_at(int64_t t) const {
    bool on = false;
    for (const auto &change : irq_enable_changes_) {
        if (change.first > t) break;
        on = change.second;
    }
    return on;
}

// ---- The main flow ----

// At every operation of the main flow: Ctrl-Break and termination signals
// are taken here, and the main flow waits while a handler runs.
void GpioPort::main_flow_step() {
    if (host::signals_waiting) {
        host::signals_waiting = 0;
        if (int sig = host::pending_termination()) host::die_by_signal(sig);
        for (int presses = host::take_breaks(); presses > 0; --presses) {
            if (break_handler_ == nullptr || break_handler_() == 0) host::die_by_signal(SIGINT);
        }
    }
    if (handler_running_.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !handler_running_.load(); });
        // The handler held the processor: the main flow's time stood still.
        pacer_.restart();
    }
}

// For an operation on the software state, which costs `cost` on the main
// flow's schedule. The running handler owns the state and takes no lock;
// the main flow locks it once no handler runs.
std::unique_lock<std::mutex> GpioPort::hold_state(int64_t cost) {
    if (on_handler_thread()) return std::unique_lock<std::mutex>();
    main_flow_step();
    pacer_.pass(cost);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !handler_running_.load(); });
    return lock;
}

// Where the flow that makes a change stands in time: the handler at its
// next read; the main flow on its schedule, or at the clock when the
// schedule has fallen behind it.
int64_t GpioPort::flow_time() {
    return on_handler_thread() ? reads_.now() : std::max(pacer_.schedule(), clock_.now());
}

// Something that kept requests from being delivered has gone: from now on
// they are delivered at their own time. Called with the state held.
void GpioPort::now_deliverable() {
    if (on_handler_thread()) return;
    ready_since_ = std::max(ready_since_, flow_time());
}

uint8_t GpioPort::read_data() {
    if (on_handler_thread()) return data_;
    main_flow_step();
    pacer_.pass(host::data_read_cost);
    return data_;
}

void GpioPort::write_data(uint8_t value) {
    if (on_handler_thread()) {
        data_ = value;
        io_.set_output((value & 0x80) != 0);
        return;
    }
    main_flow_step();
    pacer_.catch_up(host::Pacer::precise);
    data_ = value;
    io_.set_output((value & 0x80) != 0);
    int64_t held_up = pacer_.finish(host::port_write_cost);
    if (cli_) missed_.note(held_up);
}

uint8_t GpioPort::read_status() {
    if (on_handler_thread()) return reads_.read() ? status_active : status_idle;
    main_flow_step();
    pacer_.pass(host::status_read_cost);
    return line_active_.load() ? status_active : status_idle;
}

uint8_t GpioPort::read_control() {
    auto lock = hold_state(host::control_read_cost);
    return control_;
}

void GpioPort::write_control(uint8_t value) {
    {
        auto lock = hold_state(host::port_write_cost);
        bool was = control_ & control_irq_enable;
        bool now = value & control_irq_enable;
        control_ = value;
        if (was != now) irq_enable_changes_.emplace_back(flow_time(), now);
    }
    if (!on_handler_thread()) io_.wake();
}

uint8_t GpioPort::read_irq_mask() {
    auto lock = hold_state(host::pic_access_cost);
    return mask_;
}

void GpioPort::write_irq_mask(uint8_t value) {
    {
        auto lock = hold_state(host::pic_access_cost);
        if ((mask_ & mask_irq7) && !(value & mask_irq7)) now_deliverable();
        mask_ = value;
    }
    if (!on_handler_thread()) io_.wake();
}

void GpioPort::end_of_interrupt() {
    {
        auto lock = hold_state(host::pic_access_cost);
        if (in_service_) now_deliverable();
        in_service_ = false;
    }
    if (!on_handler_thread()) io_.wake();
}

void GpioPort::disable_interrupts() {
    auto lock = hold_state(host::interrupt_flag_cost);
    if (on_handler_thread() || cli_) return;
    cli_ = true;
    lock.unlock();
    set_main_priority(true);
    // What follows is timed (a frame is sent): it begins now, not where a
    // schedule that fell behind the clock would put it.
    pacer_.restart();
}

void GpioPort::enable_interrupts() {
    auto lock = hold_state(host::interrupt_flag_cost);
    if (on_handler_thread() || !cli_) return;
    cli_ = false;
    now_deliverable();
    long enabled = ++enabled_count_;
    changed_.notify_all();
    lock.unlock();
    set_main_priority(false);
    // What came while interrupts were disabled is delivered now, before
    // the main flow goes on, as the processor would deliver it.
    io_.wake();
    lock.lock();
    changed_.wait(lock, [&] { return served_count_ >= enabled || stop_ || !thread_started_; });
}

bus_vector GpioPort::get_bus_vector() {
    auto lock = hold_state(host::dos_call_cost);
    return vector_;
}

void GpioPort::set_bus_vector(bus_vector vector) {
    auto lock = hold_state(host::dos_call_cost);
    vector_ = vector;
}

bus_vector GpioPort::handler_vector(line_handler handler) { return reinterpret_cast<bus_vector>(handler); }

void GpioPort::hook_ctrl_break(break_handler handler) {
    auto lock = hold_state(host::dos_call_cost);
    break_handler_ = handler;
}

int GpioPort::key_waiting() {
    if (on_handler_thread()) return host::key_on_terminal();
    main_flow_step();
    int key = keys_.waiting();
    pacer_.pass(host::key_poll_cost);
    return key;
}

void GpioPort::time_of_day(struct time_of_day *now) {
    if (!on_handler_thread()) {
        main_flow_step();
        // The time of day is the clock's: a schedule behind the clock
        // goes on from it (see the ppdev back end).
        pacer_.restart();
        pacer_.catch_up(host::Pacer::relaxed);
        pacer_.finish(host::dos_call_cost);
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    now->seconds = int32_t(ts.tv_sec);
    now->msecs = int16_t(ts.tv_nsec / 10000000 * 10);
}

// A frame's edges come from spinning on the clock: at normal priority a
// busy machine takes the processor away for milliseconds in the middle.
void GpioPort::set_main_priority(bool high) {
    if (!options_.realtime) return;
    if (!high) {
        if (rt_priority_) pthread_setschedparam(pthread_self(), main_policy_, &main_param_);
        return;
    }
    if (rt_tried_ && !rt_priority_) return;
    if (!rt_tried_) pthread_getschedparam(pthread_self(), &main_policy_, &main_param_);
    rt_tried_ = true;
    struct sched_param param = {};
    param.sched_priority = realtime_level;
    int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    struct rlimit limit;
    if (rc == EPERM && getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 &&
        limit.rlim_cur < rlim_t(realtime_level)) {
        param.sched_priority = int(limit.rlim_cur);
        rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    }
    rt_priority_ = rc == 0;
}

// ---- The handler thread ----

bool GpioPort::start(std::string *error) {
    started_at_ = clock_.now();
    timeline_.reset(started_at_, io_.input_active());
    line_active_.store(timeline_.level_now());
    ready_since_ = started_at_;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    // Signals are for the main flow: the thread takes none.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&thread_, &attr, thread_entry, this);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        *error = std::string("cannot start the line handler's thread (") + strerror(rc) + ")";
        return false;
    }
    thread_started_ = true;
    return true;
}

void *GpioPort::thread_entry(void *self) {
    static_cast<GpioPort *>(self)->thread_main();
    return nullptr;
}

bool GpioPort::deliverable() const {
    return !requests_.empty() && !cli_ && !in_service_ && !(mask_ & mask_irq7) && !stop_;
}

void GpioPort::thread_main() {
    handler_thread_of = this;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (cli_) {
            // Interrupts are disabled: what comes waits in the kernel
            // until the main flow enables them.
            changed_.wait(lock, [this] { return !cli_ || stop_; });
            continue;
        }
        take_events();
        if (deliverable()) {
            run_handler(lock);
            continue;
        }
        // Everything up to the last enabling of interrupts is dealt with.
        if (served_count_ != enabled_count_) {
            served_count_ = enabled_count_;
            changed_.notify_all();
        }
        // Edges before the next delivery are no longer asked for.
        timeline_.forget_before(requests_.empty() ? timeline_.horizon() : requests_.front());
        lock.unlock();
        io_.wait(-1);
        lock.lock();
    }
}

void GpioPort::run_handler(std::unique_lock<std::mutex> &lock) {
    int64_t at = std::max(requests_.front(), ready_since_);
    while (!requests_.empty() && requests_.front() <= at) requests_.pop_front();
    in_service_ = true;
    line_handler handler = reinterpret_cast<line_handler>(vector_);
    handler_running_.store(true);
    lock.unlock();
    reads_.start(at + host::interrupt_entry_cost);
    handler();
    lock.lock();
    // A request latched meanwhile is delivered as the handler returns.
    ready_since_ = std::max(ready_since_, reads_.now());
    timeline_.forget_before(reads_.now());
    handler_running_.store(false);
    handlers_run_.fetch_add(1);
    changed_.notify_all();
}

void GpioPort::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }
    if (thread_started_ && !on_handler_thread()) {
        io_.wake();
        pthread_join(thread_, nullptr);
    }
    // Whatever ended the program, the bus is left idle.
    io_.set_output(false);
    io_.release();
}

void GpioPort::debug_notes(FILE *out) const {
    const char *program = host::program_name();
    const char *device = options_.device.c_str();
    if (rt_tried_ && !rt_priority_)
        fprintf(out, "%s: %s: sent without real-time priority (not permitted)\n", program, device);
    fprintf(out, "%s: %s: %ld late events, %ld lost edges\n", program, device, late_events(), lost_edges());
    long missed = missed_slots();
    if (missed == 0) {
        fprintf(out, "%s: %s: 0 missed slots\n", program, device);
    } else {
        fprintf(out, "%s: %s: %ld missed slots (held up more than %d us while sending a frame; worst %lld us)\n",
                program, device, missed, int(host::missed_slot_ns / 1000), (long long)(missed_.worst() / 1000));
    }
}

std::string GpioPort::timing_warning() const {
    // Received frames are timed from the kernel's timestamps: only lost or
    // late edges can make them wrong; a hold-up can stretch a frame sent.
    long missed = missed_slots(), late = late_events(), lost = lost_edges();
    if (missed == 0 && late == 0 && lost == 0) return std::string();
    return options_.device + ": frames may have been misread or stretched: " + std::to_string(missed) +
           " missed slots, " + std::to_string(late) + " late events, " + std::to_string(lost) + " lost edges";
}

Port *open_port(const char *value, std::string *error) {
    Selection selection;
    if (!parse_selection(value, &selection, error)) {
        *error = std::string(value) + ": " + *error;
        return nullptr;
    }
    DeviceIo *io = new DeviceIo;
    if (!io->open(selection, host::program_name(), error)) {
        delete io;
        return nullptr;
    }
    Options options;
    options.device = value;
    GpioPort *port = new GpioPort(*io, *new host::RealClock, options);
    if (!port->start(error)) {
        port->shutdown();
        *error = std::string(value) + ": " + *error;
        return nullptr;
    }
    return port;
}

}  // namespace gpio
}  // namespace lptbus
