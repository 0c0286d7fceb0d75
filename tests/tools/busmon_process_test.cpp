// busmon as a real process on the simulated port in virtual time.
//
// Every frame comes out followed by an empty line: the line's return to
// idle at the frame's last pulse latches a second request while the
// handler times the frame, and the reception it starts finds a quiet line.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "bus/receive.h"
#include "platform/sim/sim.h"
#include "run.h"

namespace {

namespace sim = lptbus::sim;

// How long the receiver holds the processor after a frame's last pulse:
// the closing quiet of one frame, then the quiet reception that follows.
const double receiver_quiet_ms =
    double((interval_limit + first_interval_limit) * sim::status_read_cost) / double(sim::ms);

// The time the monitor takes to print one character: a pass of its loop.
const double print_ms = double(sim::key_poll_cost) / double(sim::ms);

// A script built event by event. The next event comes a short gap after
// the receiver has gone quiet, so no frame starts while the quiet
// reception of the one before still listens, and after the monitor has
// had the passes to print the frame's text (a cut frame's included).
struct Script {
    double t = 10;
    std::string text;

    void at(const std::string &event) { text += std::to_string(t) + " " + event + "\n"; }
    void frame(const std::string &bits, int unit_us = 600) {
        at("frame " + bits + " unit=" + std::to_string(unit_us));
        int units = 4 + 1;
        for (char c : bits) units += c == '1' ? 3 : 2;
        t += units * unit_us / 1000.0 + receiver_quiet_ms + double(bits.size() + 3) * print_ms + 1;
    }
    void pulse(int us) {
        at("pulse " + std::to_string(us));
        t += us / 1000.0 + receiver_quiet_ms + 1;
    }
    void key() { at("key"); t += 10; }
    void ctrl_break() { at("break"); t += 1; }
};

// What busmon prints for a frame of up to 50 bits.
std::string printed(const std::string &bits) { return bits + "\n\n"; }

std::string bit_pattern(int length, unsigned seed) {
    std::string bits;
    for (int i = 0; i < length; ++i) {
        seed = seed * 1103515245 + 12345;
        bits += (seed >> 16) & 1 ? '1' : '0';
    }
    return bits;
}

void expect_run(const std::vector<std::string> &args, const Script &script, const std::string &out) {
    ProcessResult r = run_program(TOOL_PATH, args, script.text);
    EXPECT_EQ(r.out, out) << script.text;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

}  // namespace

TEST(BusmonProcess, PrintsEveryFrameOnALineOfItsOwn) {
    const std::string long24 = "100110000101000000000001";
    const std::string sixty = bit_pattern(60, 3);
    struct Case {
        const char *what;
        std::vector<std::string> frames;  // "" stands for a lone pulse
        std::string out;
    } cases[] = {
        // The short frame is written over the start of the longer one's
        // text; what stands behind its newline is not printed again.
        {"24 then 8 bits", {long24, "10010001"}, printed(long24) + printed("10010001")},
        {"8 then 24 bits", {"10010001", long24}, printed("10010001") + printed(long24)},
        // Cut after 50 pulses; the request latched meanwhile times the
        // other 10 bits as a frame of their own.
        {"60 bits", {sixty}, sixty.substr(0, 50) + "\n" + sixty.substr(50) + "\n\n"},
        {"a pulse and a quiet line", {""}, "\n"},
        {"several in a row",
         {"1", "0", "", "1001100000000101", "11111111111111111111111111111111111111111111111111", "0110"},
         "1\n\n0\n\n\n1001100000000101\n\n" + printed(std::string(50, '1')) + printed("0110")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Script s;
        for (const std::string &f : c.frames) {
            if (f.empty()) s.pulse(1000);
            else s.frame(f);
        }
        s.key();
        expect_run({}, s, c.out);
    }
}

TEST(BusmonProcess, NoFrameNoOutput) {
    Script s;
    s.t = 500;
    s.key();
    expect_run({}, s, "");
}

TEST(BusmonProcess, AKeyOrCtrlBreakEndsTheRunAndArgumentsChangeNothing) {
    // What comes after the key or the break is not printed; the program
    // would run on, printing it, if the key or the break went unnoticed.
    Script with_key;
    with_key.frame("10010001");
    with_key.key();
    with_key.frame("1111");
    with_key.t += 100;
    with_key.key();
    expect_run({}, with_key, printed("10010001"));
    expect_run({"-h", "10010001", "x"}, with_key, printed("10010001"));

    Script with_break;
    with_break.frame("10010001");
    with_break.ctrl_break();
    with_break.ctrl_break();
    with_break.frame("1111");
    with_break.t += 100;
    with_break.key();
    expect_run({}, with_break, printed("10010001"));
}

TEST(BusmonProcess, AFrameReceivedBeforeTheKeyIsPrintedWhole) {
    // The receiver is done with the frame at about 31 ms, and the monitor
    // has printed a character of it when the key comes.
    for (const char *ending : {"key", "break"}) {
        Script s;
        s.text = "10 frame 10010001\n31 " + std::string(ending) + "\n";
        s.t = 40;
        s.frame("1111");
        s.key();
        expect_run({}, s, printed("10010001"));
    }
}

TEST(BusmonProcess, TwentyThousandFramesArePrintedOnceEach) {
    // Far more text than the 20,000-byte buffer holds, in frames of every
    // length up to 60 bits at the shortest bit unit the receiver reads.
    Script s;
    std::string expected;
    unsigned seed = 11;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 1103515245 + 12345;
        int length = 1 + int(seed >> 16) % 60;
        std::string bits = bit_pattern(length, seed);
        s.frame(bits, 460);
        if (length <= 50) expected += printed(bits);
        else expected += bits.substr(0, 50) + "\n" + printed(bits.substr(50));
    }
    s.key();
    ProcessResult r = run_program(TOOL_PATH, {}, s.text);
    EXPECT_EQ(r.out.size(), expected.size());
    EXPECT_TRUE(r.out == expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(BusmonProcess, OutputSurvivesATerminationSignal) {
    // On the real clock the run lasts until the signal; what was printed
    // into the pipe's buffer still comes out. (The key only ends a run
    // that the signal failed to end.)
    ProcessResult r = run_and_signal(TOOL_PATH, {}, "100 frame 10010001\n8000 key\n", {"LPTBUS_SIM_CLOCK=real"},
                                     SIGTERM, 2.0);
    EXPECT_EQ(r.out, printed("10010001"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 128 + SIGTERM);
}
