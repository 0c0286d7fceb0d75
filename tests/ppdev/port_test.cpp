// The ppdev back end on the fake port and clock, driven by the real
// transmitter and receiver.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bus/adapter.h"
#include "bus/break.h"
#include "bus/delay.h"
#include "bus/receive.h"
#include "bus/transmit.h"
#include "buscmd/buscmd.h"
#include "busmon/busmon.h"
#include "bustime/bustime.h"
#include "fake.h"
#include "platform/ppdev/ppdev.h"
#include "platform/sim/sim.h"
#include "tests/host/threaded_port.h"

using lptbus::ppdev::PpdevPort;
using fake::ms;
using fake::us;

namespace {

using namespace threaded;

class PortTest : public threaded::Fixture<PpdevPort> {
protected:
    void start(bool has_irq = true) {
        lptbus::ppdev::Options options;
        options.device = "/dev/fake";
        options.has_irq = has_irq;
        options.realtime = false;
        if (terminal) options.terminal = terminal;
        use(std::make_unique<PpdevPort>(io, clock, options));
    }
    // A handler that counts its calls, hooked and unmasked, with the
    // port's interrupt on.
    void hook_counting_handler() {
        plat_set_bus_vector(plat_handler_vector(counting_handler));
        unmask_irq7();
        port_interrupt_on();
    }

    fake::Clock clock;
    fake::Io io{clock};
    int (*terminal)() = nullptr;
};

// Runs a tool's main with these arguments.
int run(int (*tool_main)(int, char **), std::vector<std::string> args) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return tool_main(int(args.size()), argv.data());
}

TEST_F(PortTest, AnEdgeIsNeverEarlyAndHoldUpsAreCounted) {
    // The tools spin the last millisecond before an edge (docs/hardware.md).
    const int64_t spin_window = 1 * ms;
    struct Case {
        bool interrupts_disabled;  // as buscmd sends
        int64_t write_stall;       // in the third write (the first bit's pulse)
        int64_t wake_error;        // of every sleep: late, or early (a signal)
        int64_t worst;             // the latest edge may be this late
        long missed;
    } cases[] = {
        {true, 0, 0, 0, 0},
        {true, 0, -300 * us, 0, 0},
        {true, 0, spin_window / 2, 0, 0},  // within the spin window
        {true, 200 * us, 0, 0, 1},
        {false, 200 * us, 0, 0, 0},  // not sending: nothing to report
        // Every wake-up 200 us beyond the spin window: the edges that come
        // after a sleep (the ends of the sync and of the three long pulses)
        // are 200 us late, four hold-ups.
        {true, 0, spin_window + 200 * us, 200 * us, 4},
    };
    for (const Case &c : cases) {
        start();
        clock.set_wake_error(c.wake_error);
        io.stall_data_write(3, c.write_stall);
        size_t first = io.writes().size();
        if (c.interrupts_disabled) plat_disable_interrupts();
        int64_t due = port->main_schedule();
        send_frame("10010001");
        if (c.interrupts_disabled) plat_enable_interrupts();
        auto writes = io.writes();
        std::vector<int64_t> want = nominal_edges("10010001");
        ASSERT_EQ(writes.size() - first, want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            const auto &w = writes[first + i];
            EXPECT_EQ(w.second, i % 2 == 0 && i + 1 < want.size() ? 0x80 : 0x00) << "write " << i;
            // The frame's schedule: its levels, each begun by a write of 1 us.
            int64_t error = w.first - due - want[i] * us - int64_t(i) * 1 * us;
            EXPECT_GE(error, 0) << "write " << i << ", wake error " << c.wake_error;
            EXPECT_LE(error, c.worst + 1 * us) << "write " << i << ", wake error " << c.wake_error;
        }
        EXPECT_EQ(port->missed_slots(), c.missed) << "stall " << c.write_stall << ", wake error " << c.wake_error;
        // Said at the end of the run when anything was missed.
        std::string warning = port->timing_warning();
        EXPECT_EQ(warning.find("frames may have been misread or stretched: " + std::to_string(c.missed) + " missed slots"),
                  c.missed ? warning.find(": ") + 2 : std::string::npos)
            << warning;
        port->shutdown();
        clock.set_wake_error(0);
    }
}

TEST_F(PortTest, TheHandlerThreadReceivesAFrame) {
    struct Case {
        const char *bits;
        long stall_at;   // a status read of the handler, 0: none
        int64_t stall;
        long missed;
    } cases[] = {
        {"10010001", 0, 0, 0},
        // Held up for 300 us in the middle of a 1200 us pulse: the reads
        // after it catch up and the pulse still reads as a 1.
        {"1", 800, 300 * us, 1},
    };
    for (const Case &c : cases) {
        start();
        install_bus_irq();
        port_interrupt_on();
        int64_t sync_end = io.frame(clock.peek() + 1 * ms, c.bits);
        if (c.stall_at) io.stall_status_read(c.stall_at, c.stall);
        clock.advance(sync_end - clock.peek());
        io.raise();
        ASSERT_TRUE(eventually([&] { return port->handlers_run() >= 1; }));
        EXPECT_EQ(received(), std::string(c.bits) + "\n");
        EXPECT_EQ(port->missed_slots(), c.missed);
        remove_bus_irq();
        port->shutdown();
    }
}

