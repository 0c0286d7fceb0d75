// The simulated printer port: the adapter, the interrupt controller, the
// processor's interrupt flag and the DOS services, modelled in virtual time.
//
// Every operation takes effect at the instant it starts and then advances
// the virtual clock by its cost. Devices on the line (scripted senders,
// simulated changers) drive it active over spans of virtual time; the line
// is a wired OR of them and of data register bit 7. See docs/simulated-port.md.
#ifndef LPTBUS_PLATFORM_SIM_H
#define LPTBUS_PLATFORM_SIM_H

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/pacer.h"
#include "platform/host/port.h"
#include "platform/sim/text_file.h"

namespace lptbus {
namespace sim {

// Virtual time is kept in nanoseconds; every operation costs its nominal
// cost, the same as on the other hosted back ends.
using host::us;
using host::ms;
constexpr int64_t never = INT64_MAX;

using host::status_read_cost;
using host::data_read_cost;
using host::port_write_cost;
using host::control_read_cost;
using host::pic_access_cost;
using host::interrupt_flag_cost;
using host::interrupt_entry_cost;
using host::dos_call_cost;
using host::key_poll_cost;

// The status register shows the line in bit 6, set while the line is idle;
// the other bits read as 0x38.
constexpr uint8_t status_line_idle = 0x40;
constexpr uint8_t status_other_bits = 0x38;

// The interrupt controller's mask register at start: IRQ 7 masked.
constexpr uint8_t initial_irq_mask = 0xB8;

class Sim;
class SharedLine;

// A device on the line. It drives the line active over spans of virtual
// time and may watch the line's edges to answer what it sees.
class Device {
public:
    explicit Device(std::string name) : name_(std::move(name)) {}
    virtual ~Device() = default;
    const std::string &name() const { return name_; }

    // Drives the line active over [start, end), which must not begin
    // before the current virtual time. Overlapping spans merge.
    void drive(int64_t start, int64_t end);
    // Sends `bits` as one frame from `start` with the given bit unit:
    // sync of 4 units, then per bit a 1-unit gap and a pulse of 1 unit
    // ('0') or 2 units ('1'), then the closing 1-unit gap. Returns the
    // time the closing gap ends.
    int64_t send_frame(int64_t start, const char *bits, int64_t unit);

    bool driving_at(int64_t t);
    // The first instant from `from` on at which the device's drive differs
    // from `active`, the drive last seen on the line; `never` if none.
    int64_t next_change(int64_t from, bool active);

    // Called at every edge of the line, whoever caused it.
    virtual void line_changed(Sim &, int64_t /*t*/, bool /*active*/) {}
    // How soon after an edge it has not yet seen the device may start to
    // drive the line in answer; `never` for a device that does not listen.
    virtual int64_t reaction_time() const { return never; }

    // Asks for one call of `woken` at virtual time t, replacing any earlier
    // request (`never` cancels it). A device that acts when nothing happens
    // on the line (a time-out, a think time) sets its next moment here.
    void wake_at(int64_t t);
    // Called at the requested time. What the device drives from t on is
    // on the line before any other device is woken or sees an edge at t.
    virtual void woken(Sim &, int64_t /*t*/) {}

private:
    friend class Sim;
    friend class SharedLine;
    Sim *sim_ = nullptr;
    std::string name_;
    int64_t wake_ = never;
    std::map<int64_t, int64_t> spans_;  // start -> end, disjoint
};

// The device that plays the script (LPTBUS_SIM_SCRIPT): its events are
// held compactly in time order and put on the line, or into the machine,
// as the clock reaches them. Tests also drive it directly.
class Script : public Device {
public:
    Script() : Device("script") {}

    // Events, in any order; the times must lie within latest_script_time.
    void add_frame(int64_t at, const char *bits, size_t count, int64_t unit);
    void add_pulse(int64_t at, int64_t length);
    void add_key(int64_t at);
    void add_break(int64_t at);
    // Puts the events added so far in time order and wakes at the first.
    void start();

    void woken(Sim &sim, int64_t t) override;

private:
    enum Kind { frame_event, pulse_event, key_event, break_event };
    struct Event {
        int64_t at;
        int64_t length;  // the bit unit of a frame, the length of a pulse
        uint64_t what;   // the kind, and a frame's place in bits_ above it
    };
    void add(int64_t at, int64_t length, Kind kind, uint64_t place = 0);

    std::deque<Event> events_;
    // Each frame's bit count (7 bits a byte, the last byte below 0x80),
    // then its bits, 8 a byte, the first in the lowest bit.
    std::deque<uint8_t> bits_;
    std::string frame_;  // the frame being put on the line
};

// Every time a script leads to lies within 10^12 ms (some 31 years) of
// virtual time, which leaves the port and the devices room to add to it.
constexpr int64_t latest_script_time = 1000000000000 * ms;

// Reads a script fed in pieces of any size. `name` is the file's name in
// the messages. No line may be longer than max_line: a frame of 20,000
// bits is some 20 KB.
class ScriptReader : public LineReader {
public:
    ScriptReader(Sim &sim, std::string name);

private:
    bool end_line(const std::string &line) override;
    // Hands the events to the machine.
    bool finished() override;

