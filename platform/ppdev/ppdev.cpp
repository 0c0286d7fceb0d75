#include "platform/ppdev/ppdev.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>

namespace lptbus {
namespace ppdev {
namespace {

// The real-time priority of the handler thread, and of the main flow while
// it has interrupts disabled. Below the kernel's interrupt threads (50), so
// that the port's interrupt is still counted where those run as threads.
constexpr int realtime_level = 40;

// The handler thread's own port, so that an operation knows which flow of
// control it belongs to.
thread_local const PpdevPort *handler_thread_of = nullptr;

}  // namespace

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
    : io_(io),
      clock_(clock),
      options_(options),
      vector_(reinterpret_cast<bus_vector>(&host::bios_irq7_handler)),
      main_pacer_(clock),
      handler_pacer_(clock),
      keys_(main_pacer_, options.terminal) {
    control_written_ = io_.read_control() & 0x0F;
    control_ = control_written_;
    // What the data register held before the program: read once, as
    // nothing but the program itself changes it from then on.
    data_ = io_.read_data();
    // Counts from before the program started mean nothing to it.
    if (options_.has_irq) io_.clear_interrupts();
}

PpdevPort::~PpdevPort() { shutdown(); }

bool PpdevPort::on_handler_thread() const { return handler_thread_of == this; }

host::Pacer &PpdevPort::pacer() { return on_handler_thread() ? handler_pacer_ : main_pacer_; }

// Ctrl-Break and termination signals are taken here, and the main flow
// waits while a handler runs.
void PpdevPort::take_signals_and_handlers() {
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
    }
    // A handler held the processor: the main flow stood still from the
    // interrupt until the handler returned, and goes on from there.
    long run = handlers_run_.load(std::memory_order_acquire);
    if (run != handlers_seen_) {
        handlers_seen_ = run;
        main_pacer_.resume_after_interrupt(handler_end_.load());
    }
}

// For an operation on the software state, which costs `cost` on the
// schedule. The running handler owns the state and takes no lock; the main
// flow locks it once no handler runs.
std::unique_lock<std::mutex> PpdevPort::hold_state(int64_t cost) {
    if (on_handler_thread()) {
        handler_pacer_.pass(cost);
        return std::unique_lock<std::mutex>();
    }
    main_flow_step();
    main_pacer_.pass(cost);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !handler_running_.load(); });
    return lock;
}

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

uint8_t PpdevPort::read_control() {
    auto lock = hold_state(host::control_read_cost);
    return control_;
}

void PpdevPort::write_control(uint8_t value) {
    {
        auto lock = hold_state(host::port_write_cost);
        uint8_t was = control_;
        control_ = value;
        // ppdev takes the low four bits; bit 4 and above stay ours.
        if ((value & 0x0F) != control_written_) {
            control_written_ = value & 0x0F;
            io_.write_control(control_written_);
        }
        // While the bit was off the port raised nothing: drop what the
        // kernel counted meanwhile (our own frame's pulses, say).
        if (!(was & control_irq_enable) && (value & control_irq_enable) && options_.has_irq) io_.clear_interrupts();
    }
    if (!on_handler_thread()) io_.wake();
}

uint8_t PpdevPort::read_irq_mask() {
    auto lock = hold_state(host::pic_access_cost);
    return mask_;
}

void PpdevPort::write_irq_mask(uint8_t value) {
    {
        auto lock = hold_state(host::pic_access_cost);
        mask_ = value;
    }
    if (!on_handler_thread()) io_.wake();
}

void PpdevPort::end_of_interrupt() {
    {
        auto lock = hold_state(host::pic_access_cost);
        in_service_ = false;
    }
    if (!on_handler_thread()) io_.wake();
}

void PpdevPort::disable_interrupts() {
    // A handler runs with interrupts disabled from start to end anyway.
    auto lock = hold_state(host::interrupt_flag_cost);
    if (on_handler_thread() || cli_) return;
    cli_ = true;
    lock.unlock();
    set_main_priority(true);
    // A frame is sent with interrupts disabled: its first edge comes at
    // the schedule's time or now, never out of a backlog.
    main_pacer_.restart();
}

