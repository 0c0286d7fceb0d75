#include "platform/sim/sim.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include "platform/sim/changer.h"
#include "platform/sim/shared_line.h"

namespace lptbus {
namespace sim {
namespace {

enum TimelineEvent { KEY_EVENT, BREAK_EVENT };

int64_t clock_ns(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The virtual clock: time is what the operations have cost, and nothing
// waits for it.
class VirtualClock : public host::Clock {
public:
    explicit VirtualClock(const int64_t &now) : now_(now) {}
    int64_t now() override { return now_; }
    void sleep_until(int64_t) override {}

private:
    const int64_t &now_;
};

Sim *current = nullptr;
// Whether a program on a shared line has player 1 when LPTBUS_SIM_PLAYERS
// is unset.
bool changers_on_every_line = false;

// True when both paths name one existing file, through links or not.
bool same_file(const char *a, const char *b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// ---- Devices ----

void Device::drive(int64_t start, int64_t end) {
    if (end <= start) return;
    auto it = spans_.upper_bound(start);
    if (it != spans_.begin()) {
        auto prev = std::prev(it);
        if (prev->second >= start) {
            start = prev->first;
            end = std::max(end, prev->second);
            it = spans_.erase(prev);
        }
    }
    while (it != spans_.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = spans_.erase(it);
    }
    spans_.emplace(start, end);
    if (sim_) sim_->schedule_changed(start);
}

int64_t Device::send_frame(int64_t start, const char *bits, int64_t unit) {
    int64_t t = start;
    drive(t, t + 4 * unit);
    t += 4 * unit;
    for (const char *c = bits; *c; ++c) {
        t += unit;
        int64_t pulse = *c == '1' ? 2 * unit : unit;
        drive(t, t + pulse);
        t += pulse;
    }
    return t + unit;
}

bool Device::driving_at(int64_t t) {
    while (!spans_.empty() && spans_.begin()->second <= t) spans_.erase(spans_.begin());
    return !spans_.empty() && spans_.begin()->first <= t;
}

int64_t Device::next_change(int64_t from, bool active) {
    while (!spans_.empty() && spans_.begin()->second <= from) spans_.erase(spans_.begin());
    if (spans_.empty()) return active ? from : never;
    auto first = spans_.begin();
    bool driving = first->first <= from;
    if (driving != active) return from;
    return active ? first->second : first->first;
}

void Device::wake_at(int64_t t) {
    wake_ = t;
    if (sim_ && t != never) sim_->schedule_changed(t);
}


// ---- The machine ----

Sim::Sim(const Options &options)
    : options_(options),
      clock_(options.real_clock ? static_cast<host::Clock *>(new host::RealClock) : new VirtualClock(now_)),
      pacer_(*clock_),
      keys_(pacer_, host::key_on_terminal),
      vector_(reinterpret_cast<bus_vector>(&host::bios_irq7_handler)) {
    // The time of day moves in steps of 10 ms from a whole step.
    epoch_ns_ = options.epoch_ns >= 0 ? options.epoch_ns : clock_ns(CLOCK_REALTIME);
    epoch_ns_ -= epoch_ns_ % (10 * ms);
    add_device(std::make_unique<Script>());
    // The trace's file is opened by open_trace() once every setting has
    // been accepted, or as the machine ends.
    if (!options_.trace_path.empty()) {
        trace_ = open_memstream(&trace_body_, &trace_size_);
        trace_stamp_ = 0;  // the header ends at #0
    }
}

void Sim::drop_trace() {
    if (trace_) fclose(trace_);
    trace_ = nullptr;
    free(trace_body_);
    trace_body_ = nullptr;
}

bool Sim::open_trace() {
    if (trace_file_ || options_.trace_path.empty()) return true;
    trace_file_ = fopen(options_.trace_path.c_str(), "we");
    return trace_file_ != nullptr;
}

Sim::~Sim() { shutdown(); }

bus_vector Sim::bios_vector() const { return reinterpret_cast<bus_vector>(&host::bios_irq7_handler); }

Device &Sim::add_device(std::unique_ptr<Device> device) {
    device->sim_ = this;
    devices_.push_back(std::move(device));
    device_active_.push_back(0);
    next_event_ = now_;
    return *devices_.back();
}

void Sim::schedule_key(int64_t t) {
    timeline_.emplace(t, KEY_EVENT);
    next_event_ = std::min(next_event_, t);
}

void Sim::schedule_break(int64_t t) {
    timeline_.emplace(t, BREAK_EVENT);
    next_event_ = std::min(next_event_, t);
}

void Sim::idle_until(int64_t t) {
    // Event by event, so that an interrupt is taken when it comes.
    while (now_ < t) {
        now_ = std::min(t, std::max(next_event_, now_ + 1));
        after_operation();
    }
}

uint8_t Sim::read_data() {
    uint8_t v = data_;
    cost(data_read_cost);
    return v;
}

void Sim::write_data(uint8_t value) {
    settle();
    bool active = (value & 0x80) != 0;
    if (active != host_active_ && shared_) shared_->before_drive(*this);
    data_ = value;
    if (active != host_active_) {
        host_active_ = active;
        if (trace_) trace_value(now_, 1, active);
        evaluate_line(now_);
        next_event_ = now_;  // a device may have answered the edge
    }
    cost(port_write_cost);
}

uint8_t Sim::read_status() {
    if (shared_) shared_->catch_up(*this, true);
    settle();
    uint8_t v = status_other_bits | (line_active_ ? 0 : status_line_idle);
    cost(status_read_cost);
    return v;
}

uint8_t Sim::read_control() {
    uint8_t v = control_;
    cost(control_read_cost);
    return v;
}

void Sim::write_control(uint8_t value) {
    // Whether a return to idle latches the interrupt changes now: the line
    // must be known up to here.
    if (shared_) shared_->catch_up(*this, true);
    control_ = value;
    cost(port_write_cost);
}

uint8_t Sim::read_irq_mask() {
    uint8_t v = mask_;
    cost(pic_access_cost);
    return v;
}

void Sim::write_irq_mask(uint8_t value) {
    mask_ = value;
    cost(pic_access_cost);
}

void Sim::end_of_interrupt() {
    in_service_ = false;
    cost(pic_access_cost);
}

void Sim::disable_interrupts() {
    interrupt_flag_ = false;
    cost(interrupt_flag_cost);
}

void Sim::enable_interrupts() {
    interrupt_flag_ = true;
    cost(interrupt_flag_cost);
}

bus_vector Sim::get_bus_vector() {
    bus_vector v = vector_;
    cost(dos_call_cost);
    return v;
}

void Sim::set_bus_vector(bus_vector vector) {
    vector_ = vector;
    cost(dos_call_cost);
}

bus_vector Sim::handler_vector(line_handler handler) { return reinterpret_cast<bus_vector>(handler); }

void Sim::hook_ctrl_break(break_handler handler) {
    break_handler_ = handler;
    cost(dos_call_cost);
}

int Sim::key_waiting() {
    settle();
    int waiting = key_ || keys_.waiting();
    if (shared_) shared_->keep_pace(*this);
    cost(key_poll_cost);
    return waiting;
}

void Sim::time_of_day(struct time_of_day *now) {
    int64_t total_ms = (epoch_ns_ + now_) / 1000000;
    now->seconds = int32_t(total_ms / 1000);
    now->msecs = int16_t(total_ms % 1000 / 10 * 10);
    cost(dos_call_cost);
}

void Sim::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    if (host_active_) {
        // The program ended with the line driven: release it.
        host_active_ = false;
        data_ &= 0x7F;
        if (trace_) trace_value(now_, 1, false);
        evaluate_line(now_);
    }
    if (shared_) shared_->detach(*this);
    if (trace_) {
        fprintf(trace_, "#%lld\n", (long long)(now_ / us));
        // A trace that could not be written whole is reported as the
        // program ends.
        int err = ferror(trace_) ? EIO : 0;
        if (fflush(trace_) != 0) err = errno;
        if (fclose(trace_) != 0 && err == 0) err = errno;
        trace_ = nullptr;
        if (open_trace()) {
            trace_header();
            fwrite(trace_body_, 1, trace_size_, trace_file_);
            if (ferror(trace_file_) && err == 0) err = EIO;
            if (fclose(trace_file_) != 0 && err == 0) err = errno;
            trace_file_ = nullptr;
        } else if (err == 0) {
            err = errno;
        }
        free(trace_body_);
        trace_body_ = nullptr;
        if (err) host::fail_at_exit("cannot write trace " + options_.trace_path + " (" + strerror(err) + ")");
    }
}

// While the program's output is held up its main flow stands still, but on
// a shared line the machine goes on: the line, the devices and the
// interrupts (a monitor's handler keeps receiving, and drops what its
// buffer cannot hold), so the others are not held back.
bool Sim::output_blocked() {
    if (!shared_ || in_handler_ || shut_down_) return false;
    int64_t step = 1 * ms;
    now_ += step;
    pacer_.pass(step);
    shared_->keep_pace(*this);
    after_operation();
    return true;
}

int64_t Sim::next_due() {
    if (!options_.real_clock || shut_down_) return never;
    settle();
    if (irq_pending_ || next_event_ <= now_) return pacer_.schedule();
    if (next_event_ == never) return never;
    return pacer_.schedule() + (next_event_ - now_);
}

// Time passes as it would in a wait of no operations, each stretch up to
// the next event, so that a device acts and an interrupt is taken at its
// instant; the line handler then times the frame against the clock as in
// any other wait.
void Sim::run_due() {
    if (!options_.real_clock || shut_down_) return;
    int64_t behind = clock_->now() - pacer_.schedule();
    int64_t target = now_ + std::max(behind, int64_t(0));
    settle();
    while (now_ < target) {
        int64_t step = std::min(target, std::max(next_event_, now_ + 1)) - now_;
        now_ += step;
        pacer_.pass(step);
        after_operation();
    }
    if (shared_) shared_->keep_pace(*this);
    deliver_interrupts();
}

// Runs after an operation whenever something may be due: signals, events
// up to now, interrupts that can be delivered, Ctrl-Break for the main flow.
void Sim::after_operation() {
    if (host::signals_waiting) {
        host::signals_waiting = 0;
        if (int sig = host::pending_termination()) host::die_by_signal(sig);
        pending_breaks_ += host::take_breaks();
    }
    if (shared_) shared_->catch_up(*this, false);
    if (now_ >= next_event_) process_until(now_);
    deliver_interrupts();
    if (pending_breaks_ && !in_handler_) deliver_breaks();
}

// Takes every event, edge and wake-up up to and including t, in time
// order. A device's edge is any instant at which its drive differs from
// what the line last saw of it, so an edge at an instant where something
// else happens too, or at time 0, is taken all the same.
void Sim::process_until(int64_t t) {
    for (;;) {
        int64_t edge = never;
        Device *sleeper = nullptr;
        for (size_t i = 0; i < devices_.size(); ++i) {
            Device *d = devices_[i].get();
            edge = std::min(edge, d->next_change(processed_until_, device_active_[i]));
            if (sleeper == nullptr || d->wake_ < sleeper->wake_) sleeper = d;
        }
        int64_t wake = sleeper->wake_;
        int64_t event = timeline_.empty() ? never : timeline_.begin()->first;
        int64_t next = std::min(std::min(edge, event), wake);
        if (next > t) {
            next_event_ = shared_ ? std::min(next, shared_->due()) : next;
            break;
        }
        processed_until_ = std::max(processed_until_, next);
        if (next == event) {
            if (timeline_.begin()->second == KEY_EVENT) key_ = true;
            else ++pending_breaks_;
            timeline_.erase(timeline_.begin());
        } else if (next == edge) {
            evaluate_line(next);
        } else {
            // Edges at the same instant come first, so a device woken at t
            // sees a frame that another device starts at t.
            sleeper->wake_ = never;
            sleeper->woken(*this, next);
            evaluate_line(next);
        }
    }
    processed_until_ = t;
}

void Sim::evaluate_line(int64_t t) {
    bool active = host_active_;
    for (size_t i = 0; i < devices_.size(); ++i) {
        bool d = devices_[i]->driving_at(t);
        if (d != bool(device_active_[i])) {
            device_active_[i] = d;
            if (trace_) trace_value(t, int(i) + 2, d);
        }
        active = active || d;
    }
    if (shared_) shared_->publish(*this, t);
    if (active == line_active_) return;
    line_active_ = active;
    if (trace_) trace_value(t, 0, active);
    if (recording_) edges_.emplace_back(t, active);
    // The adapter raises IRQ 7 when the line returns to idle; the
    // controller latches one request while the port's interrupt is on.
    if (!active && (control_ & 0x10)) irq_pending_ = true;
    for (auto &d : devices_) d->line_changed(*this, t, active);
}

void Sim::deliver_interrupts() {
    while (irq_pending_ && !(mask_ & 0x80) && interrupt_flag_ && !in_service_ && !in_handler_) {
        irq_pending_ = false;
        in_service_ = true;
        in_handler_ = true;
        interrupt_flag_ = false;
        cost(interrupt_entry_cost);
        reinterpret_cast<line_handler>(vector_)();
        in_handler_ = false;
        interrupt_flag_ = true;  // restored by the return from interrupt
    }
}

void Sim::deliver_breaks() {
    while (pending_breaks_) {
        --pending_breaks_;
        if (break_handler_ == nullptr || break_handler_() == 0) host::die_by_signal(SIGINT);
    }
}

// ---- The trace: a Value Change Dump of the line and of who drives it ----

namespace {

// The identifier of a wire: '!' to '~', then two characters and more.
std::string vcd_id(size_t wire) {
    std::string id;
    do {
        id += char('!' + wire % 94);
        wire /= 94;
    } while (wire > 0);
    return id;
}

}  // namespace

// Wires of this program's own devices sit in the scope `bus`; those of
// another program's drivers on a shared line ("<program>/<driver>") in a
// scope of their own within it.
void Sim::trace_header() {
    fprintf(trace_file_, "$version lptbus simulated port $end\n$timescale 1 us $end\n");
    fprintf(trace_file_, "$scope module bus $end\n");
    fprintf(trace_file_, "$var wire 1 ! line $end\n$var wire 1 \" host $end\n");
    std::vector<std::string> scopes;
    for (size_t i = 0; i < devices_.size(); ++i) {
        const std::string &name = devices_[i]->name();
        size_t slash = name.find('/');
        if (slash == std::string::npos) {
            fprintf(trace_file_, "$var wire 1 %s %s $end\n", vcd_id(i + 2).c_str(), name.c_str());
        } else if (std::find(scopes.begin(), scopes.end(), name.substr(0, slash)) == scopes.end()) {
            std::string scope = name.substr(0, slash + 1);
            scopes.push_back(name.substr(0, slash));
            fprintf(trace_file_, "$scope module %s $end\n", scopes.back().c_str());
            for (size_t j = i; j < devices_.size(); ++j)
                if (devices_[j]->name().compare(0, scope.size(), scope) == 0)
                    fprintf(trace_file_, "$var wire 1 %s %s $end\n", vcd_id(j + 2).c_str(),
                            devices_[j]->name().c_str() + scope.size());
            fprintf(trace_file_, "$upscope $end\n");
        }
    }
    fprintf(trace_file_, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
    for (size_t i = 0; i < devices_.size() + 2; ++i) fprintf(trace_file_, "0%s\n", vcd_id(i).c_str());
    fprintf(trace_file_, "$end\n");
}

void Sim::trace_value(int64_t t, int wire, bool value) {
    int64_t stamp = t / us;
    if (stamp != trace_stamp_) {
        fprintf(trace_, "#%lld\n", (long long)stamp);
        trace_stamp_ = stamp;
    }
    fprintf(trace_, "%c%s\n", value ? '1' : '0', vcd_id(size_t(wire)).c_str());
}

// ---- Set-up ----

Sim &reset(const Options &options) {
    delete current;
    current = new Sim(options);
    use_port(current);
    return *current;
}

Sim *current_sim() { return current; }

void changers_by_default() { changers_on_every_line = true; }

Port *open_port(const char *setting, std::string *error) {
    Options options;
    const char *clock = getenv("LPTBUS_SIM_CLOCK");
    if (clock && strcmp(clock, "virtual") == 0) {
        options.real_clock = false;
    } else if (clock && strcmp(clock, "real") != 0) {
        *error = std::string("LPTBUS_SIM_CLOCK must be real or virtual (") + clock + ")";
        return nullptr;
    }
    if (const char *trace = getenv("LPTBUS_TRACE")) options.trace_path = trace;
    const char *script = getenv("LPTBUS_SIM_SCRIPT");
    const char *magazine = getenv("LPTBUS_SIM_MAGAZINE");
    if (magazine && !*magazine) magazine = nullptr;  // empty: the built-in one
    // Opening the trace would empty the file.
    for (const auto &input : {std::make_pair(script, "script"), std::make_pair(magazine, "magazine")}) {
        if (input.first && !options.trace_path.empty() && same_file(input.first, options.trace_path.c_str())) {
            *error = std::string("LPTBUS_TRACE names the ") + input.second + " (" + options.trace_path + ")";
            return nullptr;
        }
    }
    const char *line = strncmp(setting, "sim:", 4) == 0 ? setting + 4 : nullptr;
    Sim &sim = reset(options);
    const char *players = getenv("LPTBUS_SIM_PLAYERS");
    // On a shared line the changers are usually a program of their own.
    if (!players) players = line && !changers_on_every_line ? "" : "1";
    if (!add_changers(sim, players, error, magazine)) return nullptr;
    if (script) {
        if (!load_script(sim, script, error)) return nullptr;
    }
    if (line && !SharedLine::attach(sim, line, error)) return nullptr;
    // Only now, with every setting accepted, is anything opened for writing.
    if (!options.trace_path.empty()) {
        auto refuse = [&sim] {
            // The program leaves the line again; the trace is not written.
            sim.drop_trace();
            sim.shutdown();
            return nullptr;
        };
        if (line && same_file(shared_line_path(line).c_str(), options.trace_path.c_str())) {
            // Writing the trace would cut the line's file short under
            // every program on it.
            *error = "LPTBUS_TRACE names the shared line's file (" + options.trace_path + ")";
            return refuse();
        }
        if (!sim.open_trace()) {
            *error = "cannot write trace " + options.trace_path + " (" + strerror(errno) + ")";
            return refuse();
        }
    }
    return &sim;
}

}  // namespace sim
}  // namespace lptbus
