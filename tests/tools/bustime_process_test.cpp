// bustime as a real process on the simulated port in virtual time.
//
// On the simulated port the status register reads 0x78 with the line idle
// and 0x38 with it active; neither has a hexadecimal letter in it, so these
// runs show the two-digit format but not the case of the digits a to f.
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "run.h"

namespace {

namespace sim = lptbus::sim;

const std::string idle_status = "status=0x78\n";

// A pass of the main loop costs one keyboard poll; the flag test and the
// increment cost nothing on the simulated port.
const double pass_ms = double(sim::key_poll_cost) / double(sim::ms);

// One line interrupt the main loop takes: when the line returned to idle,
// in milliseconds of virtual time, and the status the loop finds then.
struct Taken {
    double at_ms;
    int status;
};

// The clock moves in steps of 10 ms from time 0. The loop reads it within
// a pass or two of the interrupt, so an interrupt further than that from
// the end of its step is read in the step it came in.
bool step_is_certain(double t) { return fmod(t, 10.0) < 10.0 - 2 * pass_ms; }
int step_of(double t) { return int(t / 10.0) * 10; }

// Checks the output against the interrupts taken: the status line, nothing
// for the first, then one line per later interrupt with the milliseconds
// between the clock readings and the passes in between. A pass count may
// be off by one either way: the pass that takes an interrupt costs more
// than the others, and the loop notices an interrupt at the end of the
// pass in which it comes.
void expect_lines(const ProcessResult &r, const std::vector<Taken> &taken) {
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.out.compare(0, idle_status.size(), idle_status), 0) << r.out;
    size_t lines = 0;
    for (size_t pos = idle_status.size(), end; pos < r.out.size(); pos = end + 1, ++lines) {
        end = r.out.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << "an unended last line";
        std::string line = r.out.substr(pos, end - pos);
        ASSERT_LT(lines + 1, taken.size()) << "too many lines:\n" << r.out;
        SCOPED_TRACE("line " + std::to_string(lines + 1) + ": " + line);
        // Read the three numbers, then the whole line must be what they
        // print as.
        int elapsed = 0;
        long passes = 0;
        unsigned status = 0;
        ASSERT_EQ(sscanf(line.c_str(), "Elapsed time is %d (%ld) [status=0x%x]", &elapsed, &passes, &status), 3);
        char again[100];
        snprintf(again, sizeof again, "Elapsed time is %d (%ld) [status=0x%02x]", elapsed, passes, status);
        EXPECT_EQ(line, again);

        const Taken &before = taken[lines], &now = taken[lines + 1];
        double interval = now.at_ms - before.at_ms;
        if (step_is_certain(before.at_ms) && step_is_certain(now.at_ms))
            EXPECT_EQ(elapsed, int16_t(step_of(now.at_ms) - step_of(before.at_ms)));
        else
            EXPECT_TRUE(elapsed % 10 == 0 && fabs(elapsed - interval) < 10);
        EXPECT_NEAR(double(passes), interval / pass_ms, 1.5);
        EXPECT_EQ(int(status), now.status);
    }
    EXPECT_EQ(lines, taken.empty() ? 0 : taken.size() - 1) << r.out;
}

std::string at(double ms, const std::string &event) { return std::to_string(ms) + " " + event + "\n"; }

}  // namespace

TEST(BustimeProcess, WithoutASecondInterruptOnlyTheStatusLine) {
    const struct {
        std::vector<std::string> args;
        std::string script;
    } cases[] = {
        {{}, "500 key\n"},
        {{"-x", "12"}, "500 key\n"},
        {{}, "10 pulse 100\n500 key\n"},  // the first interrupt only starts the clock
    };
    for (auto &c : cases) {
        ProcessResult r = run_program(TOOL_PATH, c.args, c.script);
        EXPECT_EQ(r.out, idle_status) << c.script;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST(BustimeProcess, FortySecondsWrapToSixteenBits) {
    // 40,000 ms does not fit a signed 16-bit count: it prints as -25536.
    std::string script = at(10, "pulse 5000") + at(40010, "pulse 5000") + at(40100, "key");
    ProcessResult r = run_program(TOOL_PATH, {}, script);
    expect_lines(r, {{15, 0x78}, {40015, 0x78}});
    EXPECT_NE(r.out.find("Elapsed time is -25536 ("), std::string::npos) << r.out;
}

TEST(BustimeProcess, StatusAsTheLoopFindsItAndIntervalsWithinOneClockStep) {
    // A second pulse starts 100 ns after the first one ends: by the time
    // the loop takes that interrupt the line is active again. The interrupt
    // at its end comes within the same 10 ms step: elapsed 0.
    std::string script = at(2, "pulse 100") + at(13, "pulse 100") + at(13.1001, "pulse 5000") + at(40, "key");
    expect_lines(run_program(TOOL_PATH, {}, script), {{2.1, 0x78}, {13.1, 0x38}, {18.1001, 0x78}});
}

TEST(BustimeProcess, ABurstBeforeTheLoopTakesItPrintsOneLine) {
    // Bursts of ten line interrupts within 3 us, much less than a pass.
    // Where a burst falls within one keyboard poll the controller latches
    // one request for all of it; where the poll ends inside it, the rest
    // of the burst interrupts the handler's return again and again before
    // the loop looks at the flag. The bursts drift across the passes so
    // that both happen; either way a burst is one line.
    std::string script = at(2, "pulse 100");
    std::vector<Taken> taken = {{2.1, 0x78}};
    for (int k = 0; k < 60; ++k) {
        double t = 13 + 10 * k + 0.0013 * k;
        for (int i = 0; i < 10; ++i) script += at(t + 0.0003 * i, "pulse 0.1");
        taken.push_back({t + 0.0028, 0x78});
    }
    script += at(700, "key");
    expect_lines(run_program(TOOL_PATH, {}, script), taken);
}

TEST(BustimeProcess, AFrameOfSixteenBitsGivesSeventeenInterruptsAndSixteenLines) {
    // The end of the sync starts the clock; every pulse end prints a line
    // whose pass count tells a short pulse from a long one.
    const std::string bits = "1001100001010011";
    const double start = 40, unit = 0.6;
    std::vector<Taken> taken;
    double t = start + 4 * unit;
    taken.push_back({t, 0x78});
    for (char c : bits) {
        t += unit + (c == '1' ? 2 : 1) * unit;
        taken.push_back({t, 0x78});
    }
    ProcessResult r = run_program(TOOL_PATH, {}, at(start, "frame " + bits) + at(100, "key"));
    ASSERT_EQ(taken.size(), 17u);
    expect_lines(r, taken);
}

TEST(BustimeProcess, CtrlBreakEndsTheRunLikeAKey) {
    // Ctrl-Break is counted, not left to end the program: the run ends
    // with status 0 and the lines printed so far; what comes after the
    // press is not timed.
    const std::string pulses = at(2, "pulse 100") + at(13, "pulse 100");
    const std::vector<Taken> taken = {{2.1, 0x78}, {13.1, 0x78}};
    expect_lines(run_program(TOOL_PATH, {}, pulses + at(20, "break") + at(23, "pulse 100") + at(100, "key")), taken);

    // The same with Ctrl-C, on the real clock: sent after two seconds, well
    // before the pulse that would print another line if it went unnoticed.
    expect_lines(run_and_signal(TOOL_PATH, {}, pulses + at(6000, "pulse 100") + at(6100, "key"),
                                {"LPTBUS_SIM_CLOCK=real"}, SIGINT, 2.0),
                 taken);
}
