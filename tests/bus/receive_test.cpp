#include "bus/adapter.h"
#include "fixture.h"
#include "frame_table.h"

namespace {

// A port whose status register shows runs of two alternating values, a
// given number of reads each, then stays on the last value: the receiver's
// poll counts can be set exactly.
class PollPort : public lptbus::Port {
public:
    explicit PollPort(std::vector<int> runs) : runs_(std::move(runs)) {}
    uint8_t read_status() override {
        while (run_ < runs_.size() && left_ == 0) {
            if (++run_ < runs_.size()) left_ = runs_[run_];
            value_ ^= 0x40;
        }
        if (left_ > 0) --left_;
        return value_;
    }
    void start() { left_ = runs_.empty() ? 0 : runs_[0]; run_ = 0; }
    uint8_t read_data() override { return 0; }
    void write_data(uint8_t) override {}
    uint8_t read_control() override { return 0; }
    void write_control(uint8_t) override {}
    uint8_t read_irq_mask() override { return 0; }
    void write_irq_mask(uint8_t) override {}
    void end_of_interrupt() override {}
    void disable_interrupts() override {}
    void enable_interrupts() override {}
    bus_vector get_bus_vector() override { return 0; }
    void set_bus_vector(bus_vector) override {}
    bus_vector handler_vector(line_handler) override { return 0; }
    void hook_ctrl_break(break_handler) override {}
    int key_waiting() override { return 0; }
    void time_of_day(struct time_of_day *) override {}

private:
    std::vector<int> runs_;
    size_t run_ = 0;
    int left_ = 0;
    uint8_t value_ = 0x78;
};

// The text receive_frame writes when the status register shows `runs`.
// The first interval of n polls takes a run of n + 1 reads (its reference
// and n polls); every later one n + 2, as the read that ended the interval
// before it is also of its run.
std::string receive_runs(std::vector<int> intervals) {
    std::vector<int> runs;
    for (int n : intervals) runs.push_back(runs.empty() ? n + 1 : n + 2);
    PollPort port(runs);
    port.start();
    lptbus::use_port(&port);
    receiver_setup(command_receiver);
    receive_frame();
    std::string s;
    for (int32_t i = 0; receive_buffer_at(i); ++i) s += receive_buffer_at(i);
    return s;
}

}  // namespace

TEST(ReceiverPolls, PulseAndIntervalBoundaries) {
    struct Case { std::vector<int> intervals; const char *text; } cases[] = {
        {{100, 500}, "0\n"},                 // at most short_pulse_max is a 0
        {{100, 501}, "1\n"},
        {{2999, 300, 100, 700}, "01\n"},     // the first interval may be long
        {{3000, 300}, "\n"},                 // ...but not this long
        {{100, 300, 999, 700}, "01\n"},      // later intervals up to 999 polls
        {{100, 300, 1000, 700}, "0\n"},      // 1000 polls without change end it
        {{100, 999}, "1\n"},                 // a pulse of 999 polls is still a bit
        {{100, 300, 100}, "0\n"},            // an odd count leaves the last gap unread
        {{}, "\n"},                          // no change at all: a lone newline
    };
    for (const Case &c : cases) EXPECT_EQ(receive_runs(c.intervals), c.text);
    sim::reset();
}

TEST(ReceiverPolls, FramesAreCutAtTheIntervalLimit) {
    std::vector<int> many(400, 300);  // 200 bits of short pulses
    std::string text = receive_runs(many);
    EXPECT_EQ(text, std::string(100, '0') + "\n");
    sim::reset();
}

using ReceiveTest = SimTest;

TEST_F(ReceiveTest, DeviceFramesOfAnyUsableUnitAreReceivedExactly) {
    const char *bits = received_frame_bits;
    for (int unit_us : received_frame_units_us) {
        SetUp();
        install_bus_irq();
        port_interrupt_on();
        int64_t end = machine->script_device().send_frame(machine->now() + sim::ms, bits, unit_us * sim::us);
        machine->idle_until(end + 20 * sim::ms);
        // Pulse ends latched while the frame was timed start one more
        // reception at once; it finds a quiet line: an empty line.
        EXPECT_EQ(received(), std::string(bits) + "\n\n") << unit_us << " us";
        remove_bus_irq();
    }
}

