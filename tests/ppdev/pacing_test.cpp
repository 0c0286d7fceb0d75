// The pacing of port reads and the sync detector of a port without an IRQ,
// on the fake clock.
#include <gtest/gtest.h>

#include "fake.h"
#include "platform/ppdev/ppdev.h"

using lptbus::ppdev::Pacer;
using lptbus::ppdev::SyncDetector;
using fake::ms;
using fake::us;

namespace {

constexpr int64_t read_cost = 300;

// One paced read that takes the port `cost` ns. Returns what end() says.
int64_t paced_read(fake::Clock &clock, Pacer &pacer, Pacer::Kind kind, int64_t slot, int64_t cost = read_cost) {
    pacer.begin(kind);
    clock.advance(cost);
    return pacer.end(slot);
}

TEST(PacingTest, ReadsFillTheirSlotsAndCatchUpAfterAHoldUp) {
    struct Case {
        Pacer::Kind kind;
        int64_t slot;
        int reads;
        int stall_at;     // 0: none
        int64_t stall;
        int64_t elapsed;  // from the first read's start to the last one's end
        int missed;
    } cases[] = {
        {Pacer::data, 1600, 375, 0, 0, 600 * us, 0},      // one bit unit of the delay loop
        {Pacer::status, 1800, 1000, 0, 0, 1800 * us, 0},  // the receiver's interval limit
        // A hold-up is made up by the reads after it ...
        {Pacer::data, 1600, 100, 40, 30 * us, 160 * us, 0},
        // ... and one of more than 50 us is reported once, not per late read.
        {Pacer::data, 1600, 200, 40, 80 * us, 320 * us, 1},
        {Pacer::status, 1800, 1000, 500, 300 * us, 1800 * us, 1},
    };
    for (const Case &c : cases) {
        fake::Clock clock;
        Pacer pacer(clock);
        int64_t start = clock.peek();
        int missed = 0;
        for (int i = 1; i <= c.reads; ++i) {
            int64_t late = paced_read(clock, pacer, c.kind, c.slot, read_cost + (i == c.stall_at ? c.stall : 0));
            if (late) {
                ++missed;
                EXPECT_GE(late, c.stall - c.slot) << "read " << i;
            }
        }
        int64_t elapsed = clock.peek() - start;
        EXPECT_GE(elapsed, c.elapsed) << c.reads << " reads, stall " << c.stall;
        EXPECT_LE(elapsed, c.elapsed + 200) << c.reads << " reads, stall " << c.stall;
        EXPECT_EQ(missed, c.missed) << c.reads << " reads, stall " << c.stall;
    }
}

TEST(PacingTest, ANewSequenceDoesNotCatchUpTheTimeBeforeIt) {
    // Time between sequences (a restart, or a read of the other kind) is
    // not owed to the reads that follow.
    for (int how = 0; how < 2; ++how) {
        fake::Clock clock;
        Pacer pacer(clock);
        for (int i = 0; i < 10; ++i) paced_read(clock, pacer, Pacer::data, 1600);
        clock.advance(5 * ms);
        if (how == 0) pacer.restart();
        Pacer::Kind kind = how == 0 ? Pacer::data : Pacer::status;
        int64_t slot = how == 0 ? 1600 : 1800;
        int64_t start = clock.peek();
        int missed = 0;
        for (int i = 0; i < 10; ++i) missed += paced_read(clock, pacer, kind, slot) != 0;
        EXPECT_GE(clock.peek() - start, 10 * slot) << how;
        EXPECT_EQ(missed, 0) << how;
    }
}

// Samples of a line that is active over the given spans (in us), taken at
// the given times (in us). Returns the time of the sample that reported
// the end of a sync, or -1.
int64_t detect(const std::vector<std::pair<int64_t, int64_t>> &active, const std::vector<int64_t> &times) {
    SyncDetector detector;
    for (int64_t t : times) {
        bool on = false;
        for (auto &s : active) on = on || (t >= s.first && t < s.second);
        if (detector.sample(t * us, on ? fake::status_active : fake::status_idle)) return t;
    }
    return -1;
}

std::vector<int64_t> every(int64_t period, int64_t from, int64_t to) {
    std::vector<int64_t> v;
    for (int64_t t = from; t < to; t += period) v.push_back(t);
    return v;
}

TEST(SyncDetectorTest, FindsTheEndOfASyncAndNothingElse) {
    // A frame "11": sync 1000-3400, pulses 4000-5200 and 5800-7000.
    std::vector<std::pair<int64_t, int64_t>> frame = {{1000, 3400}, {4000, 5200}, {5800, 7000}};
    // Whatever the phase of the samples, the first idle one after the sync.
    for (int64_t phase : {0, 1, 150, 299}) {
        int64_t found = detect(frame, every(300, phase, 10000));
        EXPECT_GE(found, 3400) << "phase " << phase;
        EXPECT_LT(found, 3700) << "phase " << phase;
    }
    // Samples late by up to 350 us still see it.
    EXPECT_EQ(detect(frame, every(350, 0, 10000)), 3500);

    // Bit pulses alone, even long ones back to back, are no sync.
    EXPECT_EQ(detect({{4000, 5200}, {5800, 7000}}, every(300, 0, 10000)), -1);
    // Samples that began within the sync saw too little of it.
    EXPECT_EQ(detect(frame, every(300, 2000, 10000)), -1);
    // Across a gap of 1200 us between two samples the line may have gone
    // idle unseen: the two long pulses around the gap are not one sync.
    std::vector<int64_t> times = every(300, 0, 4500);
    times.push_back(5400);
    for (int64_t t : every(300, 5700, 10000)) times.push_back(t);
    EXPECT_EQ(detect({{3000, 4800}, {5300, 6600}}, times), -1);
}

}  // namespace
