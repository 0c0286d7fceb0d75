// busmon as a real process on the simulated port in virtual time.
//
// Every frame comes out followed by an empty line: the line's return to
// idle at the frame's last pulse latches a second request while the
// handler times the frame, and the reception it starts finds a quiet line.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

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

// What busmon prints for a frame of up to 100 bits.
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
    const std::string hundred = bit_pattern(100, 5);
    const std::string longer = bit_pattern(130, 9);
    // disc_info, the longest reply: 64 bits, whole on one line.
    const std::string disc_info = "1001100001100000000000110000000100000011000010000011000101110000";
    struct Case {
        const char *what;
        std::vector<std::string> frames;  // "" stands for a lone pulse
        std::string out;
    } cases[] = {
        // The short frame is written over the start of the longer one's
        // text; what stands behind its newline is not printed again.
        {"24 then 8 bits", {long24, "10010001"}, printed(long24) + printed("10010001")},
        {"8 then 24 bits", {"10010001", long24}, printed("10010001") + printed(long24)},
        // Up to 100 bits a frame is whole, as buscmd receives it.
        {"60 bits", {sixty}, printed(sixty)},
        {"disc_info, 64 bits", {disc_info}, printed(disc_info)},
        {"100 bits", {hundred}, printed(hundred)},
        // Cut after 100 pulses; the request latched meanwhile times the
        // other 30 bits as a frame of their own.
        {"130 bits", {longer}, longer.substr(0, 100) + "\n" + printed(longer.substr(100))},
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
    // length up to 110 bits at the shortest bit unit the receiver reads.
    Script s;
    std::string expected;
    unsigned seed = 11;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 1103515245 + 12345;
        int length = 1 + int(seed >> 16) % 110;
        std::string bits = bit_pattern(length, seed);
        s.frame(bits, 460);
        if (length <= 100) expected += printed(bits);
        else expected += bits.substr(0, 100) + "\n" + printed(bits.substr(100));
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

TEST(BusmonProcess, FramesTheBufferHadNoRoomForAreCountedAtTheEnd) {
    // A frame of 30,000 bits comes back to back as 300 receptions of 100
    // bits: the loop gets a pass or two between them, the ring fills, and
    // whole pieces are dropped. Every bit is either printed or counted.
    std::string bits = bit_pattern(30000, 17);
    Script s;
    s.frame(bits);
    s.key();
    ProcessResult r = run_program(TOOL_PATH, {}, s.text);
    EXPECT_EQ(r.status, 0);
    long printed_bits = 0, lines = 0;
    for (char c : r.out) {
        if (c == '\n') ++lines;
        else ++printed_bits;
    }
    long frames = 0, dropped_bits = 0;
    ASSERT_EQ(sscanf(r.err.c_str(), "busmon: %ld frames (%ld bits) dropped: the 20000-byte buffer was full\n", &frames,
                     &dropped_bits),
              2)
        << r.err;
    EXPECT_EQ(r.err, "busmon: " + std::to_string(frames) + " frames (" + std::to_string(dropped_bits) +
                         " bits) dropped: the 20000-byte buffer was full\n");
    EXPECT_GT(frames, 0);
    EXPECT_EQ(printed_bits + dropped_bits, 30000);
    // Each piece printed is whole: 100 bits, and the last piece's 0 bits
    // after the quiet reception.
    EXPECT_EQ(printed_bits % 100, 0);
    EXPECT_EQ(lines, printed_bits / 100 + 1);
}
