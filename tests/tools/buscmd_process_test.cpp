// buscmd as a real process on the simulated port in virtual time.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "run.h"

namespace {

const std::string usage =
    "usage: buscmd [options...] command\n"
    "options:\n"
    "   -d        - debug mode\n"
    "   -w        - wait for multiple responses\n"
    "   -c        - calibrate delay\n"
    "   -h        - show all commands\n"
    "   -t msecs  - return after \"msecs\" of bus inactivity\n"
    "   -p nnn    - use player \"nnn\" (default = 1)\n"
    "where \"command\" is of the form \"dddddddd\" (d=0/1)\n";

const std::string listing =
    "commands:\n   play\n   stop\n   pause\n   pause_toggle\n   next_track\n   back_track\n   mode\n"
    "   ffwd\n   frew\n   fwd\n   rew\n   unk1\n   remote_off\n   remote_on\n   player_type\n   unk2\n"
    "   unk3\n   timecode_on\n   timecode_off\n   power_on\n   power_off\n   unk4\n   unk5\n"
    "   query_disc <parm>\n   query_track <parm> <parm>\n   play_dt <parm> <parm>\n"
    "   pause_dt <parm> <parm>\n   fade_down <parm>\n   fade_up <parm>\n";

const std::string calibration = "calibrating...\nfactor = 1600 (1600 msec, 1000000 loops)\n";

struct Expect {
    std::vector<std::string> args;
    std::string script;
    std::string out;
    std::string err;
    int status;
};

void check(const Expect &e) {
    ProcessResult r = run_program(TOOL_PATH, e.args, e.script);
    std::string what;
    for (auto &a : e.args) what += a + " ";
    EXPECT_EQ(r.out, e.out) << what;
    EXPECT_EQ(r.err, e.err) << what;
    EXPECT_EQ(r.status, e.status) << what;
}

std::string bad_command(const std::string &c) { return "buscmd: bad command (" + c + ")! (Use -h for list)\n"; }
std::string unknown(const std::string &o) { return "buscmd: unknown option (" + o + ")!\n"; }

}  // namespace

TEST(BuscmdCommandLine, OptionsUsageAndErrors) {
    const Expect cases[] = {
        {{}, "", "", usage, 1},
        {{"-h"}, "", listing, "", 1},
        {{"-h", "-x"}, "", listing, "", 1},
        {{"-x", "-h"}, "", "", unknown("-x"), 1},
        {{"-dw", "1"}, "", "", unknown("-dw"), 1},
        {{"--", "1"}, "", "", unknown("--"), 1},
        {{"-", "1"}, "", "", unknown("-"), 1},
        {{"-D", "1"}, "", "", unknown("-D"), 1},
        {{"-t"}, "", "", usage, 1},
        {{"-d", "-p"}, "", "", usage, 1},
        {{"-d"}, "", "", usage, 1},
        {{"-d", "-t", "010", "-c"}, "", "timeout: 8 msecs\n" + calibration, "", 0},
        {{"-d", "-t", "0x3e8", "-c"}, "", "timeout: 1000 msecs\n" + calibration, "", 0},
        {{"-d", "-t", "100000", "-c"}, "", "timeout: 100000 msecs\n" + calibration, "", 0},
        {{"-d", "-t", "99999999999", "-c"}, "", "timeout: 2147483647 msecs\n" + calibration, "", 0},
        {{"-d", "-t", "abc", "-c"}, "", "timeout: 0 msecs\n" + calibration, "", 0},
        {{"-t", "500", "-d", "-c"}, "", calibration, "", 0},
        {{"-c"}, "", calibration, "", 0},
        {{"-c", "10010001"}, "", calibration, "", 0},
        {{"-d", "-p", "2", "-p", "3x", "-t", "-1", "play"}, "",
         "player: 2\nplayer: 3\ntimeout: -1 msecs\ncommand: 1001001000000000\ntimeout...\n", "", 0},
        {{"-p", "2", "-t", "-1", "-d", "stop"}, "", "command: 1001000100000001\ntimeout...\n", "", 0},
        {{"-p", "-1", "play"}, "", listing, bad_command("play"), 1},
        {{"-p", "4", "play"}, "", "", bad_command("play"), 1},
        {{"plya"}, "", "", bad_command("plya"), 1},
        {{"PLAY"}, "", "", bad_command("PLAY"), 1},
        {{"play", "1"}, "", "", bad_command("play"), 1},
        {{"play_dt", "3"}, "", "", bad_command("play_dt"), 1},
        {{"-d", "-t", "-1", "play_dt", "3", "12"}, "", "timeout: -1 msecs\ncommand: 10010000010100000000001100010010\ntimeout...\n", "", 0},
        {{"-d", "-t", "-1", "query_disc", "-t"}, "", "timeout: -1 msecs\ncommand: 100100000100010000000000\ntimeout...\n", "", 0},
        // A raw command is sent as typed; what follows it is ignored.
        {{"-d", "-t", "-1", "10010001", "x", "y"}, "", "timeout: -1 msecs\ncommand: 10010001\ntimeout...\n", "", 0},
        {{"-d", "-t", "-1", "0a1"}, "", "timeout: -1 msecs\ncommand: 0a1\ntimeout...\n", "", 0},
        // "-d" is the value of -t: no echo, no time-out; a key ends it.
        {{"-t", "-d", "10010001"}, "500 key\n", "", "", 0},
    };
    for (const Expect &e : cases) check(e);
}

