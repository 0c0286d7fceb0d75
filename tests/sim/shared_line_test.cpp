// Simulated machines in one process, attached to one shared line as the
// programs would be: what each sees of the others, exactly, in virtual
// time, whatever order their threads run in.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "bus/transmit.h"
#include "platform/host/port.h"
#include "platform/sim/changer.h"
#include "platform/sim/shared_line.h"
#include "platform/sim/sim.h"

namespace sim = lptbus::sim;
using sim::ms;
using sim::us;

namespace {

using Edges = std::vector<std::pair<int64_t, bool>>;

class SharedLineMachines : public testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::TempDir() + "shared-line-" + std::to_string(getpid());
        mkdir(dir_.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        static int counter = 0;
        line_ = "m" + std::to_string(counter++);
    }
    void TearDown() override {
        machines_.clear();
        unlink(sim::shared_line_path(line_).c_str());
        rmdir(dir_.c_str());
        unsetenv("XDG_RUNTIME_DIR");
    }

    static sim::Options virtual_clock() {
        sim::Options options;
        options.real_clock = false;
        return options;
    }
    // A machine on the line: it starts where the line is.
    sim::Sim &attach() {
        machines_.push_back(std::make_unique<sim::Sim>(virtual_clock()));
        std::string error;
        EXPECT_TRUE(sim::SharedLine::attach(*machines_.back(), line_, &error)) << error;
        return *machines_.back();
    }
    // The program ends: it lets go of the line.
    static void leave(sim::Sim &m) { m.shutdown(); }

    std::string dir_, line_;
    std::vector<std::unique_ptr<sim::Sim>> machines_;
};

Edges shifted(const Edges &edges, int64_t by) {
    Edges out;
    for (auto &e : edges) out.emplace_back(e.first + by, e.second);
    return out;
}

// Pulses of 20 µs every 40 µs from 1 ms on, driven by the data register
// of `sender`: the edges another program on the line sees of them.
Edges send_pulses(sim::Sim &sender, int count) {
    Edges edges;
    for (int i = 0; i < count; ++i) {
        sender.idle_until(1 * ms + i * 40 * us);
        sender.write_data(0x80);
        edges.emplace_back(sender.now() - 1 * us + 1, true);
        sender.idle_until(1 * ms + i * 40 * us + 20 * us);
        sender.write_data(0x00);
        edges.emplace_back(sender.now() - 1 * us + 1, false);
    }
    return edges;
}

}  // namespace

TEST_F(SharedLineMachines, AnotherProgramsFrameArrives1nsAfterItIsSent) {
    // The same frame sent by the program on a line of its own ...
    sim::Sim alone(virtual_clock());
    alone.record_edges();
    lptbus::use_port(&alone);
    send_frame("10010001");
    alone.idle_until(50 * ms);

    // ... and by another program on the shared line: the receiver's line
    // has the same edges 1 ns later, and its interrupt is latched.
    sim::Sim &sender = attach();
    sim::Sim &receiver = attach();
    lptbus::use_port(&sender);
    send_frame("10010001");
    leave(sender);
    receiver.record_edges();
    receiver.write_control(0x10);
    receiver.idle_until(50 * ms);
    ASSERT_EQ(alone.edges().size(), 18u);
    EXPECT_EQ(receiver.edges(), shifted(alone.edges(), 1));
    EXPECT_TRUE(receiver.irq_pending());
    lptbus::use_port(nullptr);
}

TEST_F(SharedLineMachines, TheLineIsTheWiredOrOfEveryDriver) {
    sim::Sim &a = attach();
    sim::Sim &b = attach();
    sim::Sim &watcher = attach();
    // a drives 1 to 3 ms, b 2 to 4 ms, and b's script 6 to 7 ms and 7 to
    // 8 ms: one pulse on the line from 1 to 4 ms, one from 6 to 8 ms.
    b.script_device().add_pulse(6 * ms, 1 * ms);
    b.script_device().add_pulse(7 * ms, 1 * ms);
    b.script_device().start();
    a.idle_until(1 * ms);
    a.write_data(0x80);
    a.idle_until(3 * ms);
    a.write_data(0x00);
    leave(a);
    b.idle_until(2 * ms);
    b.write_data(0x80);
    b.idle_until(4 * ms);
    b.write_data(0x00);
    b.idle_until(10 * ms);
    leave(b);
    watcher.record_edges();
    watcher.idle_until(20 * ms);
    Edges expected = {{1 * ms + 1, true}, {4 * ms + 1, false}, {6 * ms + 1, true}, {8 * ms + 1, false}};
    EXPECT_EQ(watcher.edges(), expected);
}

