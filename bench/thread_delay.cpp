// How long the thread that runs the line handler may be held up (preempted,
// or scheduled late) while a frame is received, and the frame still decode
// exactly: the ppdev back end, which times pulses by reading the port in
// real time, against the GPIO back end, which answers the same reads from
// the kernel's timestamps of the edges. On the fakes of the tests, so the
// machine's own load plays no part: for each delay, the hold-up is put at
// each of about 40 points spread over one reception (ppdev: a status read
// of the handler; GPIO: a wait of its thread for the line), and the table
// counts the points at which the frame still came out exactly.
//
// Usage: thread_delay
#include <stdio.h>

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
    while (port.handlers_run() < handlers) std::this_thread::yield();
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

struct Tally {
    int exact = 0;
    int points = 0;
};

Tally tally(std::string (*receive)(const char *, int, long, int64_t), long points, int64_t delay, const std::string &want) {
    Tally t;
    long step = points / 40 > 0 ? points / 40 : 1;
    for (long at = 1; at <= points; at += step) {
        ++t.points;
        t.exact += receive(bits, unit_us, at, delay) == want;
    }
    return t;
}

}  // namespace

int main() {
    long ppdev_n = ppdev_points(bits, unit_us);
    long gpio_n = gpio_points(bits, unit_us);
    std::string ppdev_want = std::string(bits) + "\n";
    std::string gpio_want = std::string(bits) + "\n\n";
    if (ppdev_receive(bits, unit_us, 0, 0) != ppdev_want || gpio_receive(bits, unit_us, 0, 0) != gpio_want) {
        fprintf(stderr, "thread_delay: a frame without delay does not decode\n");
        return 1;
    }
    printf("a %zu-bit frame at %d us a unit; a reception has %ld status reads (ppdev) and %ld waits (GPIO)\n",
           sizeof bits - 1, unit_us, ppdev_n, gpio_n);
    printf("%14s  %22s  %22s\n", "thread delay", "ppdev: exact at", "GPIO: exact at");
    double ppdev_survives = 0, gpio_survives = 0;
    bool ppdev_all = true, gpio_all = true;
    for (double ms : {0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0, 1000.0}) {
        int64_t delay = int64_t(ms * 1e6);
        Tally p = tally(ppdev_receive, ppdev_n, delay, ppdev_want);
        Tally g = tally(gpio_receive, gpio_n, delay, gpio_want);
        printf("%11.2f ms  %10d of %2d points  %10d of %2d points\n", ms, p.exact, p.points, g.exact, g.points);
        fflush(stdout);
        ppdev_all = ppdev_all && p.exact == p.points;
        gpio_all = gpio_all && g.exact == g.points;
        if (ppdev_all) ppdev_survives = ms;
        if (gpio_all) gpio_survives = ms;
    }
    printf("longest delay survived at every point: ppdev %.2f ms, GPIO %.2f ms (the longest tried: 1000 ms;\n"
           "a real kernel keeps at most 1024 events of the line, about 10 frames)\n",
           ppdev_survives, gpio_survives);
    return 0;
}
