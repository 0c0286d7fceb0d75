// The sync detector of a port without an IRQ.
#include <gtest/gtest.h>

#include "fake.h"
#include "platform/ppdev/ppdev.h"

using lptbus::ppdev::SyncDetector;
using fake::us;

namespace {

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
