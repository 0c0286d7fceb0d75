#include <thread>

#include "bus/adapter.h"
#include "bus/delay.h"
#include "bus/receive.h"
#include "gpio/fake.h"
#include "platform/gpio/gpio.h"
#include "platform/sim/sim.h"
#include "thread_delay.h"

namespace {

struct Reception {
    long waits;
    std::string text;
};

Reception receive(const char *bits, int unit_us, long at, int64_t delay_ns) {
    fake::Clock clock;
    fake::Lines lines(clock);
    lptbus::gpio::Options options;
    options.realtime = false;
    lptbus::gpio::GpioPort port(lines, clock, options);
    std::string error;
    port.start(&error);
    lptbus::use_port(&port);
    delay_reset();
    receiver_setup(command_receiver);
    install_bus_irq();
    port_interrupt_on();
    long before = lines.waits();
    if (at > 0) lines.oversleep(at, delay_ns);
    lines.frame(clock.peek() + fake::ms, bits, unit_us * fake::us);
    // The frame's reception and the one its last pulse latched.
    while (port.handlers_run() < 2) std::this_thread::yield();
    Reception r;
    r.waits = lines.waits() - before;
    for (int32_t i = 0; receive_buffer_at(i); ++i) r.text += receive_buffer_at(i);
    remove_bus_irq();
    port.shutdown();
    lptbus::sim::reset();
    return r;
}

}  // namespace

std::string gpio_receive(const char *bits, int unit_us, long at, int64_t delay_ns) {
    return receive(bits, unit_us, at, delay_ns).text;
}

long gpio_points(const char *bits, int unit_us) { return receive(bits, unit_us, 0, 0).waits; }
