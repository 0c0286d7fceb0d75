// How long the thread that runs the line handler may be held up (preempted,
// or scheduled late) while a frame is received, and the frame still decode
// exactly: the ppdev back end, which times pulses by reading the port in
// real time, against the GPIO back end, which answers the same reads from
// the kernel's timestamps of the edges. On the fakes of the tests, so the
// machine's own load plays no part: for each delay, the hold-up is put at
// each of about 40 points spread over one reception (ppdev: a status read
// of the handler; GPIO: a wait of its thread for the line), and the table
// counts the points at which the frame still came out exactly. GPIO also
// receives a burst of frames, into a fake that keeps the kernel's 1024
// unread events: held up longer than about ten frames, the thread finds the
// oldest edges dropped.
//
// Usage: thread_delay
#include <stdio.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bus/adapter.h"
#include "bus/delay.h"
#include "bus/receive.h"
#include "platform/sim/sim.h"
#include "thread_delay.h"

void listen_on(lptbus::host::ThreadedPort &port) {
    std::string error;
    port.start(&error);
    lptbus::use_port(&port);
    delay_reset();
    receiver_setup(command_receiver);
    install_bus_irq();
    port_interrupt_on();
}

Reception received_after(lptbus::host::ThreadedPort &port, long handlers, const std::function<long()> &points) {
    // The thread has nothing more to do once neither its handlers nor its
    // points have moved for half a second.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    long seen_handlers = -1, seen_points = -1;
    while (port.handlers_run() < handlers && std::chrono::steady_clock::now() < give_up) {
        if (port.handlers_run() != seen_handlers || points() != seen_points) {
            seen_handlers = port.handlers_run();
            seen_points = points();
            give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        }
        std::this_thread::yield();
    }
    Reception r;
    r.points = points();
    for (int32_t i = 0; receive_buffer_at(i); ++i) r.text += receive_buffer_at(i);
    remove_bus_irq();
    port.shutdown();
    lptbus::sim::reset();
    return r;
}

namespace {

const char bits[] = "1001000001010000000000010000010100000011010001011";
const int unit_us = 600;

const int burst = 20;  // frames sent one after the other

struct Tally {
    int exact = 0;
    int points = 0;
};

Tally tally(const std::function<std::string(long, int64_t)> &receive, long points, int64_t delay, const std::string &want) {
    Tally t;
    long step = points / 40 > 0 ? points / 40 : 1;
    for (long at = 1; at <= points; at += step) {
        ++t.points;
        t.exact += receive(at, delay) == want;
    }
    return t;
}

std::string longest(double ms, bool all) {
    char text[64];
    snprintf(text, sizeof text, all ? "%.2f ms or more" : "%.2f ms", ms);
    return ms > 0 || all ? text : "less than the shortest tried";
}

}  // namespace

int main() {
    long ppdev_n = ppdev_points(bits, unit_us);
    long gpio_n = gpio_points(bits, unit_us);
    long burst_n = gpio_points(bits, unit_us, burst);
    std::string ppdev_want = std::string(bits) + "\n";
    std::string gpio_want = std::string(bits) + "\n\n";
    std::string burst_want;
    for (int i = 0; i < burst; ++i) burst_want += gpio_want;
    if (ppdev_receive(bits, unit_us, 0, 0) != ppdev_want || gpio_receive(bits, unit_us, 0, 0) != gpio_want ||
        gpio_receive(bits, unit_us, 0, 0, burst) != burst_want) {
        fprintf(stderr, "thread_delay: a frame without delay does not decode\n");
        return 1;
    }
    auto ppdev = [](long at, int64_t delay) { return ppdev_receive(bits, unit_us, at, delay); };
    auto gpio = [](long at, int64_t delay) { return gpio_receive(bits, unit_us, at, delay); };
    auto gpio_burst = [](long at, int64_t delay) { return gpio_receive(bits, unit_us, at, delay, burst); };
    printf("a %zu-bit frame at %d us a unit; a reception has %ld status reads (ppdev) and %ld waits (GPIO);\n"
           "a burst of %d frames 20 ms apart, %ld waits; GPIO's fake keeps 1024 unread events, as the kernel does\n",
           sizeof bits - 1, unit_us, ppdev_n, gpio_n, burst, burst_n);
    printf("%14s  %22s  %22s  %22s\n", "thread delay", "ppdev: exact at", "GPIO: exact at", "GPIO burst: exact at");
    double ppdev_survives = 0, gpio_survives = 0, burst_survives = 0;
    bool ppdev_all = true, gpio_all = true, burst_all = true;
    for (double ms : {0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0, 500.0, 1000.0,
                      2000.0}) {
        int64_t delay = int64_t(ms * 1e6);
        Tally p = tally(ppdev, ppdev_n, delay, ppdev_want);
        Tally g = tally(gpio, gpio_n, delay, gpio_want);
        Tally b = tally(gpio_burst, burst_n, delay, burst_want);
        printf("%11.2f ms  %10d of %2d points  %10d of %2d points  %10d of %2d points\n", ms, p.exact, p.points,
               g.exact, g.points, b.exact, b.points);
        fflush(stdout);
        ppdev_all = ppdev_all && p.exact == p.points;
        gpio_all = gpio_all && g.exact == g.points;
        burst_all = burst_all && b.exact == b.points;
        if (ppdev_all) ppdev_survives = ms;
        if (gpio_all) gpio_survives = ms;
        if (burst_all) burst_survives = ms;
    }
    printf("longest delay survived at every point: ppdev %s; GPIO, one frame %s, a burst of %d frames %s\n",
           longest(ppdev_survives, ppdev_all).c_str(), longest(gpio_survives, gpio_all).c_str(), burst,
           longest(burst_survives, burst_all).c_str());
    return 0;
}