void PpdevPort::enable_interrupts() {
    auto lock = hold_state(host::interrupt_flag_cost);
    if (on_handler_thread() || !cli_) return;
    cli_ = false;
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

bus_vector PpdevPort::get_bus_vector() {
    auto lock = hold_state(host::dos_call_cost);
    return vector_;
}

void PpdevPort::set_bus_vector(bus_vector vector) {
    auto lock = hold_state(host::dos_call_cost);
    vector_ = vector;
}

bus_vector PpdevPort::handler_vector(line_handler handler) { return reinterpret_cast<bus_vector>(handler); }

void PpdevPort::hook_ctrl_break(break_handler handler) {
    auto lock = hold_state(host::dos_call_cost);
    break_handler_ = handler;
}

int PpdevPort::key_waiting() {
    if (on_handler_thread()) return 0;
    main_flow_step();
    int waiting = keys_.waiting();
    main_pacer_.pass(host::key_poll_cost);
    return waiting;
}

void PpdevPort::time_of_day(struct time_of_day *now) {
    if (!on_handler_thread()) main_flow_step();
    host::Pacer &p = pacer();
    // The time of day is the clock's: a schedule behind the clock goes on
    // from it, so that what is timed from this reading (the calibration's
    // million reads) takes its whole length after it.
    p.restart();
    p.catch_up(host::Pacer::relaxed);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    now->seconds = int32_t(ts.tv_sec);
    now->msecs = int16_t(ts.tv_nsec / 10000000 * 10);
    p.pass(host::dos_call_cost);
}

void PpdevPort::set_main_priority(bool high) {
    if (!rt_priority_) return;
    if (high) {
        struct sched_param param = {};
        param.sched_priority = realtime_level;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    } else {
        pthread_setschedparam(pthread_self(), main_policy_, &main_param_);
    }
}

bool PpdevPort::start(std::string *error) {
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
    if (options_.realtime) {
        pthread_getschedparam(pthread_self(), &main_policy_, &main_param_);
        struct sched_param param = {};
        param.sched_priority = realtime_level;
        rc = pthread_setschedparam(thread_, SCHED_FIFO, &param);
        struct rlimit limit;
        if (rc == EPERM && getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 &&
            limit.rlim_cur < rlim_t(realtime_level)) {
            param.sched_priority = int(limit.rlim_cur);
            rc = pthread_setschedparam(thread_, SCHED_FIFO, &param);
        }
        rt_priority_ = rc == 0;
        // What is mapped now: the code, the receive buffer, both stacks.
        memory_locked_ = mlockall(MCL_CURRENT) == 0;
    }
    return true;
}

void *PpdevPort::thread_entry(void *self) {
    static_cast<PpdevPort *>(self)->thread_main();
    return nullptr;
}

bool PpdevPort::deliverable() const {
    return pending_ && !cli_ && !in_service_ && !(mask_ & mask_irq7) && !stop_;
}

void PpdevPort::thread_main() {
    handler_thread_of = this;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (cli_) {
            // Interrupts are disabled: whatever comes waits until the
            // main flow enables them.
            lock_waits_.fetch_add(1);
            detector_.reset();
            changed_.wait(lock, [this] { return !cli_ || stop_; });
            continue;
        }
        if (options_.has_irq) {
            // Edges while the port's interrupt is off raise nothing; any
            // number of them while it is on latch one request, as the
            // interrupt controller would.
            if (io_.clear_interrupts() > 0 && (control_ & control_irq_enable)) pending_ = true;
        }
        if (deliverable()) {
            run_handler(lock);
            continue;
        }
        // Everything up to the last enabling of interrupts is dealt with.
        if (served_count_ != enabled_count_) {
            served_count_ = enabled_count_;
            changed_.notify_all();
        }
        if (options_.has_irq || !(control_ & control_irq_enable)) {
            detector_.reset();
            lock.unlock();
            io_.wait();
            lock.lock();
            continue;
        }
        sample_line(lock);
    }
}

void PpdevPort::run_handler(std::unique_lock<std::mutex> &lock) {
    pending_ = false;
    in_service_ = true;
    line_handler handler = reinterpret_cast<line_handler>(vector_);
    handler_running_.store(true);
    lock.unlock();
    handler_pacer_.restart();
    handler_pacer_.pass(host::interrupt_entry_cost);
    handler();
    int64_t end = clock_.now();
    lock.lock();
    handler_running_.store(false);
    handler_end_.store(end);
    handlers_run_.fetch_add(1);
    changed_.notify_all();
    detector_.reset();
}

void PpdevPort::sample_line(std::unique_lock<std::mutex> &lock) {
    lock.unlock();
    uint8_t status = io_.read_status();
    bool sync_ended = detector_.sample(clock_.now(), status);
    lock.lock();
    if (sync_ended && (control_ & control_irq_enable)) pending_ = true;
    if (deliverable() || stop_) return;
    lock.unlock();
    clock_.sleep_until(clock_.now() + sample_period_ns);
    lock.lock();
}

void PpdevPort::shutdown() {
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
    // Whatever ended the program, the line is left idle.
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
        *error = std::string(device) + ": " + cause;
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