TEST_F(SharedLineMachines, AProgramThatLeavesLetsGoOfTheLine) {
    sim::Sim &a = attach();
    sim::Sim &watcher = attach();
    // Its data register and its script both drive when it ends at 2 ms.
    a.script_device().add_pulse(1 * ms, 10 * ms);
    a.script_device().start();
    a.idle_until(1500 * us);
    a.write_data(0x80);
    a.idle_until(2 * ms);
    leave(a);
    watcher.record_edges();
    watcher.idle_until(20 * ms);
    Edges expected = {{1 * ms + 1, true}, {2 * ms + 1, false}};
    EXPECT_EQ(watcher.edges(), expected);
}

TEST_F(SharedLineMachines, ADriveWaitsOnlyForThoseWhoLookedIntoItsPromise) {
    // A listening program that has not driven the line for a while lets
    // the others look ahead of it. Its drive then waits until where they
    // have looked, so that nobody's past changes: a drive from idle, and
    // letting go after a quiet spell on.
    sim::Sim &quiet = attach();
    sim::Sim &ahead = attach();
    ahead.record_edges();
    auto both_until = [&](int64_t quiet_until, int64_t ahead_until) {
        std::thread one([&] {
            quiet.write_control(0x10);
            quiet.idle_until(quiet_until);
        });
        std::thread other([&] {
            ahead.write_control(0x10);
            ahead.idle_until(ahead_until);  // within the promise of the quiet one
        });
        one.join();
        other.join();
        std::vector<sim::LineProgram> programs;
        std::string error;
        EXPECT_TRUE(sim::inspect_shared_line(line_, &programs, &error)) << error;
        return programs[1].reach;  // how far `ahead` may have looked
    };
    int64_t looked = both_until(20 * ms, 25 * ms);
    ASSERT_GT(looked, quiet.now());
    quiet.write_data(0x80);
    EXPECT_EQ(quiet.now(), looked + 1 * us);  // the write, where the other looked
    int64_t looked_again = both_until(looked + 30 * ms, looked + 35 * ms);
    ASSERT_GT(looked_again, quiet.now());
    quiet.write_data(0x00);
    EXPECT_EQ(quiet.now(), looked_again + 1 * us);

    // Right after a drive nothing is promised: the next ones are at once.
    int64_t before = quiet.now();
    quiet.write_data(0x80);
    quiet.write_data(0x00);
    EXPECT_EQ(quiet.now(), before + 2 * us);
    leave(quiet);
    ahead.idle_until(looked_again + 20 * ms);
    Edges expected = {
        {looked + 1, true}, {looked_again + 1, false}, {before + 1, true}, {before + 1 * us + 1, false}};
    EXPECT_EQ(ahead.edges(), expected);
}

TEST_F(SharedLineMachines, ALookWaitsForTheOthersToCatchUp) {
    // The sender drives only once real time has passed; the watcher, asked
    // for the line up to 5 ms, waits for it and sees its pulse.
    sim::Sim &sender = attach();
    sim::Sim &watcher = attach();
    std::thread late([&sender] {
        usleep(200000);
        sender.idle_until(1 * ms);
        sender.write_data(0x80);
        sender.idle_until(2 * ms);
        sender.write_data(0x00);
        sender.idle_until(10 * ms);
    });
    watcher.write_control(0x10);
    watcher.record_edges();
    watcher.idle_until(5 * ms);
    late.join();
    Edges expected = {{1 * ms + 1, true}, {2 * ms + 1, false}};
    EXPECT_EQ(watcher.edges(), expected);
}

TEST_F(SharedLineMachines, ChangerOnAnotherLineAnswersAsOnTheSingleProgramLine) {
    // One program: a controller's frame to player 1, the changer's answer.
    const char *play = "1001000000000000";
    sim::Sim alone(virtual_clock());
    alone.add_device(std::make_unique<sim::Device>("controller")).send_frame(1 * ms, play, 600 * us);
    alone.add_device(std::make_unique<sim::Changer>(1));
    alone.record_edges();
    alone.idle_until(200 * ms);

    // The controller, the changer and a watcher as three programs, each on
    // a thread of its own. The changer hears the frame 1 ns late and the
    // watcher its answer 1 ns after that.
    sim::Sim &controller = attach();
    sim::Sim &changer = attach();
    sim::Sim &watcher = attach();
    controller.add_device(std::make_unique<sim::Device>("controller")).send_frame(1 * ms, play, 600 * us);
    changer.add_device(std::make_unique<sim::Changer>(1));
    watcher.record_edges();
    // (A program that looks at the line waits for the others from its
    // first operation on.)
    std::thread threads[] = {
        std::thread([&] {
            controller.idle_until(200 * ms);
            leave(controller);
        }),
        std::thread([&] {
            changer.write_control(0x10);
            changer.idle_until(200 * ms);
            leave(changer);
        }),
        std::thread([&] {
            watcher.write_control(0x10);
            watcher.idle_until(200 * ms);
        }),
    };
    for (auto &t : threads) t.join();
    Edges expected;
    for (auto &e : alone.edges()) expected.emplace_back(e.first + (e.first < 30 * ms ? 1 : 2), e.second);
    ASSERT_EQ(alone.edges().size(), 2u * (17 + 49));  // the frame, then the 48-bit answer
    EXPECT_EQ(watcher.edges(), expected);
}

