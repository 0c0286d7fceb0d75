// The pacing of the hosted back ends, on the fake clock.
#include <gtest/gtest.h>

#include <time.h>

#include <vector>

#include "fake_clock.h"
#include "platform/host/pacer.h"

namespace host = lptbus::host;
using fake::ms;
using fake::us;
using host::Pacer;

namespace {

// Operations on the wire back to back, each taking `cost` of the clock and
// `slot` of the schedule; the one numbered `stall_at` (from 1) takes
// `stall` longer. Checks that none starts before its due time.
struct WireRun {
    int64_t elapsed;  // from the first operation's start to the last one's end
    long missed;
    int64_t worst;
};
WireRun wire_ops(int64_t slot, int count, int stall_at = 0, int64_t stall = 0, int64_t cost = 300) {
    fake::Clock clock;
    Pacer pacer(clock);
    host::MissedSlots missed;
    int64_t start = clock.peek();
    for (int i = 1; i <= count; ++i) {
        int64_t due = pacer.schedule();
        pacer.catch_up(Pacer::precise);
        EXPECT_GE(clock.peek(), due) << "operation " << i;
        clock.advance(cost + (i == stall_at ? stall : 0));
        missed.note(pacer.finish(slot));
    }
    return {clock.peek() - start, missed.count(), missed.worst()};
}

TEST(PacerTest, WireOperationsFillTheirSlotsAndCatchUpAfterAHoldUp) {
    struct Case {
        int64_t slot;
        int count, stall_at;
        int64_t stall, elapsed;
        long missed;
    } cases[] = {
        // Each starts one slot after the one before; the last takes 0.3 us.
        {1800, 1000, 0, 0, 999 * 1800 + 300, 0},  // the receiver's interval limit
        {1000, 375, 0, 0, 374 * 1000 + 300, 0},
        // A hold-up is made up by the operations after it ...
        {1800, 100, 40, 30 * us, 99 * 1800 + 300, 0},
        // ... and one of more than 50 us is counted once, not at every
        // operation that comes late while the flow catches up.
        {1800, 200, 40, 80 * us, 199 * 1800 + 300, 1},
        {1800, 1000, 500, 300 * us, 999 * 1800 + 300, 1},
        // Beyond max_lag the time is given up: the rest follow from the
        // clock, the first of them at once.
        {1800, 100, 50, 300 * ms, 49 * 1800 + 300 * ms + 300 + 49 * 1800 + 300, 1},
    };
    for (const Case &c : cases) {
        WireRun r = wire_ops(c.slot, c.count, c.stall_at, c.stall);
        EXPECT_GE(r.elapsed, c.elapsed) << c.count << " operations, stall " << c.stall;
        EXPECT_LE(r.elapsed, c.elapsed + 2 * us) << c.count << " operations, stall " << c.stall;
        EXPECT_EQ(r.missed, c.missed) << c.count << " operations, stall " << c.stall;
        if (c.missed) {
            EXPECT_GE(r.worst, c.stall) << c.stall;
            EXPECT_LE(r.worst, c.stall + 2 * us) << c.stall;
        }
    }
    // Operations slower than their slots: no waiting, and no hold-up.
    WireRun slow = wire_ops(1800, 1000, 0, 0, 20 * us);
    EXPECT_GE(slow.elapsed, 1000 * 20 * us);
    EXPECT_LE(slow.elapsed, 1000 * 20 * us + 1000 * 100);
    EXPECT_EQ(slow.missed, 0);
}

TEST(PacerTest, NothingIsEverEarlyHoweverSleepsEnd) {
    // A loaded machine wakes a sleeper late; a signal wakes it early.
    for (int64_t wake_error : {-3 * ms, -60 * us, int64_t(0), 30 * us, 2 * ms}) {
        for (Pacer::Wait how : {Pacer::precise, Pacer::relaxed}) {
            for (int64_t gap : {600 * us, 2400 * us, 30 * ms, 90 * ms}) {
                fake::Clock clock;
                clock.set_wake_error(wake_error);
                Pacer pacer(clock);
                pacer.catch_up(how);
                for (int64_t i = 0; i < gap / host::data_read_cost; ++i) pacer.pass(host::data_read_cost);
                int64_t due = pacer.schedule();
                long reads = clock.reads();
                pacer.catch_up(how);
                EXPECT_GE(clock.peek(), due) << wake_error << " " << how << " " << gap;
                if (wake_error >= 0 && how == Pacer::precise) {
                    // Sleeps that end on time leave at most the last
                    // millisecond to spin (docs/hardware.md), one tick a
                    // clock read.
                    EXPECT_LE(clock.reads() - reads, 1 * ms / 20 + 200) << wake_error << " " << gap;
                }
            }
        }
    }
}

TEST(PacerTest, UnseenOperationsSleepInChunksAndKeepTime) {
    // The listen loop's 200 ms wait: 125000 data reads, each taking the
    // machine 0.1 us.
    fake::Clock clock;
    Pacer pacer(clock);
    int64_t start = clock.peek();
    int64_t most_ahead = 0;
    for (int i = 0; i < 125000; ++i) {
        pacer.pass(host::data_read_cost);
        clock.advance(100);
        most_ahead = std::max(most_ahead, pacer.schedule() - clock.peek());
    }
    // A few hundred clock reads and a few dozen sleeps, not one a read:
    // the schedule is compared with the clock every millisecond and sleeps
    // once 10 ms ahead (docs/simulated-port.md), 20 sleeps in 200 ms.
    EXPECT_LE(clock.reads(), 250);
    EXPECT_LE(clock.sleeps(), 22);
    EXPECT_LT(most_ahead, 11 * ms);
    pacer.catch_up(Pacer::relaxed);
    EXPECT_GE(clock.peek() - start, 200 * ms);
    EXPECT_LE(clock.peek() - start, 200 * ms + 2 * ms);
}

TEST(PacerTest, AFlowBehindTheClockCatchesUpUnlessItIsFarBehind) {
    struct Case {
        int64_t hold_up;  // after 50 ms of a 200 ms wait
        int64_t ends;     // when the wait ends, from its start
    } cases[] = {
        {30 * ms, 200 * ms},  // time-outs stay true to the clock
        {90 * ms, 200 * ms},
        // The held-up time is given up: the last 150 ms follow from the clock.
        {2000 * ms, 2200 * ms},
    };
    for (const Case &c : cases) {
        fake::Clock clock;
        Pacer pacer(clock);
        int64_t start = clock.peek();
        for (int i = 0; i < 125000; ++i) {
            if (i == 125000 / 4) clock.advance(c.hold_up + 50 * ms - (clock.peek() - start));
            pacer.pass(host::data_read_cost);
        }
        pacer.catch_up(Pacer::relaxed);
        EXPECT_GE(clock.peek() - start, c.ends - 1 * ms) << c.hold_up;
        EXPECT_LE(clock.peek() - start, c.ends + 1 * ms) << c.hold_up;
    }
}

TEST(PacerTest, RestartDoesNotCatchUpTheTimeBeforeIt) {
    fake::Clock clock;
    Pacer pacer(clock);
    for (int i = 0; i < 10; ++i) {
        pacer.catch_up(Pacer::precise);
        pacer.finish(1800);
    }
    clock.advance(5 * ms);
    pacer.restart();
    int64_t start = clock.peek();
    host::MissedSlots missed;
    for (int i = 0; i < 10; ++i) {
        pacer.catch_up(Pacer::precise);
        clock.advance(300);
        missed.note(pacer.finish(1800));
    }
    // Caught up, they would have run back to back.
    EXPECT_GE(clock.peek() - start, 9 * 1800 + 300);
    EXPECT_EQ(missed.count(), 0);
    // A schedule ahead of the clock stays where it is.
    for (int i = 0; i < 1000; ++i) pacer.pass(host::data_read_cost);
    int64_t due = pacer.schedule();
    pacer.restart();
    EXPECT_EQ(pacer.schedule(), due);
}

TEST(PacerTest, AfterAnInterruptTheFlowGoesOnFromTheHandlersEndAndKeepsClose) {
    fake::Clock clock;
    Pacer pacer(clock);
    // At rest the flow runs ahead; a handler ran meanwhile, until `end`.
    for (int i = 0; i < 100; ++i) pacer.pass(host::key_poll_cost);
    int64_t end = clock.peek() + 1 * ms;
    clock.advance(2 * ms);
    pacer.resume_after_interrupt(end);
    EXPECT_EQ(pacer.schedule(), end);
    // Then less than one keyboard poll (50 us) ahead of the clock, for at
    // least the longest quiet between two interrupts that the receiver
    // takes as one frame (5400 us) ...
    int64_t most_ahead = 0;
    while (clock.peek() < end + 5400 * us) {
        pacer.pass(host::status_read_cost);
        most_ahead = std::max(most_ahead, pacer.schedule() - clock.peek());
    }
    EXPECT_LT(most_ahead, 50 * us);
    // ... and the clock kept with the schedule: passes were not lost.
    EXPECT_LE(clock.peek() - pacer.schedule(), 1 * us);
    // Then at rest again.
    for (int i = 0; i < 1000; ++i) {
        pacer.pass(host::key_poll_cost);
        most_ahead = std::max(most_ahead, pacer.schedule() - clock.peek());
    }
    EXPECT_GE(most_ahead, 10 * ms);
}

// The terminal of the key test: a key waits from key_at on.
fake::Clock *key_clock;
int64_t key_at;
long looks;
int look_at_terminal() {
    ++looks;
    return key_clock->peek() >= key_at ? 1 : 0;
}

TEST(PacerTest, AKeyIsSeenWithinTenMillisecondsByAFewLooks) {
    for (int64_t at : {int64_t(0), 3 * ms, 123456 * us, 999 * ms}) {
        for (int64_t wake_error : {int64_t(0), 1 * ms}) {
            fake::Clock clock;
            clock.set_wake_error(wake_error);
            key_clock = &clock;
            key_at = clock.peek() + at;
            looks = 0;
            Pacer pacer(clock);
            host::KeyPoll keys(pacer, look_at_terminal);
            while (!keys.waiting()) pacer.pass(host::key_poll_cost);
            EXPECT_GE(clock.peek(), key_at);
            EXPECT_LE(clock.peek() - key_at, 10 * ms) << at << " " << wake_error;
            // A look every 5 ms (docs/simulated-port.md).
            EXPECT_LE(looks, at / (5 * ms) + 2) << at;
        }
    }
}

// The one real clock: a wait on it costs nothing. The thread's CPU time
// over a sleep of 200 ms: a few microseconds when it sleeps, the whole
// 200 ms (or, on a loaded machine, still tens of milliseconds) when it
// spins.
TEST(RealClockTest, SleepingCostsNoCpuTime) {
    auto cpu_now = [] {
        struct timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    };
    host::RealClock clock;
    int64_t cpu = cpu_now();
    int64_t start = clock.now();
    for (int i = 1; i <= 4; ++i) {
        while (clock.now() < start + i * 50 * ms) clock.sleep_until(start + i * 50 * ms);
    }
    int64_t used = cpu_now() - cpu;
    EXPECT_GE(clock.now() - start, 200 * ms);
    EXPECT_LE(used, 10 * ms) << "CPU time of a 200 ms wait, in ns";
}

TEST(PacerTest, MissedSlotsCountHoldUpsBeyondFiftyMicroseconds) {
    host::MissedSlots missed;
    for (int64_t held_up : {-5 * us, int64_t(0), 50 * us, 50 * us + 1, 70 * us, 60 * us}) missed.note(held_up);
    EXPECT_EQ(missed.count(), 3);
    EXPECT_EQ(missed.worst(), 70 * us);
}

}  // namespace