TEST_F(ReceiveTest, CommandReceiverAppendsFrames) {
    // Frames of 8 and then 24 bits, timed from the end of their sync.
    const char *frames[] = {"10010001", "100110000101000000000001"};
    for (const char *bits : frames) {
        int64_t start = machine->now() + sim::ms;
        machine->script_device().send_frame(start, bits, 600 * sim::us);
        machine->idle_until(start + 2400 * sim::us);
        receive_frame();
        machine->idle_until(machine->now() + 10 * sim::ms);
    }
    EXPECT_EQ(received(), "10010001\n100110000101000000000001\n");
    EXPECT_EQ(receive_write_pos(), 34);
}

TEST_F(ReceiveTest, CommandReceiverDropsWholeFramesAtTheEnd) {
    // 30-bit frames take 31 bytes: 645 fit in the buffer, the rest are
    // dropped whole and nothing is written past its last byte.
    std::string bits(30, '1');
    for (int i = 0; i < 700; ++i) {
        int64_t start = machine->now() + sim::ms;
        machine->script_device().send_frame(start, bits.c_str(), 460 * sim::us);
        machine->idle_until(start + 4 * 460 * sim::us);
        receive_frame();
        machine->idle_until(machine->now() + 3 * sim::ms);
    }
    EXPECT_EQ(receive_write_pos(), 645 * 31);
    EXPECT_EQ(receive_buffer_at(645 * 31 - 1), '\n');
    EXPECT_EQ(receive_buffer_at(645 * 31), 0);
    EXPECT_EQ(receive_buffer_at(receive_buffer_size), 0);
}

TEST_F(ReceiveTest, MonitorReadsEveryFrameOnceWhileTheReceiverWrites) {
    // Frames of mixed lengths, read in bursts between receptions, for
    // several laps of the ring; a slow monitor lets the ring fill, and
    // frames are then dropped whole, never cut or mixed.
    receiver_setup(monitor_receiver);
    std::string printed, expected;
    int dropped = 0;
    int32_t dropped_bits = 0;
    unsigned seed = 7;
    for (int i = 0; i < 3000; ++i) {
        seed = seed * 1103515245 + 12345;
        int bits = int(seed >> 16) % 51;
        std::string frame;
        for (int b = 0; b < bits; ++b) frame += (seed >> (b % 16)) & 1 ? '1' : '0';
        int64_t start = machine->now() + sim::ms;
        machine->script_device().send_frame(start, frame.c_str(), 460 * sim::us);
        machine->idle_until(start + 4 * 460 * sim::us);
        int32_t before = receive_write_pos();
        receive_frame();
        if (receive_write_pos() != before) expected += frame + "\n";
        else {
            ++dropped;
            dropped_bits += bits;
        }
        // The monitor keeps up, then stops reading, then catches up.
        int reads = (i / 1000) % 2 ? 0 : 200;
        for (int r = 0; r < reads; ++r) {
            char c = take_monitor_char();
            if (!c) break;
            printed += c;
        }
        machine->idle_until(machine->now() + 3 * sim::ms);
    }
    for (char c; (c = take_monitor_char());) printed += c;
    EXPECT_EQ(printed, expected);
    EXPECT_GT(dropped, 0);
    EXPECT_LT(dropped, 1000 - receive_buffer_size / 52);
    // busmon reports what was dropped at the end of its run.
    EXPECT_EQ(monitor_dropped_frames(), dropped);
    EXPECT_EQ(monitor_dropped_bits(), dropped_bits);
}

TEST_F(ReceiveTest, InstallAndRemoveRestoreTheVectorAndMaskIrq7) {
    // Nothing installed: removing changes neither vector nor mask, even
    // where it would.
    plat_set_bus_vector(plat_handler_vector(bus_isr));
    plat_write_irq_mask(0x00);
    remove_bus_irq();
    EXPECT_EQ(machine->vector(), plat_handler_vector(bus_isr));
    EXPECT_EQ(machine->irq_mask(), 0x00);
    plat_set_bus_vector(machine->bios_vector());
    plat_write_irq_mask(sim::initial_irq_mask);

    bus_vector before = machine->vector();

    install_bus_irq();
    EXPECT_EQ(machine->vector(), plat_handler_vector(bus_isr));
    EXPECT_EQ(machine->irq_mask(), sim::initial_irq_mask & 0x7F);
    remove_bus_irq();
    EXPECT_EQ(machine->vector(), before);
    EXPECT_EQ(machine->irq_mask(), sim::initial_irq_mask | 0x80);
    remove_bus_irq();
    EXPECT_EQ(machine->vector(), before);
    EXPECT_TRUE(machine->interrupts_enabled());
}
