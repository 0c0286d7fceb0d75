// The GPIO back end on the fake lines and clock, driven by the real
// receiver.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bus/adapter.h"
#include "bus/delay.h"
#include "bus/frame_table.h"
#include "bus/receive.h"
#include "bus/transmit.h"
#include "fake.h"
#include "platform/gpio/gpio.h"
#include "platform/sim/sim.h"
#include "tests/host/threaded_port.h"

using lptbus::gpio::GpioPort;
using fake::ms;
using fake::us;

namespace {

using namespace threaded;

// What buscmd's receiver makes of `bits` sent with `unit_us` on the
// simulated port.
std::string on_the_simulated_port(const char *bits, int unit_us) {
    namespace sim = lptbus::sim;
    sim::Options options;
    options.real_clock = false;
    sim::Sim &machine = sim::reset(options);
    receiver_setup(command_receiver);
    install_bus_irq();
    port_interrupt_on();
    int64_t end = machine.script_device().send_frame(machine.now() + sim::ms, bits, unit_us * sim::us);
    machine.idle_until(end + 20 * sim::ms);
    remove_bus_irq();
    return received();
}

class GpioPortTest : public threaded::Fixture<GpioPort> {
protected:
    // A new back end on new lines; the last one is shut down first.
    void start(std::function<void(fake::Lines &)> setup = nullptr) {
        if (port) port->shutdown();
        port.reset();
        lines_ = std::make_unique<fake::Lines>(clock);
        if (setup) setup(lines());
        lptbus::gpio::Options options;
        options.device = "/dev/fake:1,2";
        options.realtime = false;
        use(std::make_unique<GpioPort>(lines(), clock, options));
    }
    // Receives one frame sent by another device 1 ms from now; returns
    // once the reception it starts and the one after it (the line's last
    // return to idle, latched meanwhile) have run.
    std::string receive(const char *bits, int64_t unit) {
        install_bus_irq();
        port_interrupt_on();
        lines().frame(clock.peek() + 1 * ms, bits, unit);
        EXPECT_TRUE(eventually([&] { return port->handlers_run() >= 2; }));
        remove_bus_irq();
        return received();
    }

    fake::Lines &lines() { return *lines_; }

