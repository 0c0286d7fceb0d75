#include "lptbusd/bus.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include "bus/adapter.h"
#include "bus/platform.h"
#include "bus/receive.h"
#include "bus/transmit.h"
#include "lptbusd/core.h"
#include "platform/host/port.h"

namespace lptbus {
namespace daemon {
namespace {

int64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

bool BusThread::start(std::string *error) {
    if (!wake_.open() || !events_ready_.open()) {
        *error = std::string("cannot make an event descriptor (") + strerror(errno) + ")";
        return false;
    }
    // A predecessor killed mid-frame may have left the line active.
    drive_line(1);
    receiver_setup(monitor_receiver);
    // The handler descriptor is asked for before the first handler can run.
    lptbus::port_in_use->handler_event_fd();
    install_bus_irq();
    port_interrupt_on();
    last_activity_ = lptbus::port_in_use->line_time();
    int rc = pthread_create(&thread_, nullptr, entry, this);
    if (rc != 0) {
        remove_bus_irq();
        *error = std::string("cannot start the bus thread (") + strerror(rc) + ")";
        return false;
    }
    started_ = true;
    return true;
}

void *BusThread::entry(void *self) {
    static_cast<BusThread *>(self)->run();
    return nullptr;
}

void BusThread::send(uint64_t token, const std::string &bits) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        have_send_ = true;
        send_token_ = token;
        send_bits_ = bits;
    }
    wake_.wake();
}

bool BusThread::take_back(uint64_t token) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!have_send_ || send_token_ != token) return false;
    have_send_ = false;
    return true;
}

std::vector<BusThread::Event> BusThread::take_events() {
    events_ready_.drain();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out(events_.begin(), events_.end());
    events_.clear();
    return out;
}

void BusThread::post(Event e) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
    }
    events_ready_.wake();
}

void BusThread::stop() {
    if (stopped_) return;
    stopped_ = true;
    if (!started_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.wake();
    pthread_join(thread_, nullptr);
}

// The monitor's ring holds each frame's bits and a newline; the reception
// that follows every frame (the last pulse's return to idle) finds the line
// quiet and writes an empty line, which is no frame.
void BusThread::collect_frames() {
    for (char c = take_monitor_char(); c != 0; c = take_monitor_char()) {
        if (c != '\n') {
            partial_ += c;
            continue;
        }
        last_activity_ = lptbus::port_in_use->line_time();
        if (partial_.empty()) continue;
        Event e;
        e.kind = Event::frame;
        e.bits.swap(partial_);
        e.at_ms = monotonic_ms();
        e.wall_us = wall_us();
        post(std::move(e));
    }
}

void BusThread::run() {
    Port &port = *lptbus::port_in_use;
    for (;;) {
        bool sending;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) break;
            sending = have_send_;
        }
        // Wait for the loop, the handler, the port's next event, or the
        // end of the quiet spell a frame waits for. The quiet is timed on
        // the port's own clock, the line's: a simulated machine's runs a
        // little ahead of the wall clock after it has timed a frame.
        int64_t now = monotonic_ns();
        int64_t due = port.next_due();
        if (sending) due = std::min(due, now + std::max<int64_t>(last_activity_ + quiet_line_ns - port.line_time(), 0));
        struct pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {port.handler_event_fd(), POLLIN, 0}};
        if (due > now) {
            struct timespec limit;
            struct timespec *timeout = nullptr;
            if (due != INT64_MAX) {
                int64_t wait = due - now;
                limit.tv_sec = time_t(wait / 1000000000);
                limit.tv_nsec = long(wait % 1000000000);
                timeout = &limit;
            }
            sigset_t all;
            sigfillset(&all);
            int n = ppoll(fds, fds[1].fd >= 0 ? 2 : 1, timeout, &all);
            if (n > 0 && (fds[0].revents & POLLIN)) wake_.drain();
        }
        port.run_due();
        collect_frames();

        std::string bits;
        uint64_t token = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) break;
            if (!have_send_ || port.line_time() < last_activity_ + quiet_line_ns) continue;
            bits = send_bits_;
            token = send_token_;
            have_send_ = false;
        }
        // As buscmd sends: nothing may stretch the frame's levels, and the
        // daemon's own frame must not start its receiver; the loop hears
        // it from the event instead.
        Event e;
        e.kind = Event::sent;
        e.token = token;
        e.bits = bits;
        e.wall_us = wall_us();
        port_interrupt_off();
        plat_disable_interrupts();
        send_frame(bits.c_str());
        port_interrupt_on();
        plat_enable_interrupts();
        last_activity_ = port.line_time();
        e.at_ms = monotonic_ms();
        post(std::move(e));
        // Whatever the frame's own return to idle left in the ring.
        collect_frames();
    }
    remove_bus_irq();
    drive_line(1);
    collect_frames();
}

}  // namespace daemon
}  // namespace lptbus
