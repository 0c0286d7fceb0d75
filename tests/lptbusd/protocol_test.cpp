// The player objects of lptbusd's protocol, from a model fed with frames at
// known times and read at known times: the position to a tenth of a second
// while playing and while paused, and the line lptbusctl makes of it.
#include <gtest/gtest.h>

#include <string>

#include "lptbusd/protocol.h"
#include "state/model.h"
#include "vocab/number.h"

using namespace lptbus;
using nlohmann::json;

namespace {

std::string numbers(std::initializer_list<int> ns) {
    std::string s;
    for (int n : ns) s += number_to_bits(int16_t(n));
    return s;
}

}  // namespace

TEST(LptbusdProtocol, PositionToATenthOfASecond) {
    // Player 1 plays disc 2 track 3 (2:47); its time code says 1:23 at
    // 10000 ms; for the paused rows, a pause follows at 10450 ms.
    struct Case {
        bool paused;
        int64_t now_ms;
        double position;
        std::string line;
    } cases[] = {
        {false, 10000, 83.0, "player 1: playing disc 2 track 3 01:23 of 02:47"},
        {false, 10099, 83.0, "player 1: playing disc 2 track 3 01:23 of 02:47"},
        {false, 10100, 83.1, "player 1: playing disc 2 track 3 01:23 of 02:47"},
        {false, 10450, 83.4, "player 1: playing disc 2 track 3 01:23 of 02:47"},
        {false, 10999, 83.9, "player 1: playing disc 2 track 3 01:23 of 02:47"},
        {false, 11000, 84.0, "player 1: playing disc 2 track 3 01:24 of 02:47"},
        {false, 200000, 167.0, "player 1: playing disc 2 track 3 02:47 of 02:47"},
        {true, 10450, 83.4, "player 1: paused disc 2 track 3 01:23 of 02:47"},
        {true, 99000, 83.4, "player 1: paused disc 2 track 3 01:23 of 02:47"},
    };
    for (const Case &c : cases) {
        state::Model m;
        m.hear(state::command_bits(1, state::Command::play_dt, 2, 3), 9000);
        m.hear(state::reply_bits(1, state::Reply::playing, numbers({2, 3, 2, 47})), 9100);
        m.hear(state::reply_bits(1, state::Reply::time, numbers({3, 1, 23})), 10000);
        if (c.paused) {
            m.hear(state::command_bits(1, state::Command::pause), 10440);
            m.hear(state::reply_bits(1, state::Reply::pause), 10450);
        }
        json o = daemon::player_object(m.player(1), 1, c.now_ms, 1800000000000000);
        ASSERT_TRUE(o.contains("position")) << o;
        EXPECT_DOUBLE_EQ(o["position"].get<double>(), c.position) << c.now_ms << (c.paused ? " paused" : "");
        EXPECT_EQ(o.value("length", 0), 167);
        EXPECT_EQ(daemon::player_line(o), c.line) << c.now_ms;
    }
}
