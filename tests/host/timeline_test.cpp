// The timeline of edges and the reads answered from it.
#include <gtest/gtest.h>

#include <vector>

#include "platform/host/timeline.h"

using lptbus::host::Timeline;
using lptbus::host::TimedReads;

namespace {

TEST(Timeline, LevelsLateAndRepeatedEdges) {
    Timeline tl;
    tl.reset(0, false);
    EXPECT_EQ(tl.add(100, true), 0);
    EXPECT_EQ(tl.add(200, false), 0);
    EXPECT_EQ(tl.add(300, false), Timeline::edge_repeated);  // a rising edge was lost
    EXPECT_EQ(tl.horizon(), 300);
    struct { int64_t t; bool active; } levels[] = {{0, false}, {99, false}, {100, true}, {199, true}, {200, false}, {400, false}};
    for (auto l : levels) EXPECT_EQ(tl.level_at(l.t), l.active) << l.t;
    // 400 was given out: an edge at or before it is late, and goes where
    // it belongs.
    EXPECT_EQ(tl.add(400, true), Timeline::edge_late);
    EXPECT_EQ(tl.add(350, false), Timeline::edge_late | Timeline::edge_repeated);
    EXPECT_FALSE(tl.level_at(360));
    EXPECT_EQ(tl.add(500, false), 0);
    EXPECT_TRUE(tl.level_at(450));

    // Forgetting keeps the level of every instant still asked.
    tl.forget_before(360);
    EXPECT_EQ(tl.size(), 2u);
    EXPECT_FALSE(tl.level_at(360));
    EXPECT_TRUE(tl.level_at(499));
    EXPECT_FALSE(tl.level_at(500));
    EXPECT_EQ(tl.add(600, false), Timeline::edge_repeated);
}

// Edges that become known at given moments of a clock that moves only
// while the reads wait. Like a real source, it waits a little past the
// margin so that the reads after the one it waits for are answered at once.
class ScriptedSource : public lptbus::host::EdgeSource {
public:
    struct Edge { int64_t t; bool active; int64_t known_at; };
    std::vector<Edge> edges;
    int64_t margin = 1000;
    int64_t batch = 5000;
    int64_t clock = 0;
    int waits = 0;

    bool reach(Timeline &tl, int64_t t) override {
        for (;;) {
            int64_t now = clock;
            while (next_ < edges.size() && edges[next_].known_at <= now) {
                tl.add(edges[next_].t, edges[next_].active);
                ++next_;
            }
            tl.extend(now - margin);
            if (tl.horizon() >= t) return true;
            int64_t wake = t + margin + batch;
            if (next_ < edges.size() && edges[next_].known_at < wake) wake = edges[next_].known_at;
            clock = wake;
            ++waits;
        }
    }

private:
    size_t next_ = 0;
};

TEST(TimedReads, ReadsStandAtTheirInstantsHoweverLateTheyAreAnswered) {
    struct Case {
        int64_t clock;    // when the handler starts reading
        int waits;
    } cases[] = {
        {0, 8},           // in step with the line: it waits for each edge, then for time to pass
        {500000, 0},      // far behind: everything is known already
    };
    for (const Case &c : cases) {
        ScriptedSource src;
        src.clock = c.clock;
        // A 10 us pulse from 20 us; each edge known 500 ns after it.
        src.edges = {{20000, true, 20500}, {30000, false, 30500}};
        Timeline tl;
        tl.reset(0, false);
        TimedReads reads(tl, src, 1000);
        reads.start(2000);
        std::string levels;
        for (int i = 0; i < 40; ++i) levels += reads.read() ? '1' : '0';
        // Reads at 2, 3, ... 41 us: active from 20 to 29 us.
        EXPECT_EQ(levels, std::string(18, '0') + std::string(10, '1') + std::string(12, '0')) << c.clock;
        EXPECT_EQ(src.waits, c.waits) << c.clock;
        EXPECT_EQ(reads.now(), 42000);
    }
}

}  // namespace