    Script &script_;
};

struct Options {
    bool real_clock = true;
    std::string trace_path;   // VCD trace of the line, if not empty
    int64_t epoch_ns = -1;    // time of day at virtual time 0; -1: now
};

class Sim : public Port {
public:
    explicit Sim(const Options &options);
    ~Sim() override;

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
    void shutdown() override;
    bool output_blocked() override;
    // Opens the trace's file (LPTBUS_TRACE), emptying it: false, with
    // errno, if it cannot be. Until then nothing of it is touched.
    bool open_trace();
    // Forgets the trace: nothing is written to its file.
    void drop_trace();
    // On the real clock: when the next event of the machine (a device's
    // edge or wake-up, a look at a shared line) falls on CLOCK_MONOTONIC,
    // and the machine taken up to the clock, event by event. On the
    // virtual clock time moves only with operations: nothing is ever due.
    int64_t next_due() override;
    void run_due() override;
    int64_t line_time() override { return now_; }

    // Set-up and inspection, for the script loader and the tests.
    Device &add_device(std::unique_ptr<Device> device);
    Script &script_device() { return static_cast<Script &>(*devices_.front()); }
    void schedule_key(int64_t t);
    void schedule_break(int64_t t);

    int64_t now() const { return now_; }
    bool line_active() const { return line_active_; }
    uint8_t data_register() const { return data_; }
    uint8_t control_register() const { return control_; }
    uint8_t irq_mask() const { return mask_; }
    bool interrupts_enabled() const { return interrupt_flag_; }
    bool irq_pending() const { return irq_pending_; }
    bus_vector vector() const { return vector_; }
    bus_vector bios_vector() const;
    break_handler ctrl_break_hook() const { return break_handler_; }

    // Every edge of the line from now on: (time, active).
    void record_edges() { recording_ = true; }
    const std::vector<std::pair<int64_t, bool>> &edges() const { return edges_; }

    // Lets virtual time pass with no operation, as an idle program would.
    void idle_until(int64_t t);

private:
    friend class Device;
    friend class SharedLine;
    void schedule_changed(int64_t t) { next_event_ = std::min(next_event_, t); }
    // Takes what is due at the current instant before an operation that
    // samples the line or the keyboard, or drives the line.
    void settle() {
        if (now_ >= next_event_) process_until(now_);
    }
    void cost(int64_t ns) {
        now_ += ns;
        pacer_.pass(ns);
        if (now_ >= next_event_ || irq_pending_ || pending_breaks_ || host::signals_waiting) after_operation();
    }
    void after_operation();
    void process_until(int64_t t);
    void evaluate_line(int64_t t);
    void deliver_interrupts();
    void deliver_breaks();
    void trace_header();
    void trace_value(int64_t t, int wire, bool value);

    Options options_;
    int64_t now_ = 0;
    int64_t next_event_ = 0;
    int64_t processed_until_ = 0;
    int64_t epoch_ns_ = 0;
    // With the real clock, virtual time keeps pace with CLOCK_MONOTONIC;
    // with the virtual clock, the pacer's clock is virtual time itself.
    std::unique_ptr<host::Clock> clock_;
    host::Pacer pacer_;
    host::KeyPoll keys_;

    uint8_t data_ = 0x00;
    uint8_t control_ = 0x00;
    uint8_t mask_ = initial_irq_mask;
    bool interrupt_flag_ = true;
    bool irq_pending_ = false;
    bool in_service_ = false;
    bool in_handler_ = false;
    bus_vector vector_;
    break_handler break_handler_ = nullptr;
    int pending_breaks_ = 0;
    bool key_ = false;

    bool host_active_ = false;
    bool line_active_ = false;
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<char> device_active_;
    std::multimap<int64_t, int> timeline_;  // key and break events

    bool recording_ = false;
    std::vector<std::pair<int64_t, bool>> edges_;

    // The trace's body is kept until the end, when the header can name
    // every wire: on a shared line the others' drivers come and go.
    FILE *trace_ = nullptr;
    FILE *trace_file_ = nullptr;
    char *trace_body_ = nullptr;
    size_t trace_size_ = 0;
    int64_t trace_stamp_ = -1;
    bool shut_down_ = false;

    // The line shared with other programs (LPTBUS_PORT=sim:NAME), if any.
    std::unique_ptr<SharedLine> shared_;
};

// Builds the simulated port from LPTBUS_PORT ("sim", or "sim:NAME" for the
// line NAME shared with other programs), LPTBUS_SIM_CLOCK,
// LPTBUS_SIM_PLAYERS (the simulated changers: player 1 unless set, none on
// a shared line), LPTBUS_SIM_MAGAZINE (their magazine, read only by a
// program that has changers), LPTBUS_SIM_SCRIPT and LPTBUS_TRACE. On a bad
// setting returns null with a one-line `error`.
Port *open_port(const char *setting, std::string *error);

// For a program whose changers are the point of it (buschangers), called
// before its port is opened: with LPTBUS_SIM_PLAYERS unset it has player 1
// on a shared line too.
void changers_by_default();

// The simulated port that open_port() or reset() made last, or null.
Sim *current_sim();

// Replaces the current simulated machine with a fresh one and makes it the
// platform's port. For tests.
Sim &reset(const Options &options = Options());

// Reads a script of scheduled events into `sim`. Returns false with a
// one-line `error` ("<file>:<line>: ...") on a malformed line, or
// ("<file>: cannot read script (...)") on a file that is not a regular file
// or a pipe or that cannot be read.
bool load_script(Sim &sim, const char *path, std::string *error);

}  // namespace sim
}  // namespace lptbus

#endif