TEST(BuscmdCommandLine, ProgramNameDropsDirectoryAndExtension) {
    std::string dir = scratch_path("bin");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // Names as long as a file name can be, the longest without an extension.
    const std::string long_name = std::string(200, 'b') + "_" + std::string(50, 'c');
    struct Case { std::string file, name; } cases[] = {
        {"TOOL.V2.EXE", "TOOL.V2"},
        {"buscmd", "buscmd"},
        {long_name + ".com", long_name},
        {long_name + "dddd", long_name + "dddd"},
    };
    for (const Case &c : cases) {
        std::string link = dir + "/" + c.file;
        ASSERT_EQ(symlink(TOOL_PATH, link.c_str()), 0) << c.file;
        ProcessResult r = run_program(link, {"-x"});
        EXPECT_EQ(r.err, c.name + ": unknown option (-x)!\n");
        r = run_program(link, {"plya"});
        EXPECT_EQ(r.err, c.name + ": bad command (plya)! (Use -h for list)\n");
        r = run_program(link, {});
        EXPECT_EQ(r.err, "usage: " + c.name + usage.substr(usage.find(' ', 7)));
        EXPECT_EQ(r.status, 1);
        unlink(link.c_str());
    }
    rmdir(dir.c_str());
}

TEST(BuscmdReplies, DecodedUnknownAndEmptyLines) {
    struct Case { const char *frame; const char *text; } cases[] = {
        {"100110000101000000000001000001010000001101000101", "player 0: playing disc 1 trk 5 len 03:45"},
        {"10011001011100000000000110010011000000000000001100010010",
         "player 1: mode disc 3 track 12 playing discs_known one_disc repeat_all program shuffle"},
        {"10011001011100000000000001000000000000001001100110011010",
         "player 1: mode disc 99 track 100 scanning all_discs"},
        {"1001101001100000000000110000000100000010000001000011000001010101",
         "player 2: disc_info disc 3 index 1 trk 2 len 04:30 frame 55"},
        {"1001101001010001000001110000010000011001", "player 2: time trk 7 len 04:19"},
        {"10011000011000010000000100100011", "player 0: player_type 0000000100100011"},
        {"1001100000000101", "player 0: ignored"},
        {"1001100001010011", "player 0: no_disc disc 0"},
        {"1001100011111111", "1001100011111111"},  // unknown code: the raw line
        {"1001000000000000", "1001000000000000"},  // a command address
    };
    for (const Case &c : cases) {
        std::string script = std::string("100 frame ") + c.frame + "\n";
        check({{"1"}, script, std::string(c.text) + "\n", "", 0});
        check({{"-d", "1"}, script, std::string("command: 1\n") + c.frame + " -> " + (c.text == std::string(c.frame) ? "" : c.text) + "\n", "", 0});
    }
}

TEST(BuscmdReplies, EmptyAndOneCharacterLinesDoNotStop) {
    // A lone pulse leaves an empty line; every frame is followed by the
    // empty line of the reception its own latched interrupt starts.
    const std::string script = "100 pulse 3000\n400 frame 1\n800 frame 1001100000000101\n1200 frame 1001100000000000\n";
    check({{"1"}, script, "1\nplayer 0: ignored\n", "", 0});
    check({{"-d", "1"}, script,
           "command: 1\n -> \n1 -> \n -> \n1001100000000101 -> player 0: ignored\n", "", 0});
    check({{"-w", "-t", "1000", "1"}, script, "1\nplayer 0: ignored\nplayer 0: play\n", "", 0});
    check({{"-w", "-d", "-t", "1000", "1"}, script,
           "timeout: 1000 msecs\ncommand: 1\n -> \n1 -> \n -> \n1001100000000101 -> player 0: ignored\n -> \n"
           "1001100000000000 -> player 0: play\n -> \ntimeout...\n", "", 0});
}

