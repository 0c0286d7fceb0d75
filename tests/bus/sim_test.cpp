// The simulated port's model of the adapter, the interrupt controller and
// the system services.
#include <unistd.h>

#include <fstream>

#include "bus/adapter.h"
#include "fixture.h"

namespace {

// Exercises the adapter's calls on a simulated machine and checks the line, interrupt, key and
// clock state they leave behind. Most tests schedule pulses, keys or breaks first, then advance
// virtual time with idle_until or delay_us, and look at the results last. The interrupt tests
// share these variables with the handler, and SetUp resets them before each test. The script and
// trace tests pass through temporary files.
int handler_calls;
bool send_eoi;
sim::Sim *handler_machine;
// Only the sign is read. Zero or more asks the next handler run for one pulse, which starts at
// once and not at this time; -1 asks for none.
int64_t pulse_in_handler_at;

void test_handler() {
    ++handler_calls;
    // A pulse that ends while the handler runs latches another request.
    if (pulse_in_handler_at >= 0) {
        // The pulse lasts 10 us and the wait 50 us, so it ends while IRQ 7 is still in service and
        // its request has to stay latched.
        handler_machine->script_device().drive(handler_machine->now(), handler_machine->now() + 10 * sim::us);
        handler_machine->idle_until(handler_machine->now() + 50 * sim::us);
        // Without this the second run would pulse again, and each run would cause another.
        pulse_in_handler_at = -1;
    }
    // Sent last, so a request latched above is not delivered before the handler's own work is
    // done. Left out, IRQ 7 stays in service and holds later requests.
    if (send_eoi) plat_end_of_interrupt();
}

// ctest runs each test in a process of its own, many at once: a file a
// test writes is named for the test and the process, and removed after it.
struct TempFile {
    std::string path;
    explicit TempFile(const char *name) {
        const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
        // There is a current test only while one runs, so a TempFile must be made inside a test.
        // Nothing is created here; process 1234 of a SimTest test X gets
        // "SimTest.X-1234-script.txt" in the temporary directory.
        path = testing::TempDir() + test->test_suite_name() + "." + test->name() + "-" + std::to_string(getpid()) + "-" + name;
    }
    ~TempFile() { unlink(path.c_str()); }
};

}  // namespace

class InterruptTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        handler_calls = 0;
        send_eoi = true;
        handler_machine = machine;
        pulse_in_handler_at = -1;
        // Only the vector is set. The port's interrupt enable and the IRQ 7 mask still block
        // requests, and each test opens them in the order it needs.
        plat_set_bus_vector(plat_handler_vector(test_handler));
    }
    // From time 0 the line is active from 10 to 20 us and the call returns at 30 us, so the
    // request made by the pulse's end has been latched or delivered by then.
    void pulse() {
        machine->script_device().drive(machine->now() + 10 * sim::us, machine->now() + 20 * sim::us);
        machine->idle_until(machine->now() + 30 * sim::us);
    }
};

TEST_F(InterruptTest, RequestsNeedThePortInterruptEnable) {
    unmask_irq7();
    pulse();
    EXPECT_EQ(handler_calls, 0);
    port_interrupt_on();
    pulse();
    // One call, not two: the pulse sent with the port's enable off was lost, where a masked one
    // would have been kept.
    EXPECT_EQ(handler_calls, 1);
}

TEST_F(InterruptTest, OneRequestIsLatchedWhileMaskedAndDeliveredOnUnmask) {
    port_interrupt_on();
    pulse();
    pulse();
    EXPECT_EQ(handler_calls, 0);
    EXPECT_TRUE(machine->irq_pending());
    // The two pulses left a single latched request, and it is delivered inside this call, without
    // time having to pass.
    unmask_irq7();
    EXPECT_EQ(handler_calls, 1);
    EXPECT_FALSE(machine->irq_pending());
}