TEST_F(SharedLineMachines, ASenderWaitsForRoomRatherThanLoseAnEdge) {
    // More edges than a program's ring holds, while the reader starts late:
    // the sender waits for it, and every edge arrives.
    sim::Sim &sender = attach();
    sim::Sim &reader = attach();
    std::thread late([&reader] {
        usleep(200000);
        reader.write_control(0x10);
        reader.record_edges();
        reader.idle_until(200 * ms);
    });
    Edges expected = send_pulses(sender, 3000);
    leave(sender);
    late.join();
    EXPECT_EQ(reader.edges(), expected);
}

TEST_F(SharedLineMachines, TheRecordThatLetsGoOfTheLineOverwritesNoUnreadEdge) {
    // The sender fills its ring with edges the reader has not read yet,
    // then leaves: the record that lets go of the line has a place of its
    // own, so the sender waits for the reader before its ring's last edge.
    // The reader reads once the sender has left or waits.
    sim::Sim &sender = attach();
    sim::Sim &reader = attach();
    Edges expected;
    bool sent = false;
    std::thread sending([&] {
        expected = send_pulses(sender, sim::ring_records / 2);  // a record for each edge
        leave(sender);
        __atomic_store_n(&sent, true, __ATOMIC_RELEASE);
    });
    bool waiting = false;
    for (int polls = 0; polls < 10000 && !waiting && !__atomic_load_n(&sent, __ATOMIC_ACQUIRE); ++polls) {
        usleep(1000);
        std::vector<sim::LineProgram> programs;
        std::string error;
        if (!sim::inspect_shared_line(line_, &programs, &error)) break;
        waiting = programs[0].waiting_for_room;  // (the sender took the first place)
    }
    EXPECT_TRUE(waiting) << "the sender's last edge took the place kept for leaving";
    // (Read in any case: a sender that waits goes on.)
    reader.write_control(0x10);
    reader.record_edges();
    reader.idle_until(200 * ms);
    sending.join();
    EXPECT_EQ(reader.edges(), expected);
}

TEST_F(SharedLineMachines, TheLastToLeaveRemovesTheFileMadePrivateWhateverTheUmask) {
    std::string path = sim::shared_line_path(line_);
    mode_t old = umask(0377);
    sim::Sim &a = attach();
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    sim::Sim &b = attach();
    leave(a);
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    leave(b);
    EXPECT_NE(stat(path.c_str(), &st), 0);
    // The next program makes the line afresh.
    sim::Sim &c = attach();
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    leave(c);
}

TEST_F(SharedLineMachines, AMachineWhoseOutputIsHeldUpLetsTheLineGoOn) {
    // The monitor's main flow stands still, blocked on its output; its
    // machine goes on, so the listener is not held back, and the monitor
    // still sees the frame.
    sim::Sim &sender = attach();
    sim::Sim &monitor = attach();
    sim::Sim &listener = attach();
    monitor.record_edges();
    lptbus::use_port(&sender);
    send_frame("10010001");
    leave(sender);
    bool done = false;
    std::thread blocked([&] {
        monitor.write_control(0x10);
        while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE)) ASSERT_TRUE(monitor.output_blocked());
    });
    listener.write_control(0x10);
    listener.idle_until(100 * ms);
    __atomic_store_n(&done, true, __ATOMIC_RELEASE);
    leave(listener);  // (the monitor may be waiting for it)
    blocked.join();
    EXPECT_GE(monitor.now(), 100 * ms - 10 * ms);
    EXPECT_EQ(monitor.edges().size(), 18u);
    lptbus::use_port(nullptr);
}

TEST_F(SharedLineMachines, OnTheRealClockTimeGivenUpIsSkipped) {
    // A program held up for 300 ms gives that time up at its next pass:
    // its clock is back with the wall clock's, and the others no longer
    // wait for it.
    machines_.push_back(std::make_unique<sim::Sim>(sim::Options()));
    sim::Sim &held = *machines_.back();
    std::string error;
    ASSERT_TRUE(sim::SharedLine::attach(held, line_, &error)) << error;
    held.key_waiting();
    int64_t before = held.now();
    usleep(300000);
    for (int i = 0; i < 200; ++i) held.key_waiting();  // 10 ms of passes
    EXPECT_GE(held.now() - before, 200 * ms);
    EXPECT_LT(held.now() - before, 10000 * ms);
}
