// What the two back ends with a handler thread (ppdev and GPIO) must do
// alike, as one typed test over the shared fixture (threaded_port.h): the
// delivery of a line interrupt follows the port's interrupt bit, the mask
// and the acknowledge; the line is left idle before the port is released,
// at a shutdown and at a death by a signal.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bus/adapter.h"
#include "platform/gpio/gpio.h"
#include "platform/ppdev/ppdev.h"
#include "tests/gpio/fake.h"
#include "tests/host/threaded_port.h"
#include "tests/ppdev/fake.h"

using fake::ms;
using fake::us;

namespace {

using namespace threaded;

// Each back end on its fakes: how to make it, how another device raises a
// line interrupt, and what the fake saw of the line.
struct Ppdev {
    using Port = lptbus::ppdev::PpdevPort;
    fake::Clock clock;
    fake::Io io{clock};

    static lptbus::ppdev::Options options() {
        lptbus::ppdev::Options o;
        o.device = "/dev/fake";
        o.has_irq = true;
        o.realtime = false;
        return o;
    }
    std::unique_ptr<Port> make() { return std::make_unique<Port>(io, clock, options()); }
    // The kernel counts one interrupt.
    template <class F>
    void request(F &settle) {
        io.raise();
        settle();
    }
    // Whether each setting of the line drove it active, in order.
    std::vector<bool> settings() {
        std::vector<bool> out;
        for (auto &w : io.writes()) out.push_back((w.second & 0x80) != 0);
        return out;
    }
    bool released() const { return io.released(); }
    static constexpr const char *death_log = "w80\nw00\nrelease\n";
    // The kernel counts interrupts whatever the program does meanwhile.
    static constexpr bool counts_while_disabled = true;
    static lptbus::Port *open_logging(int log_fd) {
        auto *clock = new fake::Clock;
        auto *io = new fake::Io(*clock);
        io->log_to(log_fd);
        return started(new Port(*io, *clock, options()));
    }
};

struct Gpio {
    using Port = lptbus::gpio::GpioPort;
    fake::Clock clock;
    fake::Lines lines{clock};

    static lptbus::gpio::Options options() {
        lptbus::gpio::Options o;
        o.device = "/dev/fake:1,2";
        o.realtime = false;
        return o;
    }
    std::unique_ptr<Port> make() { return std::make_unique<Port>(lines, clock, options()); }
    // A pulse of 100 us on IN, once the kernel would have reported it.
    template <class F>
    void request(F &settle) {
        int64_t t = clock.peek() + 1 * ms;
        lines.drive(t, t + 100 * us);
        ASSERT_TRUE(eventually([&] { return clock.peek() > t + 100 * us + lines.latency; }));
        settle();
    }
    std::vector<bool> settings() {
        std::vector<bool> out;
        for (auto &o : lines.outputs()) out.push_back(o.second);
        return out;
    }
    bool released() const { return lines.released(); }
    static constexpr const char *death_log = "1\n0\nrelease\n";
    // Edges are reported as the thread waits, which it does not while
    // interrupts are disabled.
    static constexpr bool counts_while_disabled = false;
    static lptbus::Port *open_logging(int log_fd) {
        auto *clock = new fake::Clock;
        auto *lines = new fake::Lines(*clock);
        lines->log_to(log_fd);
        return started(new Port(*lines, *clock, options()));
    }
};

template <class Side>
class ThreadedPortTest : public Fixture<typename Side::Port> {
protected:
    void SetUp() override { this->use(side.make()); }
    void request() {
        auto settle = [this] { this->settle(); };
        side.request(settle);
    }
    Side side;
};

using BackEnds = ::testing::Types<Ppdev, Gpio>;
TYPED_TEST_SUITE(ThreadedPortTest, BackEnds);

TYPED_TEST(ThreadedPortTest, DeliveryFollowsThePortBitTheMaskAndTheAcknowledge) {
    plat_set_bus_vector(plat_handler_vector(counting_handler));
    unmask_irq7();

    // Requests while the port's interrupt was off (our own frame's pulses,
    // on ppdev counted by the kernel while interrupts were disabled) are
    // gone once it is turned on.
    if (TypeParam::counts_while_disabled) plat_disable_interrupts();
    this->request();
    port_interrupt_on();
    if (TypeParam::counts_while_disabled) plat_enable_interrupts();
    this->settle();
    this->settle();
    EXPECT_EQ(handler_calls.load(), 0);
    this->request();
    ASSERT_TRUE(eventually([&] { return handler_calls.load() == 1; }));

    // Masked: latched, and delivered once on unmasking.
    mask_irq7();
    this->request();
    this->request();
    EXPECT_EQ(handler_calls.load(), 1);
    unmask_irq7();
    ASSERT_TRUE(eventually([&] { return handler_calls.load() == 2; }));
    this->settle();
    EXPECT_EQ(handler_calls.load(), 2);

    // Not acknowledged: the next one waits for the end of interrupt.
    acknowledge = false;
    this->request();
    ASSERT_TRUE(eventually([&] { return handler_calls.load() == 3; }));
    this->request();
    this->settle();
    EXPECT_EQ(handler_calls.load(), 3);
    acknowledge = true;
    plat_end_of_interrupt();
    ASSERT_TRUE(eventually([&] { return handler_calls.load() == 4; }));
}

TYPED_TEST(ThreadedPortTest, ShutdownLeavesTheLineIdleBeforeReleasing) {
    plat_write_data(0x80);
    this->port->shutdown();
    std::vector<bool> settings = this->side.settings();
    ASSERT_FALSE(settings.empty());
    EXPECT_TRUE(settings.front());
    EXPECT_FALSE(settings.back());
    EXPECT_TRUE(this->side.released());
}

// A program that dies by a signal with the line driven active: the back
// end's shutdown, through the host's exit path, leaves it idle before the
// port is released.
//
// Forked from a process with no port of its own: a fixture's handler thread,
// just started, may hold the allocator's lock at the fork, and the child
// would then wait on it for ever (seen under AddressSanitizer).
template <class Side>
class ThreadedPortDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(ThreadedPortDeathTest, BackEnds);

TYPED_TEST(ThreadedPortDeathTest, DeathBySignalLeavesTheLineIdle) {
    expect_deaths_by_signal_to_log(TypeParam::death_log, TypeParam::open_logging);
}

}  // namespace
