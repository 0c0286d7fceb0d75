#include <chrono>
#include <thread>

#include "bus/adapter.h"
#include "bus/delay.h"
#include "bus/receive.h"
#include "platform/ppdev/ppdev.h"
#include "platform/sim/sim.h"
#include "ppdev/fake.h"
#include "thread_delay.h"

namespace {

struct Reception {
    long status_reads;
    std::string text;
};

Reception receive(const char *bits, int unit_us, long at, int64_t delay_ns) {
    fake::Clock clock;
    fake::Io io(clock);
    lptbus::ppdev::Options options;
    options.realtime = false;
    lptbus::ppdev::PpdevPort port(io, clock, options);
    std::string error;
    port.start(&error);
    lptbus::use_port(&port);
    delay_reset();
    receiver_setup(command_receiver);
    install_bus_irq();
    port_interrupt_on();
    int64_t sync_end = io.frame(clock.peek() + fake::ms, bits, unit_us * fake::us);
    long before = io.status_reads();
    if (at > 0) io.stall_status_read(at, delay_ns);
    clock.advance(sync_end - clock.peek());
    io.raise();
    while (port.handlers_run() < 1) std::this_thread::yield();
    Reception r;
    r.status_reads = io.status_reads() - before;
    for (int32_t i = 0; receive_buffer_at(i); ++i) r.text += receive_buffer_at(i);
    remove_bus_irq();
    port.shutdown();
    lptbus::sim::reset();
    return r;
}

}  // namespace

std::string ppdev_receive(const char *bits, int unit_us, long at, int64_t delay_ns) {
    return receive(bits, unit_us, at, delay_ns).text;
}

long ppdev_points(const char *bits, int unit_us) { return receive(bits, unit_us, 0, 0).status_reads; }