    fake::Clock clock;
    std::unique_ptr<fake::Lines> lines_;
};

TEST_F(GpioPortTest, FramesDecodeAsOnTheSimulatedPortHoweverLateTheThreadRuns) {
    for (int64_t lag : {int64_t(0), 2 * ms, 20 * ms}) {
        for (int unit_us : received_frame_units_us) {
            std::string want = on_the_simulated_port(received_frame_bits, unit_us);
            ASSERT_EQ(want, std::string(received_frame_bits) + "\n\n");
            start([&](fake::Lines &lines) {
                lines.max_lag = lag;
                lines.seed = unsigned(unit_us);
            });
            EXPECT_EQ(receive(received_frame_bits, unit_us * us), want) << unit_us << " us, lag " << lag / us << " us";
            EXPECT_EQ(port->late_events(), 0);
            EXPECT_EQ(port->lost_edges(), 0);
        }
    }
}

TEST_F(GpioPortTest, ReadsWaitForEdgesInsteadOfSpinning) {
    start();
    receive(received_frame_bits, 600 * us);
    // 49 bits: 98 edges after the sync. Each wait is for an edge to be
    // reported or for the quiet after the frame, never for a single read.
    EXPECT_LT(lines().waits(), 98 + 20);
}

TEST_F(GpioPortTest, LateAndLostEdgesAreCountedAndNeverPassSilently) {
    // The frame "101": edges 1 and 2 are the sync, 3 and 4 the first
    // pulse, 5 and 6 the second, 7 and 8 the third.
    struct Case {
        int late_edge;    // reported 10 ms late, behind the reads; 0: none
        int lost_edge;    // 0: none
        bool gap;         // a gap in the sequence numbers, or two edges alike
        long late, lost;
    } cases[] = {
        {0, 0, false, 0, 0},
        {8, 0, false, 1, 0},
        // The kernel reports in order: the next edge comes late too.
        {4, 0, false, 2, 0},
        {0, 5, false, 0, 1},
        {0, 5, true, 0, 1},
        // As the kernel loses an edge: two close ones are reported as one.
        {0, 7, false, 0, 1},
        {0, 3, true, 0, 1},
    };
    for (const Case &c : cases) {
        start([&](fake::Lines &lines) {
            if (c.late_edge) lines.report_late(c.late_edge, 10 * ms);
            if (c.lost_edge) lines.lose(c.lost_edge, c.gap);
        });
        std::string text = receive("101", 600 * us);
        std::string label = "late " + std::to_string(c.late_edge) + ", lost " + std::to_string(c.lost_edge);
        // A wrong frame comes with a count.
        if (c.late || c.lost) EXPECT_NE(text, "101\n\n") << label;
        else EXPECT_EQ(text, "101\n\n") << label;
        EXPECT_EQ(port->late_events(), c.late) << label;
        EXPECT_EQ(port->lost_edges(), c.lost) << label;
        // And the run ends with a warning.
        std::string warning = port->timing_warning();
        if (c.late || c.lost)
            EXPECT_NE(warning.find(std::to_string(c.late) + " late events, " + std::to_string(c.lost) + " lost edges"),
                      std::string::npos)
                << label << ": " << warning;
        else
            EXPECT_EQ(warning, "") << label;
    }
}

TEST_F(GpioPortTest, AFrameIsSentOnItsScheduleAndOnlyTheReplyIsReceived) {
    start();
    // As buscmd: the port's interrupt off and the handler hooked, the frame
    // sent with interrupts disabled, then the interrupt on. IN sees the
    // frame go out, and it starts no reception.
    port_interrupt_off();
    install_bus_irq();
    // The program was busy for a while: its schedule is behind the clock,
    // and the frame starts from the clock.
    clock.advance(3 * ms);
    plat_disable_interrupts();
    send_frame("10010001");
    port_interrupt_on();
    plat_enable_interrupts();
    auto outputs = lines().outputs();
    std::vector<int64_t> want = nominal_edges("10010001");
    ASSERT_EQ(outputs.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(outputs[i].second, i % 2 == 0 && i + 1 < want.size()) << "setting " << i;
        // Each level lasts its units plus the write that starts it, as
        // on the simulated port, counted from the first write (itself one
        // tick of the fake clock after its time): never early, and late
        // only by the clock's ticks while spinning.
        int64_t error = outputs[i].first - outputs[0].first - want[i] * us - int64_t(i) * 1 * us;
        EXPECT_GE(error, -20) << "setting " << i;
        EXPECT_LE(error, 1 * us) << "setting " << i;
    }
    EXPECT_EQ(port->missed_slots(), 0);
    settle();
    EXPECT_EQ(port->handlers_run(), 0);

    // The reply, 5 ms after the frame.
    lines().frame(clock.peek() + 5 * ms, "1001100000001000", 600 * us);
    ASSERT_TRUE(eventually([&] { return port->handlers_run() >= 2; }));
    remove_bus_irq();
    EXPECT_EQ(received(), "1001100000001000\n\n");
}

// The delivery of interrupts, the shutdown and a death by a signal: as
// for ppdev, in tests/host/threaded_port_test.cpp.

// A program that crashes with OUT active sets it idle as it dies.
TEST(GpioExitTest, ACrashLeavesOutIdle) {
    threaded::expect_crashes_to_log("1\n0\n", [](int log_fd) -> lptbus::Port * {
        auto *clock = new fake::Clock;
        auto *lines = new fake::Lines(*clock);
        lines->log_to(log_fd);
        lptbus::gpio::Options options;
        options.realtime = false;
        return threaded::started(new GpioPort(*lines, *clock, options));
    });
}

}  // namespace