TEST_F(InterruptTest, InterruptFlagAndInServiceHoldDelivery) {
    port_interrupt_on();
    unmask_irq7();
    plat_disable_interrupts();
    pulse();
    EXPECT_EQ(handler_calls, 0);
    plat_enable_interrupts();
    EXPECT_EQ(handler_calls, 1);

    send_eoi = false;  // the next handler leaves IRQ 7 in service
    pulse();
    EXPECT_EQ(handler_calls, 2);
    pulse();
    EXPECT_EQ(handler_calls, 2);
    // Must come before the call below, which runs the handler for the latched request. That run
    // then ends its own interrupt and does not leave IRQ 7 in service again.
    send_eoi = true;
    plat_end_of_interrupt();
    EXPECT_EQ(handler_calls, 3);
}

TEST_F(InterruptTest, ARequestLatchedInTheHandlerIsDeliveredWhenItReturns) {
    port_interrupt_on();
    unmask_irq7();
    pulse_in_handler_at = 0;
    pulse();
    EXPECT_EQ(handler_calls, 2);
}

TEST_F(InterruptTest, CtrlBreakReachesTheHookedHandlerAtTheNextOperation) {
    plat_hook_ctrl_break(on_ctrl_break);
    machine->schedule_break(machine->now() + sim::ms);
    machine->schedule_break(machine->now() + 2 * sim::ms);
    // Stops 1 us short of the first break. Counted from the start, the next delay runs from 999 to
    // about 1999 us and passes only the break at 1000; the one after it passes the break at 2000.
    machine->idle_until(machine->now() + sim::ms - sim::us);
    EXPECT_EQ(ctrl_break_seen(), 0);
    delay_us(1000);
    EXPECT_EQ(ctrl_break_seen(), 1);
    delay_us(1000);
    EXPECT_EQ(ctrl_break_seen(), 2);
}

TEST_F(InterruptTest, UnhookedCtrlBreakEndsTheProgram) {
    // The statement runs in a child process, so SIGINT ends the child and not the test program.
    // The empty pattern accepts whatever the child prints.
    EXPECT_EXIT(
        {
            machine->schedule_break(machine->now() + sim::ms);
            delay_us(2000);
        },
        ::testing::KilledBySignal(SIGINT), "");
}

TEST_F(SimTest, KeysAndTimeOfDayFollowVirtualTime) {
    machine->schedule_key(5 * sim::ms);
    EXPECT_FALSE(plat_key_waiting());
    machine->idle_until(5 * sim::ms);
    EXPECT_TRUE(plat_key_waiting());
    EXPECT_TRUE(plat_key_waiting());  // a key is never taken

    struct time_of_day t1, t2;
    plat_time_of_day(&t1);
    // The clock reads in steps of 10 ms. From 5 ms this wait ends at 40014 ms; cut to whole steps
    // these are 0 and 40010, hence a difference of 40010 and not 40009.
    machine->idle_until(machine->now() + 40009 * sim::ms);
    plat_time_of_day(&t2);
    EXPECT_EQ((t2.seconds - t1.seconds) * 1000 + t2.msecs - t1.msecs, 40010);
    EXPECT_EQ(t2.msecs % 10, 0);
}

TEST_F(SimTest, StatusShowsTheWiredOrOfAllDrivers) {
    EXPECT_EQ(plat_read_status(), 0x78);
    plat_write_data(0x80);
    // An active line clears bit 6, 0x78 becoming 0x38. Below, the bit stays clear after the port
    // lets go, because the device still drives the line.
    EXPECT_EQ(plat_read_status(), 0x38);
    machine->script_device().drive(machine->now(), machine->now() + sim::ms);
    plat_write_data(0x00);
    EXPECT_EQ(plat_read_status(), 0x38);
    machine->idle_until(machine->now() + sim::ms);
    EXPECT_EQ(plat_read_status(), 0x78);
}

