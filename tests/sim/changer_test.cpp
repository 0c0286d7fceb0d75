// The simulated changer's pulse classifier against odd timings, and when a
// changer answers on the simulated line.
#include <gtest/gtest.h>

#include "platform/sim/changer.h"
#include "platform/sim/sim.h"

namespace sim = lptbus::sim;

namespace {

constexpr int64_t u = 600 * sim::us;

// One level of the line: a pulse (active) or a space (idle), in µs.
struct Level {
    bool pulse;
    int64_t us;
};
Level P(int64_t us) { return {true, us}; }
Level S(int64_t us) { return {false, us}; }

// The levels of a frame of `bits` sent with bit unit `unit` (µs), closed
// by a long idle line.
std::vector<Level> frame(const std::string &bits, int64_t unit = 600) {
    std::vector<Level> levels = {P(4 * unit)};
    for (char c : bits) {
        levels.push_back(S(unit));
        levels.push_back(P(c == '1' ? 2 * unit : unit));
    }
    levels.push_back(S(100000));
    return levels;
}

std::vector<Level> operator+(std::vector<Level> a, const std::vector<Level> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every frame the decoder completes, in order.
std::vector<std::string> decode(const std::vector<Level> &levels) {
    sim::PulseDecoder decoder(u);
    std::vector<std::string> frames;
    for (const Level &l : levels)
        if (decoder.feed(l.pulse, l.us * sim::us)) frames.push_back(decoder.bits());
    return frames;
}

using Frames = std::vector<std::string>;
using Levels = std::vector<Level>;

}  // namespace

TEST(PulseDecoder, ReadsFramesWithinItsMargins) {
    const std::string bits = "1001000001010000000000110001001";
    struct Case {
        const char *what;
        std::vector<Level> levels;
        Frames frames;
    } cases[] = {
        {"nominal", frame(bits), {bits}},
        {"unit a fifth short", frame(bits, 480), {bits}},
        {"unit a fifth long", frame(bits, 720), {bits}},
        {"no bits", frame(""), {""}},
        {"0 up to 1.5 units, 1 above up to a sync",
         {P(2400), S(600), P(900), S(600), P(901), S(600), P(1799), S(2000)}, {"011"}},
        {"sync from 3 to 6 units", {P(1799), S(600), P(600), S(2000), P(1800), S(600), P(600), S(2000),
                                    P(3600), S(600), P(1200), S(2000), P(3601), S(600), P(600), S(2000)},
         {"0", "1"}},
        {"a gap of up to 2.5 units goes on, a longer space ends the frame",
         {P(2400), S(1500), P(600), S(1501), P(1200), S(600), P(600), S(2000)}, {"0"}},
        // The 1-unit pulses after the end are no sync: nothing follows.
        {"a glitch of a pulse breaks the frame", Levels{P(2400), S(600), P(600), S(200), P(239), S(300), P(600), S(2000)}
                                                     + frame("11"), {"11"}},
        {"so does a dropout in a pulse", Levels{P(2400), S(600), P(500), S(100), P(600), S(600)} + frame("1")
                                             + frame("0"), {"1", "0"}},
        {"and a pulse too long to be a sync", {P(2400), S(600), P(3700), S(600), P(1200), S(2000)}, {}},
        // A broken frame's '1' pulses (2 units) are never taken for a sync.
        {"after a break, nothing until a sync", {P(2400), S(600), P(100), S(600), P(1200), S(600), P(1200),
                                                 S(600), P(600), S(2000)}, {}},
        {"a sync in a frame starts it over", {P(2400), S(600), P(1200), S(600), P(2400), S(600), P(600), S(2000)},
         {"0"}},
        {"100 bits at most", frame(std::string(100, '1')) + frame(std::string(101, '0')), {std::string(100, '1')}},
    };
    for (const auto &c : cases) EXPECT_EQ(decode(c.levels), c.frames) << c.what;
}

TEST(PulseDecoder, AnIdleLineEndsTheFrameOnce) {
    // The owner asks while the closing space still lasts, then feeds the
    // whole space at the next edge: one frame.
    sim::PulseDecoder decoder(u);
    decoder.feed(true, 4 * u);
    decoder.feed(false, u);
    decoder.feed(true, 2 * u);
    EXPECT_TRUE(decoder.receiving());
    EXPECT_TRUE(decoder.feed(false, decoder.end_of_frame() + 1));
    EXPECT_EQ(decoder.bits(), "1");
    EXPECT_FALSE(decoder.receiving());
    EXPECT_FALSE(decoder.feed(false, 50 * u));
}

namespace {

class ChangerLine : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Options options;
        options.real_clock = false;
        machine = &sim::reset(options);
        std::string error;
        ASSERT_TRUE(sim::add_changers(*machine, "1", &error)) << error;
        machine->record_edges();
    }
    // The time of the first rising edge at or after t, or -1.
    int64_t first_rise_from(int64_t t) {
        for (auto &e : machine->edges())
            if (e.second && e.first >= t) return e.first;
        return -1;
    }
    sim::Sim *machine = nullptr;
};

}  // namespace

TEST_F(ChangerLine, AnswersAThinkTimeAfterTheFrameEnds) {
    // play to player 1: its last pulse ends one unit before the frame.
    int64_t end = machine->script_device().send_frame(1 * sim::ms, "1001000000000000", u);
    machine->idle_until(end + 200 * sim::ms);
    int64_t heard = end - u + sim::PulseDecoder(u).end_of_frame() + 1;
    // The think time of docs/changers.md: 20 ms after the frame was heard,
    // 21.5 ms after its last pulse.
    EXPECT_EQ(first_rise_from(end), heard + 20 * sim::ms);
    EXPECT_EQ(first_rise_from(end) - (end - u), 21500 * sim::us + 1);
}

TEST_F(ChangerLine, WaitsForAQuietLine) {
    int64_t end = machine->script_device().send_frame(1 * sim::ms, "1001000000000000", u);
    // Another device holds the line across the moment the answer is due.
    int64_t busy_from = end + 10 * sim::ms, busy_to = end + 40 * sim::ms;
    machine->script_device().drive(busy_from, busy_to);
    machine->idle_until(end + 200 * sim::ms);
    // docs/changers.md: only once the line has been idle for 10 ms.
    EXPECT_EQ(first_rise_from(busy_to), busy_to + 10 * sim::ms);
}

TEST(ChangerPlayers, ListsOfPlayers) {
    struct Case {
        const char *players;
        bool ok;
    } cases[] = {
        {"", true}, {"1", true}, {"3,1", true}, {"1,2,3", true}, {"0", false}, {"4", false}, {"1,1", false},
        {"1,", false}, {",1", false}, {"1;2", false}, {" 1", false}, {"12", false}, {"1,2,3,1", false},
    };
    for (const auto &c : cases) {
        sim::Options options;
        options.real_clock = false;
        sim::Sim &machine = sim::reset(options);
        std::string error;
        EXPECT_EQ(sim::add_changers(machine, c.players, &error), c.ok) << c.players;
        if (!c.ok) {
            EXPECT_EQ(error, std::string("LPTBUS_SIM_PLAYERS must be distinct players 1 to 3 separated by commas (") +
                                 c.players + ")");
        }
    }
}
