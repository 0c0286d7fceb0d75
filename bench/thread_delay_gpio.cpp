#include "gpio/fake.h"
#include "platform/gpio/gpio.h"
#include "thread_delay.h"

namespace {

Reception receive(const char *bits, int unit_us, long at, int64_t delay_ns) {
    fake::Clock clock;
    fake::Lines lines(clock);
    lptbus::gpio::Options options;
    options.realtime = false;
    lptbus::gpio::GpioPort port(lines, clock, options);
    listen_on(port);
    long before = lines.waits();
    if (at > 0) lines.oversleep(at, delay_ns);
    lines.frame(clock.peek() + fake::ms, bits, unit_us * fake::us);
    // The frame's reception and the one its last pulse latched.
    return received_after(port, 2, [&] { return lines.waits() - before; });
}

}  // namespace

std::string gpio_receive(const char *bits, int unit_us, long at, int64_t delay_ns) {
    return receive(bits, unit_us, at, delay_ns).text;
}

long gpio_points(const char *bits, int unit_us) { return receive(bits, unit_us, 0, 0).points; }