TEST_F(PortTest, NoHandlerRunsWhileInterruptsAreDisabled) {
    start();
    hook_counting_handler();
    plat_disable_interrupts();
    io.raise();
    ASSERT_TRUE(eventually([&] { return port->lock_waits() >= 1; }));
    EXPECT_EQ(handler_calls.load(), 0);
    // Delivered as interrupts are enabled, before the main flow goes on.
    plat_enable_interrupts();
    EXPECT_EQ(handler_calls.load(), 1);
}

std::atomic<bool> inside_handler{false};
void long_handler() {
    inside_handler = true;
    for (int i = 0; i < 3000; ++i) plat_read_status();
    inside_handler = false;
    plat_end_of_interrupt();
}

TEST_F(PortTest, TheMainFlowStopsWhileAHandlerRuns) {
    start();
    plat_set_bus_vector(plat_handler_vector(long_handler));
    unmask_irq7();
    port_interrupt_on();
    // At most the one read that had already started when the handler did
    // may end while it runs.
    int reads_inside = 0;
    for (int i = 0; port->handlers_run() < 1 || i < 200; ++i) {
        if (i == 100) io.raise();
        plat_read_data();
        reads_inside += inside_handler.load();
        ASSERT_LT(i, 100000000);
    }
    EXPECT_LE(reads_inside, 1);
}

TEST_F(PortTest, WithoutAnIrqTheSampledSyncStartsAReception) {
    struct Case {
        const char *bits;  // nullptr: a lone 1200 us pulse, which is no sync
        const char *text;
    } cases[] = {
        {"10010001", "10010001\n"},
        {"0", "0\n"},
        {nullptr, ""},
    };
    for (const Case &c : cases) {
        start(false);
        install_bus_irq();
        int64_t from = clock.peek() + 3 * ms;
        int64_t end = from + 20 * ms;
        if (c.bits) io.frame(from, c.bits);
        else io.drive(from, from + 1200 * us);
        // The thread samples from here on, moving the fake clock as it sleeps.
        port_interrupt_on();
        if (c.bits) ASSERT_TRUE(eventually([&] { return port->handlers_run() >= 1; }));
        else ASSERT_TRUE(eventually([&] { return clock.peek() > end; }));
        EXPECT_EQ(received(), c.text);
        remove_bus_irq();
        port->shutdown();
    }
}

TEST_F(PortTest, AWaitKeepsTimeWhateverAPortCallCostsAndCostsNothing) {
    // The listen loop's 200 ms wait, 125000 data reads, between two edges.
    for (int64_t cost : {int64_t(100), 5 * us}) {
        io.cost = cost;
        start();
        int64_t due = port->main_schedule();
        plat_write_data(0x00);
        long reads = clock.reads(), sleeps = clock.sleeps();
        delay_us(200000);
        long wait_reads = clock.reads() - reads, wait_sleeps = clock.sleeps() - sleeps;
        plat_write_data(0x00);
        auto writes = io.writes();
        // From where the first edge was due (the port's own start-up may
        // have made it a little late) to the second.
        int64_t wait = writes.back().first - due;
        EXPECT_GE(wait, 200 * ms) << "port calls of " << cost << " ns";
        EXPECT_LE(wait, 202 * ms) << "port calls of " << cost << " ns";
        // Neither a port call nor a look at the clock a read: a sleep every
        // few milliseconds.
        EXPECT_LE(wait_reads, 400) << cost;
        EXPECT_LE(wait_sleeps, 50) << cost;
        port->shutdown();
    }
}

// The terminal of the key test: a key waits from key_time on.
fake::Clock *key_clock;
int64_t key_time;
int key_at_key_time() { return key_clock->peek() >= key_time ? 1 : 0; }

TEST_F(PortTest, BusmonSeesAKeyWithinTenMilliseconds) {
    terminal = key_at_key_time;
    for (int64_t at : {3 * ms, 777 * ms}) {
        start();
        key_clock = &clock;
        key_time = clock.peek() + at;
        long reads = clock.reads(), sleeps = clock.sleeps();
        EXPECT_EQ(run(busmon_main, {"busmon"}), 0);
        EXPECT_GE(clock.peek(), key_time);
        EXPECT_LE(clock.peek() - key_time, 10 * ms) << "key at " << at;
        // Listening costs nothing: it sleeps at each look for a key, every
        // 5 ms, and looks at the clock a few times a millisecond, never in
        // a busy poll.
        long listened_ms = long((clock.peek() - key_time + at) / ms);
        EXPECT_GE(clock.sleeps() - sleeps, listened_ms / 5 - 2) << "key at " << at;
        EXPECT_LE(clock.reads() - reads, 3 * listened_ms + 50) << "key at " << at;
        port->shutdown();
    }
}

