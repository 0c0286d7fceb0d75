#include "gpio/fake.h"
#include "platform/gpio/gpio.h"
#include "thread_delay.h"

namespace {

Reception receive(const char *bits, int unit_us, long at, int64_t delay_ns, int frames) {
    fake::Clock clock;
    fake::Lines lines(clock);
    lines.queue_bound = 1024;  // the event buffer the back end asks the kernel for
    lptbus::gpio::Options options;
    options.realtime = false;
    lptbus::gpio::GpioPort port(lines, clock, options);
    listen_on(port);
    long before = lines.waits();
    if (at > 0) lines.oversleep(at, delay_ns);
    int64_t start = clock.peek() + fake::ms;
    for (int f = 0; f < frames; ++f) start = lines.frame(start, bits, unit_us * fake::us) + 20 * fake::ms;
    // Each frame's reception and the one its last pulse latched.
    return received_after(port, 2 * frames, [&] { return lines.waits() - before; });
}

}  // namespace

std::string gpio_receive(const char *bits, int unit_us, long at, int64_t delay_ns, int frames) {
    return receive(bits, unit_us, at, delay_ns, frames).text;
}

long gpio_points(const char *bits, int unit_us, int frames) { return receive(bits, unit_us, 0, 0, frames).points; }
