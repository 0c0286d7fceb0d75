// The tools' runs in-process on the simulated port: what they leave behind
// whatever ends them, what they do while sending, and the texts that need a
// machine the simulated port does not show (a status byte with letters, a
// clock that jumps).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bus/break.h"
#include "bus/delay.h"
#include "buscmd/buscmd.h"
#include "busmon/busmon.h"
#include "bustime/bustime.h"
#include "platform/sim/sim.h"

namespace sim = lptbus::sim;

namespace {

// Watches the program's own edges: were interrupts and the port's
// interrupt enable off while it drove the line?
class SendWatcher : public sim::Device {
public:
    SendWatcher() : Device("watcher") {}
    void line_changed(sim::Sim &s, int64_t, bool) override {
        if (s.data_register() == data_) return;  // another device's edge
        data_ = s.data_register();
        ++edges;
        if (s.interrupts_enabled() || (s.control_register() & 0x10)) ++unguarded;
    }
    int edges = 0;
    int unguarded = 0;

private:
    uint8_t data_ = 0x00;
};

sim::Sim &virtual_machine() {
    sim::Options options;
    options.real_clock = false;
    return sim::reset(options);
}

int run(int (*tool_main)(int, char **), std::vector<std::string> args) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return tool_main(int(args.size()), argv.data());
}

// The vector back, IRQ 7 masked with the other lines as they were, the
// port's interrupt enable left on, the line idle.
void expect_torn_down(sim::Sim &m) {
    EXPECT_EQ(m.vector(), m.bios_vector());
    EXPECT_EQ(m.irq_mask(), sim::initial_irq_mask | 0x80);
    EXPECT_TRUE(m.control_register() & 0x10);
    EXPECT_EQ(m.data_register(), 0x00);
    EXPECT_TRUE(m.interrupts_enabled());
}

}  // namespace

TEST(Teardown, BuscmdSendsGuardedAndPutsEverythingBack) {
    struct Case { std::vector<std::string> args; std::string frame; bool key, brk; } cases[] = {
        {{"buscmd", "-t", "-1", "10010001"}, "", false, false},                   // time-out
        {{"buscmd", "-t", "1000", "1"}, "1001100000000101", false, false},        // a reply
        {{"buscmd", "-w", "-t", "0", "1"}, "1001100000000101", true, false},      // a key
        {{"buscmd", "-w", "-t", "0", "1"}, "1001100000000101", false, true},      // Ctrl-Break
    };
    for (auto &c : cases) {
        sim::Sim &m = virtual_machine();
        auto &watcher = static_cast<SendWatcher &>(m.add_device(std::make_unique<SendWatcher>()));
        if (!c.frame.empty()) m.script_device().send_frame(100 * sim::ms, c.frame.c_str(), 600 * sim::us);
        if (c.key) m.schedule_key(500 * sim::ms);
        if (c.brk) m.schedule_break(500 * sim::ms);
        testing::internal::CaptureStdout();
        EXPECT_EQ(run(buscmd_main, c.args), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(m.ctrl_break_hook(), &on_ctrl_break);
        expect_torn_down(m);
        EXPECT_GE(watcher.edges, 3);
        EXPECT_EQ(watcher.unguarded, 0);
    }
    sim::reset();
}

TEST(Teardown, MonitorAndProbePutEverythingBack) {
    for (auto tool : {busmon_main, bustime_main}) {
        for (bool brk : {false, true}) {
            sim::Sim &m = virtual_machine();
            m.script_device().send_frame(10 * sim::ms, "10010001", 600 * sim::us);
            if (brk) m.schedule_break(100 * sim::ms);
            else m.schedule_key(100 * sim::ms);
            testing::internal::CaptureStdout();
            EXPECT_EQ(run(tool, {"tool", "ignored"}), 0);
            testing::internal::GetCapturedStdout();
            expect_torn_down(m);
        }
    }
    sim::reset();
}

namespace {

// A machine whose status register reads 0xab and whose time of day gives
// set readings in turn.
class OddMachine : public sim::Sim {
public:
    explicit OddMachine(std::vector<struct time_of_day> readings)
        : Sim(virtual_clock()), readings_(std::move(readings)) {}
    uint8_t read_status() override {
        Sim::read_status();
        return 0xab;
    }
    void time_of_day(struct time_of_day *now) override {
        Sim::time_of_day(now);
        *now = readings_[next_++ % readings_.size()];
    }

private:
    static sim::Options virtual_clock() {
        sim::Options options;
        options.real_clock = false;
        return options;
    }
    std::vector<struct time_of_day> readings_;
    size_t next_ = 0;
};

}  // namespace

TEST(OddMachines, BustimePrintsTheStatusInLowerCaseHex) {
    OddMachine m({{0, 0}});
    lptbus::use_port(&m);
    m.schedule_key(sim::ms);
    testing::internal::CaptureStdout();
    bustime_main(0, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "status=0xab\n");
    sim::reset();
}

TEST(OddMachines, CalibrationTruncatesAndShowsAClockThatStoodOrWentBack) {
    struct Case { struct time_of_day t1, t2; const char *line; } cases[] = {
        {{100, 0}, {101, 600}, "factor = 1600 (1600 msec, 1000000 loops)\n"},
        // 8030 * 1000 / 1000000 * 1000 is a little below 8030 in single
        // precision: the factor is the whole number below.
        {{100, 0}, {108, 30}, "factor = 8029 (8030 msec, 1000000 loops)\n"},
        {{100, 990}, {101, 10}, "factor = 20 (20 msec, 1000000 loops)\n"},
        {{100, 500}, {100, 500}, "factor = 0 (0 msec, 1000000 loops)\n"},
        {{100, 500}, {100, 490}, "factor = -10 (-10 msec, 1000000 loops)\n"},
    };
    for (const Case &c : cases) {
        OddMachine m({c.t1, c.t2});
        lptbus::use_port(&m);
        testing::internal::CaptureStdout();
        pid_t pid = fork();
        if (pid == 0) calibrate_delay();
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("calibrating...\n") + c.line);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    sim::reset();
}