TEST(BuscmdListen, TimeOutsCountWaits) {
    // Passes come every 200 ms after the frame is sent; a frame is printed
    // only if it is complete before the pass that ends the loop.
    const std::string reply = "1001100000000101";
    const std::string ignored = "player 0: ignored\n";
    struct Case { std::vector<std::string> args; int frame_ms; bool printed; } cases[] = {
        {{"1"}, 10100, true},              // 51 waits for the default 10000
        {{"1"}, 10250, false},
        {{"-t", "10000", "1"}, 10250, false},
        {{"-t", "1", "1"}, 150, true},     // one wait
        {{"-t", "1", "1"}, 250, false},
        {{"-t", "200", "1"}, 350, true},   // two waits: 200 is not more than 200
        {{"-t", "200", "1"}, 450, false},
        {{"-t", "-5", "1"}, 100, false},   // none
    };
    for (const auto &c : cases) {
        std::string script = std::to_string(c.frame_ms) + " frame " + reply + "\n";
        check({c.args, script, c.printed ? ignored : "", "", 0});
    }
}

TEST(BuscmdListen, KeysAndCtrlBreak) {
    const std::string late_reply = "1000 frame 1001100000000101\n";
    const std::string ignored = "player 0: ignored\n";
    // The keyboard is polled only with -d or -t 0.
    check({{"1"}, "100 key\n" + late_reply, ignored, "", 0});
    check({{"-d", "1"}, "100 key\n" + late_reply, "command: 1\n", "", 0});
    check({{"-t", "0", "1"}, "100 key\n" + late_reply, "", "", 0});
    check({{"-w", "-t", "0", "1"}, late_reply + "3000 key\n", ignored, "", 0});
    // Ctrl-Break ends the loop whatever the settings; more presses change nothing.
    check({{"1"}, "100 break\n" + late_reply, "", "", 0});
    check({{"-w", "-t", "0", "1"}, late_reply + "2000 break\n2100 break\n", ignored, "", 0});
}

TEST(BuscmdListen, FramesReceivedBeforeAKeyAreStillPrinted) {
    // The frame arrives during the 200 ms wait that follows the pass at
    // about 15 ms; the key comes before the next pass. The frame after the
    // pass that sees the key is not taken.
    const std::string script = "230 frame 1001100000000101\n300 key\n450 frame 1001100000000111\n";
    check({{"-d", "-w", "1"}, script, "command: 1\n1001100000000101 -> player 0: ignored\n -> \n", "", 0});
    // The first reply still ends the run, as it would have.
    check({{"-d", "1"}, script, "command: 1\n1001100000000101 -> player 0: ignored\n", "", 0});
    check({{"-t", "0", "1"}, script, "player 0: ignored\n", "", 0});
    // The same with Ctrl-Break.
    check({{"-w", "1"}, "230 frame 1001100000000101\n300 break\n450 frame 1001100000000111\n",
           "player 0: ignored\n", "", 0});
}

TEST(BuscmdListen, AFullReceiveBufferStaysResponsive) {
    // Far more traffic than the buffer holds: frames that no longer fit
    // are dropped whole, and a key still ends the run.
    std::string script;
    const std::string frame = "1001100000000101";
    for (int i = 0; i < 1500; ++i) script += std::to_string(100 + i * 40) + " frame " + frame + "\n";
    // Every line read costs the loop a wait: it has read all by then.
    script += "500000 key\n";
    ProcessResult r = run_program(TOOL_PATH, {"-w", "-t", "0", "1"}, script);
    // Each frame and the empty line after it take 18 bytes.
    std::string line = "player 0: ignored\n";
    size_t lines = r.out.size() / line.size();
    EXPECT_EQ(lines, 20000u / 18);
    EXPECT_TRUE(r.out == [&] { std::string all; for (size_t i = 0; i < lines; ++i) all += line; return all; }());
    EXPECT_EQ(r.status, 0);
}

TEST(BuscmdListen, OutputSurvivesATerminationSignal) {
    ProcessResult r = run_and_signal(TOOL_PATH, {"-w", "-t", "0", "1"}, "100 frame 1001100000000101\n",
                                     {"LPTBUS_SIM_CLOCK=real"}, SIGTERM, 2.0);
    EXPECT_EQ(r.out, "player 0: ignored\n");
    EXPECT_EQ(r.status, 128 + SIGTERM);
}
