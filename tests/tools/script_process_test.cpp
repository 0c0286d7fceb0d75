// Scripts as the programs read them (LPTBUS_SIM_SCRIPT): what is refused
// and how it is reported, what kinds of file are read, and the scripted
// edges that fall on the instant of something else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "run.h"

using namespace std::string_literals;

namespace {

// Runs `program` on a script of exactly these bytes in a file of a known
// name, `script_path`. A run that hangs is killed after 20 s.
ProcessResult run_on_script(const char *program, const std::vector<std::string> &args, const std::string &bytes,
                            std::vector<std::string> env = {}) {
    std::string path = scratch_path("script");
    std::ofstream(path, std::ios::binary) << bytes;
    env.push_back("LPTBUS_SIM_SCRIPT=" + path);
    ProcessResult r = run_and_signal(program, args, "", env, SIGKILL, 20);
    unlink(path.c_str());
    return r;
}

std::string script_path() { return scratch_path("script"); }

const std::string expected_forms =
    "expected <ms> frame <bits> [unit=<us>], <ms> pulse <us>, <ms> key or <ms> break";

}  // namespace

TEST(ScriptReader, RefusesALineWithItsFileAndLineBeforeAnythingHappens) {
    const std::string long_word = "1" + std::string(100, '2');
    struct Case { std::string script, err; } cases[] = {
        // Values each in range whose combination is not.
        {"1 frame 1 unit=9000000000000000\n", ":1: frame ends beyond 1000000000000 ms"},
        {"# far\n9000000000000 pulse 9000000000000000\n", ":2: time beyond 1000000000000 ms (9000000000000)"},
        {"10 frame 00000000 unit=500000100100101\n", ":1: frame ends beyond 1000000000000 ms"},
        {"1 frame 1111111111 unit=3000000000000000\n", ":1: frame ends beyond 1000000000000 ms"},
        {"999999999999 pulse 1000000001\n", ":1: pulse ends beyond 1000000000000 ms"},
        {"1 pulse 99999999999999999999999999999\n", ":1: pulse ends beyond 1000000000000 ms"},
        {"99999999999999999999999999999 key\n", ":1: time beyond 1000000000000 ms (99999999999999999999999999999)"},
        // Only decimal numbers.
        {"0x10 key\n", ":1: bad time (0x10)"},
        {"1e3 key\n", ":1: bad time (1e3)"},
        {"1 pulse inf\n", ":1: bad pulse length (inf)"},
        // Control and non-ASCII bytes escaped, a long word cut.
        {"1 frame 1\x1b[2J\n", ":1: bad bit string (1\\x1b[2J)"},
        {"\x07\xc3\xa9 key\n", ":1: bad time (\\x07\\xc3\\xa9)"},
        {"1 frame 10 unit=\\\x7f\n", ":1: bad bit unit (unit=\\\\\\x7f)"},
        {"1 frame " + long_word + "\n", ":1: bad bit string (" + long_word.substr(0, 40) + "...)"},
        // A NUL byte, wherever it is.
        {"1 key\n2 fr\0me 1\n"s, ":2: contains a NUL byte"},
        {"1 key\n\0"s, ":2: contains a NUL byte"},
        // Lines up to 1 MiB.
        {"1 key\n# " + std::string(1 << 20, 'x') + "\n", ":2: line longer than 1048576 bytes"},
        {"1 frame 101 unit=600 x\n", ":1: " + expected_forms},
    };
    for (const auto &c : cases) {
        ProcessResult r = run_on_script(BUSCMD_PATH, {"-h"}, c.script);
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_EQ(r.err, "buscmd: " + script_path() + c.err + "\n");
        EXPECT_EQ(r.status, 2) << c.err;
    }
}

TEST(ScriptReader, OnlyARegularFileOrAPipeIsAScript) {
    std::string dir = scratch_path("dir");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    struct Case { std::string path, err; } cases[] = {
        {"/dev/zero", "/dev/zero: cannot read script (not a regular file or a pipe)"},
        {"/dev/null", "/dev/null: cannot read script (not a regular file or a pipe)"},
        {dir, dir + ": cannot read script (Is a directory)"},
        {"/proc/self/mem", "/proc/self/mem: cannot read script (Input/output error)"},  // a read error
    };
    for (const auto &c : cases) {
        for (const char *tool : {BUSCMD_PATH, BUSMON_PATH, BUSTIME_PATH}) {
            ProcessResult r = run_and_signal(tool, {"-h"}, "", {"LPTBUS_SIM_SCRIPT=" + c.path}, SIGKILL, 20);
            std::string name = std::string(tool).substr(std::string(tool).rfind('/') + 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, name + ": " + c.err + "\n");
            EXPECT_EQ(r.status, 2) << c.path;
        }
    }
    rmdir(dir.c_str());
}

