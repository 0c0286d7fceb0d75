#include "bus/transmit.h"

#include "fixture.h"

using TransmitTest = SimTest;

namespace {

const int64_t unit = 600 * sim::us;
// A port write costs 1 us on the simulated port (docs/simulated-port.md).
const int64_t write_cost = 1 * sim::us;

// The lengths of the levels of a frame as the line showed them, from the
// start of the sync to the last edge.
std::vector<int64_t> levels(const std::vector<std::pair<int64_t, bool>> &edges) {
    std::vector<int64_t> out;
    for (size_t i = 1; i < edges.size(); ++i) out.push_back(edges[i].first - edges[i - 1].first);
    return out;
}

}  // namespace

TEST_F(TransmitTest, FramesHaveTheirLengthInUnits) {
    // Each level lasts its units of the delay loop plus the port write
    // that starts it.
    struct Case { const char *bits; std::vector<int> units; int total_units; int writes; } cases[] = {
        {"", {4}, 5, 3},
        {"1", {4, 1, 2}, 8, 5},
        {"10010001", {4, 1, 2, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 2}, 24, 19},
        {"0a1", {4, 1, 1, 1, 1, 1, 2}, 12, 9},
    };
    for (const Case &c : cases) {
        SetUp();
        machine->record_edges();
        int64_t start = machine->now();
        send_frame(c.bits);
        std::vector<int64_t> expected;
        for (int u : c.units) expected.push_back(u * unit + write_cost);
        EXPECT_EQ(levels(machine->edges()), expected) << c.bits;
        EXPECT_EQ(machine->now() - start, c.total_units * unit + c.writes * write_cost) << c.bits;
        EXPECT_FALSE(machine->line_active());
        EXPECT_EQ(machine->data_register(), 0x00);
    }
}

TEST_F(TransmitTest, DriveLineLooksAtBitZeroOnly) {
    struct Case { int level; uint8_t data; } cases[] = {{0, 0x80}, {1, 0x00}, {2, 0x80}, {3, 0x00}, {-1, 0x00}};
    for (const Case &c : cases) {
        drive_line(c.level);
        EXPECT_EQ(machine->data_register(), c.data) << c.level;
    }
}