TEST_F(SimTest, EdgesAtTheInstantOfAKeyOrBreakOrAtTimeZeroAreTaken) {
    // Each case: a pulse and one event, at the pulse's start or end.
    using Edges = std::vector<std::pair<int64_t, bool>>;
    const int64_t t0 = 0, t1 = 40 * sim::us, t2 = 100 * sim::us;
    struct Case { int64_t start, end, event; bool key; } cases[] = {
        {t0, t2, t0, true}, {t0, t2, t0, false},  // all at time 0
        {t1, t2, t1, true}, {t1, t2, t1, false},  // at the pulse's start
        {t1, t2, t2, true}, {t1, t2, t2, false},  // at its end
    };
    for (const Case &c : cases) {
        // The times are absolute and the breaks are counted from none, so each case needs a fresh
        // machine at time 0.
        SetUp();
        machine->record_edges();
        machine->script_device().drive(c.start, c.end);
        if (c.key) machine->schedule_key(c.event);
        else machine->schedule_break(c.event);
        // A break scheduled for time 0 is already due here. It must reach this handler, as an
        // unhooked break would end the process.
        plat_hook_ctrl_break(on_ctrl_break);  // the first operation
        machine->idle_until(200 * sim::us);
        EXPECT_EQ(machine->edges(), (Edges{{c.start, true}, {c.end, false}})) << c.start << " " << c.event;
        EXPECT_FALSE(machine->line_active());
        EXPECT_EQ(plat_key_waiting() != 0, c.key);
        EXPECT_EQ(ctrl_break_seen(), c.key ? 0 : 1);
    }
}

TEST_F(SimTest, TheFirstStatusReadSeesADriveFromTimeZero) {
    machine->script_device().drive(0, sim::ms);
    EXPECT_EQ(plat_read_status(), 0x38);
}

TEST_F(SimTest, ScriptTimesAreRoundedToTheNearestNanosecond) {
    TempFile file("script.txt");
    const std::string &path = file.path;
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before it is loaded. Start and length are rounded separately: 0.5 ns and 0.5 ns become 1 and
    // 1, giving edges at 1 and 2. A unit of 1.5 ns becomes 2, so the sync lasts 8, the gap 2 and
    // the bit 2.
    std::ofstream(path) << "0.0000005 pulse 0.0005\n1.0000004 pulse 0.0015\n2 frame 0 unit=0.0015\n";
    std::string error;
    ASSERT_TRUE(sim::load_script(*machine, path.c_str(), &error)) << error;
    machine->record_edges();
    machine->idle_until(3 * sim::ms);
    std::vector<std::pair<int64_t, bool>> expected = {
        {1, true}, {2, false},
        {sim::ms, true}, {sim::ms + 2, false},
        {2 * sim::ms, true}, {2 * sim::ms + 8, false}, {2 * sim::ms + 10, true}, {2 * sim::ms + 12, false}};
    EXPECT_EQ(machine->edges(), expected);
}

TEST_F(SimTest, ACommentRunsToTheEndOfItsLineAloneOrAfterAnEvent) {
    TempFile file("script.txt");
    const std::string &path = file.path;
    std::ofstream(path) << "# a comment of many words, far more than an event has\n"
                           "\t # indented, after blanks\n"
                           "1 pulse 500 # half a millisecond, said in many words\n"
                           "2 frame 0 unit=500 #no blank after the hash\n"
                           "6 key\t# keys from here on\n";
    std::string error;
    ASSERT_TRUE(sim::load_script(*machine, path.c_str(), &error)) << error;
    machine->record_edges();
    machine->idle_until(6 * sim::ms);
    std::vector<std::pair<int64_t, bool>> expected = {
        {sim::ms, true},      {1500 * sim::us, false},  // the pulse
        {2 * sim::ms, true},  {4 * sim::ms, false},     // the frame's sync
        {4500 * sim::us, true}, {5 * sim::ms, false}};  // its one bit
    EXPECT_EQ(machine->edges(), expected);
    EXPECT_TRUE(plat_key_waiting());
}

