// The model fed with what the simulated changers really send, on the
// simulated line and its virtual clock: the state it works out agrees with
// what the changer does.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/sim/changer.h"
#include "platform/sim/sim.h"
#include "state/model.h"

namespace sim = lptbus::sim;
using namespace lptbus::state;

namespace {

class StateOnTheLine : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Options options;
        options.real_clock = false;
        machine = &sim::reset(options);
        std::string error;
        ASSERT_TRUE(sim::add_changers(*machine, "1,3", &error)) << error;
        machine->record_edges();
    }

    // Sends a command at `at_ms` as a second controller would, and lets
    // the line run to `until_ms`, feeding the model every frame heard.
    void send(int64_t at_ms, int player, Command c, int a = 0, int b = 0) {
        std::string bits = command_bits(player, c, a, b);
        machine->script_device().send_frame(at_ms * sim::ms, bits.c_str(), sim::changer_unit);
    }
    void run_until(int64_t until_ms) {
        machine->idle_until(until_ms * sim::ms);
        // The levels between edges, read by a changer's own receiver; a
        // frame counts as heard at the end of its last pulse.
        const auto &edges = machine->edges();
        for (; next_edge < edges.size(); ++next_edge) {
            const auto &e = edges[next_edge];
            if (decoder.feed(!e.second, e.first - last_edge))
                hear(decoder.bits(), last_edge);
            last_edge = e.first;
        }
        if (decoder.feed(false, until_ms * sim::ms - last_edge)) hear(decoder.bits(), last_edge);
    }
    void hear(const std::string &bits, int64_t end) {
        Update u = model.hear(bits, end / sim::ms);
        EXPECT_NE(u.frame.kind, Frame::Kind::unknown) << bits;
        heard.push_back(bits);
    }

    sim::Sim *machine = nullptr;
    sim::PulseDecoder decoder{sim::changer_unit};
    size_t next_edge = 0;
    int64_t last_edge = 0;
    Model model;
    std::vector<std::string> heard;
};

}  // namespace

TEST_F(StateOnTheLine, PlayWithTheTimeCodeThenPauseAndStop) {
    send(10, 1, Command::mode);
    send(200, 3, Command::query_disc, 2);
    send(400, 1, Command::timecode_on);
    send(600, 1, Command::play_dt, 2, 3);
    run_until(2000);
    const Player &p1 = model.player(1), &p3 = model.player(3);
    EXPECT_TRUE(p1.answers && p3.answers);
    EXPECT_FALSE(model.player(2).answers);
    EXPECT_EQ(p3.disc_info(2)->tracks, 12);
    EXPECT_EQ(p1.disc_info(2)->tracks, 0);  // each player learns for itself
    EXPECT_EQ(p1.play, Play::playing);
    EXPECT_EQ(p1.disc, 2);
    EXPECT_EQ(p1.track, 3);
    EXPECT_EQ(p1.track_seconds, 167);
    EXPECT_EQ(p1.timecode, Known::yes);
    EXPECT_TRUE(p1.options_known);

    // Ten seconds on, the time code keeps the position within a frame's
    // length of the truth: the play began when `playing` was due.
    run_until(12000);
    EXPECT_GE(heard.size(), 4u + 3u + 10u);  // commands, answers, time code
    int64_t started = 600 + 1000;  // about: think time and the disc change
    EXPECT_NEAR(double(p1.position(12000)), double(12000 - started), 200.0);

    send(12100, 1, Command::pause);
    run_until(13000);
    EXPECT_EQ(p1.play, Play::paused);
    int64_t paused = p1.position(13000);
    run_until(15000);
    EXPECT_EQ(p1.position(15000), paused);

    send(15000, 1, Command::play);
    run_until(17000);
    EXPECT_EQ(p1.play, Play::playing);
    EXPECT_NEAR(double(p1.position(17000)), double(paused + 2000), 200.0);

    send(17100, 1, Command::next_track);
    send(17500, 1, Command::stop);
    run_until(18000);
    EXPECT_EQ(p1.play, Play::stopped);
    EXPECT_EQ(p1.track, 1);

    // What mode says agrees with what the model worked out.
    Player before = p1;
    send(18100, 1, Command::mode);
    run_until(18500);
    EXPECT_EQ(p1.disc, before.disc);
    EXPECT_EQ(p1.track, before.track);
    EXPECT_EQ(p1.play, before.play);
}

// A play to the end of a disc: the changer moves through its tracks
// alone, and stops after the last.
TEST_F(StateOnTheLine, ADiscPlayedToItsEnd) {
    send(10, 1, Command::timecode_on);
    send(200, 1, Command::play_dt, 3, 1);  // 0:07, 8:15, 0:09
    run_until(9000);
    EXPECT_EQ(model.player(1).track, 2);
    EXPECT_EQ(model.player(1).play, Play::playing);
    send(9000, 1, Command::next_track);
    run_until(12000);
    EXPECT_EQ(model.player(1).track, 3);
    run_until(22000);
    EXPECT_EQ(model.player(1).play, Play::stopped);
    EXPECT_EQ(model.player(1).track, 1);
}