namespace {

// Runs buscmd on a script that a child process writes into a pipe:
// `script`, then NUL bytes without end when `endless_nul` is set.
ProcessResult run_on_pipe(const std::vector<std::string> &args, const std::string &script, bool endless_nul) {
    std::string fifo = scratch_path("fifo");
    if (mkfifo(fifo.c_str(), 0600) != 0) return ProcessResult();
    pid_t writer = fork();
    if (writer == 0) {
        signal(SIGPIPE, SIG_DFL);
        int fd = open(fifo.c_str(), O_WRONLY);
        if (write(fd, script.data(), script.size()) != ssize_t(script.size())) _exit(1);
        static const char zeros[4096] = {};
        while (endless_nul && write(fd, zeros, sizeof zeros) > 0) {
        }
        _exit(0);
    }
    ProcessResult r = run_and_signal(BUSCMD_PATH, args, "", {"LPTBUS_SIM_SCRIPT=" + fifo}, SIGKILL, 20);
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    unlink(fifo.c_str());
    return r;
}

}  // namespace

TEST(ScriptReader, ReadsAPipeAndStopsAtItsFirstNulByte) {
    ProcessResult r = run_on_pipe({"1"}, "100 frame 1001100000000101\n", false);
    EXPECT_EQ(r.out, "player 0: ignored\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    r = run_on_pipe({"1"}, "100 key\n# comment\n", true);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "buscmd: " + scratch_path("fifo") + ":3: contains a NUL byte\n");
    EXPECT_EQ(r.status, 2);
}

TEST(ScriptReader, TakesAFrameOfTwentyThousandBits) {
    // bustime prints one line for every interrupt after the first: one
    // for each of the frame's bits.
    std::string bits;
    for (int i = 0; i < 20000; ++i) bits += "0110"[i % 4];
    ProcessResult r = run_on_script(BUSTIME_PATH, {}, "10 frame " + bits + " unit=100\n10000 key\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "status=0x78");
    int count = 0;
    while (std::getline(lines, line)) count += line.rfind("Elapsed time is ", 0) == 0;
    EXPECT_EQ(count, 20000);
}

TEST(ScriptReader, ATraceThatIsTheScriptIsRefused) {
    // Through the same name, a hard link or a symbolic link: the script
    // stays as it was.
    std::string script = scratch_path("same"), hard = scratch_path("hard"), soft = scratch_path("soft");
    const std::string text = "100 frame 1001100000000101\n";
    std::ofstream(script) << text;
    ASSERT_EQ(link(script.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(script.c_str(), soft.c_str()), 0);
    for (const std::string &trace : {script, hard, soft}) {
        ProcessResult r = run_program(BUSCMD_PATH, {"1"}, "", {"LPTBUS_SIM_SCRIPT=" + script, "LPTBUS_TRACE=" + trace});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "buscmd: LPTBUS_TRACE names the script (" + trace + ")\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file(script), text);
    }
    unlink(soft.c_str());
    unlink(hard.c_str());
    unlink(script.c_str());
}

TEST(ScriptEdges, EveryEdgeTakesEffectAtItsInstant) {
    // Frames of 16 bits, 5 of them ones, at the default unit: the last
    // pulse ends 24.6 ms after the frame starts.
    const std::string ignored = "1001100000000101", play = "1001100000000000";
    struct Case { const char *tool; std::vector<std::string> args; std::string script, out; } cases[] = {
        // A pulse from time 0 is seen by the first status read, also with a
        // break at that instant.
        {BUSTIME_PATH, {}, "0 pulse 1000\n100 key\n", "status=0x38\n"},
        {BUSTIME_PATH, {}, "0 break\n0 pulse 1000\n", "status=0x38\n"},
        // A frame from time 0 keeps its first bit.
        {BUSMON_PATH, {}, "0 frame 10011000\n100 key\n", "10011000\n\n"},
        // buscmd without -d takes no keys: a key at the instant a frame
        // starts, or at the instant its last pulse ends, changes nothing.
        {BUSCMD_PATH, {"-w", "-t", "1000", "1"}, "100 key\n100 frame " + ignored + "\n500 frame " + play + "\n",
         "player 0: ignored\nplayer 0: play\n"},
        {BUSCMD_PATH, {"-w", "-t", "1000", "1"}, "100 frame " + ignored + "\n124.6 key\n500 frame " + play + "\n",
         "player 0: ignored\nplayer 0: play\n"},
    };
    for (const auto &c : cases) {
        ProcessResult r = run_program(c.tool, c.args, c.script, {"LPTBUS_SIM_PLAYERS="});
        EXPECT_EQ(r.out, c.out) << c.script;
        EXPECT_EQ(r.err, "") << c.script;
        EXPECT_EQ(r.status, 0) << c.script;
    }
}

TEST(ScriptEdges, AKeyAsAFrameEndsLeavesTheLineIdle) {
    // busmon ends at the key, at the instant the frame's last pulse ends;
    // the trace's last change of the line is to idle.
    std::string trace = scratch_path("edge.vcd");
    // The frame's 14 units: sync 4, then 3, 2, 2 and 3 for its bits.
    ProcessResult r = run_program(BUSMON_PATH, {}, "10 frame 1001\n18.4 key\n", {"LPTBUS_TRACE=" + trace});
    EXPECT_EQ(r.status, 0);
    std::string vcd = read_file(trace);
    size_t last = vcd.find_last_of('!');
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(vcd.substr(last - 1, 2), "0!");
    EXPECT_NE(vcd.find("#18400\n0#\n0!\n"), std::string::npos) << vcd;
    unlink(trace.c_str());
}