TEST(SimScript, MalformedLinesNameTheFileAndLine) {
    // The error is what follows the path, and an empty one means that the script must load. The
    // first case also shows that events need not be in order of time, and the third that blank
    // lines count.
    struct Case { const char *text; const char *error; } cases[] = {
        {"# comment\n\n10 frame 1001\n5.5 pulse 700\n1 key\n2 break\n20 frame 11 unit=460\n", ""},
        {"x frame 1\n", ":1: bad time (x)"},
        {"\n-1 key\n", ":2: bad time (-1)"},
        {"1 frame 10a1\n", ":1: bad bit string (10a1)"},
        {"1 frame 101 unit=0\n", ":1: bad bit unit (unit=0)"},
        {"1 frame 101 speed=3\n", ":1: bad bit unit (speed=3)"},
        {"1 pulse\n", ":1: expected <ms> frame <bits> [unit=<us>], <ms> pulse <us>, <ms> key or <ms> break"},
        {"1 pulse 0\n", ":1: bad pulse length (0)"},
        {"1 key now\n", ":1: expected <ms> frame <bits> [unit=<us>], <ms> pulse <us>, <ms> key or <ms> break"},
        {"1 jump\n", ":1: expected <ms> frame <bits> [unit=<us>], <ms> pulse <us>, <ms> key or <ms> break"},
        // A comment starts a word; a '#' within one is no comment, and
        // what comes before a comment must still be a whole event.
        {"1 pulse # none\n", ":1: expected <ms> frame <bits> [unit=<us>], <ms> pulse <us>, <ms> key or <ms> break"},
        {"1 key now # why\n", ":1: expected <ms> frame <bits> [unit=<us>], <ms> pulse <us>, <ms> key or <ms> break"},
        {"1 frame 10#1\n", ":1: bad bit string (10#1)"},
        {"1# key\n", ":1: bad time (1#)"},
    };
    TempFile file("script.txt");
    const std::string &path = file.path;
    for (const Case &c : cases) {
        std::ofstream(path) << c.text;
        // A fresh machine for each case, so events from a script that loaded do not carry over to
        // the next.
        sim::Sim &machine = sim::reset();
        std::string error;
        bool ok = sim::load_script(machine, path.c_str(), &error);
        EXPECT_EQ(ok, *c.error == '\0') << c.text;
        EXPECT_EQ(error, *c.error ? path + c.error : "") << c.text;
    }
    std::string error;
    EXPECT_FALSE(sim::load_script(sim::reset(), "/nonexistent/script", &error));
    EXPECT_EQ(error, "/nonexistent/script: cannot read script (No such file or directory)");
    sim::reset();
}

TEST(SimTrace, RecordsEveryChangeOfTheLineAndItsDriver) {
    sim::Options options;
    options.real_clock = false;
    TempFile trace("trace.vcd");
    options.trace_path = trace.path;
    sim::Sim &machine = sim::reset(options);
    plat_write_data(0x80);
    machine.idle_until(100 * sim::us);
    plat_write_data(0x00);
    machine.script_device().drive(200 * sim::us, 250 * sim::us);
    machine.idle_until(300 * sim::us);
    machine.shutdown();
    std::ifstream in(options.trace_path);
    std::string vcd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(vcd.find("$timescale 1 us $end"), std::string::npos);
    size_t body = vcd.find("$enddefinitions $end\n");
    ASSERT_NE(body, std::string::npos);
    // 21 is the length of "$enddefinitions $end\n". In the dump '!' is the line, '"' the port's
    // driver and '#' the device's, so each change shows a driver and the line together. The
    // closing #300 marks the time reached, though nothing changed then.
    EXPECT_EQ(vcd.substr(body + 21),
              "#0\n$dumpvars\n0!\n0\"\n0#\n$end\n1\"\n1!\n#100\n0\"\n0!\n#200\n1#\n1!\n#250\n0#\n0!\n#300\n");
    // Replaces the machine that had the trace options before the trace file is removed.
    sim::reset();
}
