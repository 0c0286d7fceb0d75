#include "platform/gpio/gpio.h"

#include <algorithm>

namespace lptbus {
namespace gpio {
GpioPort::GpioPort(Io &io, Clock &clock, const Options &options)
    : ThreadedPort(clock, host::key_on_terminal, options.realtime ? sending : no_realtime),
      io_(io),
      options_(options),
      reads_(timeline_, *this, host::status_read_cost) {}

GpioPort::~GpioPort() { shutdown(); }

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

// The handler held the processor: the main flow's time stood still.
void GpioPort::after_handlers(bool waited) {
    if (waited) main_pacer_.restart();
}

// Where the flow that makes a change stands in time: the handler at its
// next read; the main flow on its schedule, or at the clock when the
// schedule has fallen behind it.
int64_t GpioPort::flow_time() {
    return on_handler_thread() ? reads_.now() : std::max(main_pacer_.schedule(), clock_.now());
}

// Something that kept requests from being delivered has gone: from now on
// they are delivered at their own time. Called with the state held.
void GpioPort::now_deliverable() {
    ready_since_ = std::max(ready_since_, flow_time());
}

uint8_t GpioPort::read_data() {
    if (on_handler_thread()) return data_;
    main_flow_step();
    main_pacer_.pass(host::data_read_cost);
    return data_;
}

void GpioPort::write_data(uint8_t value) {
    if (on_handler_thread()) {
        data_ = value;
        io_.set_output((value & 0x80) != 0);
        return;
    }
    main_flow_step();
    main_pacer_.catch_up(host::Pacer::precise);
    data_ = value;
    io_.set_output((value & 0x80) != 0);
    int64_t held_up = main_pacer_.finish(host::port_write_cost);
    if (cli_) missed_.note(held_up);
}

uint8_t GpioPort::read_status() {
    if (on_handler_thread()) return reads_.read() ? status_active : status_idle;
    main_flow_step();
    main_pacer_.pass(host::status_read_cost);
    return line_active_.load() ? status_active : status_idle;
}

void GpioPort::control_written(uint8_t was, uint8_t value) {
    bool on = value & host::control_irq_enable;
    if (bool(was & host::control_irq_enable) != on) irq_enable_changes_.emplace_back(flow_time(), on);
}

void GpioPort::time_of_day(struct time_of_day *now) {
    if (!on_handler_thread()) {
        main_flow_step();
        // The time of day is the clock's: a schedule behind the clock
        // goes on from it (see the ppdev back end).
        main_pacer_.restart();
        main_pacer_.catch_up(host::Pacer::relaxed);
        main_pacer_.finish(host::dos_call_cost);
    }
    read_time_of_day(now);
}

// ---- The handler thread ----

bool GpioPort::start(std::string *error) {
    started_at_ = clock_.now();
    timeline_.reset(started_at_, io_.input_active());
    line_active_.store(timeline_.level_now());
    ready_since_ = started_at_;
    return ThreadedPort::start(error);
}

void GpioPort::wait_for_line(std::unique_lock<std::mutex> &lock) {
    // Edges before the next delivery are no longer asked for.
    timeline_.forget_before(requests_.empty() ? timeline_.horizon() : requests_.front());
    lock.unlock();
    io_.wait(-1);
    lock.lock();
}

void GpioPort::take_request() {
    delivered_at_ = std::max(requests_.front(), ready_since_);
    while (!requests_.empty() && requests_.front() <= delivered_at_) requests_.pop_front();
}

void GpioPort::handler_starts() { reads_.start(delivered_at_ + host::interrupt_entry_cost); }

void GpioPort::handler_done() {
    // A request latched meanwhile is delivered as the handler returns.
    ready_since_ = std::max(ready_since_, reads_.now());
    timeline_.forget_before(reads_.now());
}

// Whatever ended the program, the bus is left idle.
void GpioPort::leave_line() {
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
                program, device, missed, int(host::missed_slot_ns / 1000), (long long)(worst_miss_ns() / 1000));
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
    // Lines named without a chip: the chip that has them, whatever its
    // number. A chip that could not be read is named in the error.
    if (selection.chip.empty() && !choose_chip(list_chips("/dev"), selection, &selection.chip, error)) {
        if (error->compare(0, 5, "/dev/") != 0) *error = std::string(value) + ": " + *error;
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
