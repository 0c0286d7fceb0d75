/*
 * Plays one frame into a ppdev port on a fake clock, optionally stalling one status read, and
 * returns the text received or the number of points.
 */
#include "platform/ppdev/ppdev.h"
#include "ppdev/fake.h"
#include "thread_delay.h"

namespace {

Reception receive(const char *bits, int unit_us, long at, int64_t delay_ns) {
    fake::Clock clock;
    fake::Io io(clock);
    lptbus::ppdev::Options options;
    options.realtime = false;
    lptbus::ppdev::PpdevPort port(io, clock, options);
    listen_on(port);
    int64_t sync_end = io.frame(clock.peek() + fake::ms, bits, unit_us * fake::us);
    // Baseline, so that status reads made before this point are left out of the count.
    long before = io.status_reads();
    // Position 0 means no stall, which is how ppdev_points gets its undisturbed count.
    if (at > 0) io.stall_status_read(at, delay_ns);
    clock.advance(sync_end - clock.peek());
    io.raise();
    return received_after(port, 1, [&] { return io.status_reads() - before; });
}

}  // namespace

std::string ppdev_receive(const char *bits, int unit_us, long at, int64_t delay_ns) {
    return receive(bits, unit_us, at, delay_ns).text;
}

long ppdev_points(const char *bits, int unit_us) { return receive(bits, unit_us, 0, 0).points; }