// Raises the interrupts at these times of the fake clock, one after the
// other, each handled before the main flow goes on.
void raise_at(fake::Clock &clock, fake::Io &io, PpdevPort &port, std::vector<int64_t> times, size_t i = 0) {
    if (i == times.size()) return;
    static std::thread::id main_thread;
    main_thread = std::this_thread::get_id();
    clock.at(times[i], [&clock, &io, &port, times, i] {
        long before = port.handlers_run();
        io.raise();
        if (std::this_thread::get_id() == main_thread) eventually([&] { return port.handlers_run() > before; });
        raise_at(clock, io, port, times, i + 1);
    });
}

TEST_F(PortTest, BustimeCountsPassesTrueToTheClock) {
    // The interrupts of the frame "10" (the ends of the sync, of a long
    // pulse 1.8 ms later and of a short one 1.2 ms after that), and again
    // a quarter of a second later; then a key.
    terminal = key_at_key_time;
    start();
    int64_t t0 = clock.peek() + 50 * ms;
    std::vector<int64_t> times = {t0, t0 + 1800 * us, t0 + 3000 * us};
    for (int i = 0; i < 3; ++i) times.push_back(times[size_t(i)] + 250 * ms);
    raise_at(clock, io, *port, times);
    key_clock = &clock;
    key_time = t0 + 400 * ms;
    testing::internal::CaptureStdout();
    EXPECT_EQ(run(bustime_main, {"bustime"}), 0);
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<long> passes;
    for (size_t at = out.find(" ("); at != std::string::npos; at = out.find(" (", at + 1))
        passes.push_back(atol(out.c_str() + at + 2));
    ASSERT_EQ(passes.size(), 5u) << out;
    // 20 passes a millisecond, less the status read and the time of day
    // after each interrupt. The first interrupt after a quiet spell may be
    // seen up to 5 ms late.
    long want[] = {36, 24, 5000 - 60, 36, 24};
    for (size_t i = 0; i < passes.size(); ++i) {
        long slack = i == 2 ? 101 : 2;
        EXPECT_GE(passes[i], want[i] - slack) << i << ":\n" << out;
        EXPECT_LE(passes[i], want[i] + slack) << i << ":\n" << out;
    }
}

TEST_F(PortTest, CtrlCEndsASilentListenWithinOnePollPeriod) {
    // buscmd -t 10000: nobody answers, Ctrl-C after a second of listening.
    start();
    int64_t pressed = clock.peek() + 1050 * ms;
    clock.at(pressed, [] { kill(getpid(), SIGINT); });
    EXPECT_EQ(run(buscmd_main, {"buscmd", "-t", "10000", "play"}), 0);
    EXPECT_EQ(ctrl_break_seen(), 1);
    EXPECT_GE(clock.peek(), pressed);
    EXPECT_LE(clock.peek() - pressed, 200 * ms);
}

// The delivery of interrupts, the shutdown and a death by a signal: as
// for GPIO, in tests/host/threaded_port_test.cpp.

// A program that crashes with the line driven active leaves it idle as
// it dies; the kernel releases the port with the dead process.
TEST(PortExitTest, ACrashLeavesTheLineIdle) {
    threaded::expect_crashes_to_log("w80\nw00\n", [](int log_fd) -> lptbus::Port * {
        auto *clock = new fake::Clock;
        auto *io = new fake::Io(*clock);
        io->log_to(log_fd);
        lptbus::ppdev::Options options;
        options.realtime = false;
        return threaded::started(new PpdevPort(*io, *clock, options));
    });
}

// Termination signals end a silent listen at the next operation: the line
// is left idle and the port released well within one poll period.
TEST(PortExitTest, TerminationSignalsEndASilentListenWithinOnePollPeriod) {
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
        int status;
        std::string log = threaded::log_of_child(
            [sig](int log_fd) {
                fake::Clock clock;
                fake::Io io(clock);
                io.log_to(log_fd, true);
                lptbus::ppdev::Options options;
                options.realtime = false;
                auto *port = new PpdevPort(io, clock, options);
                std::string error;
                if (!port->start(&error)) _exit(3);
                lptbus::use_port(port);
                clock.at(clock.peek() + 1050 * ms, [sig] { kill(getpid(), sig); });
                run(buscmd_main, {"buscmd", "-t", "10000", "play"});
            },
            &status);
        int64_t sent = 1 * ms + 1050 * ms;  // the fake clock starts at 1 ms
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "signal " << sig << ", status " << status;
        // The last write, the shutdown's, then the release.
        size_t end = log.rfind("release\n");
        ASSERT_NE(end, std::string::npos) << log;
        size_t last = log.rfind("w00 ", end);
        ASSERT_NE(last, std::string::npos) << log;
        int64_t idle_at = atoll(log.c_str() + last + 4);
        EXPECT_GE(idle_at, sent) << "signal " << sig;
        EXPECT_LE(idle_at - sent, 200 * ms) << "signal " << sig;
    }
}

}  // namespace
