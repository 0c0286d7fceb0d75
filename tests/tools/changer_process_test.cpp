// buscmd against the simulated changers, as a real process in virtual time.
//
// buscmd sends its own command first; the script then puts further
// commands on the line (as another controller would), and buscmd, which
// hears every frame, prints those raw between the changers' answers. In
// the tables a command is written as on buscmd's command line ("-p 3 play",
// "play_dt 2 12"); an expected line "> <command>" is that command's frame
// printed raw.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "run.h"
#include "vocab/command.h"

namespace {

// The bit string of a command written as on buscmd's command line.
std::string frame_of(const std::string &command) {
    std::istringstream in(command);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    int player = 1;
    if (words.size() >= 2 && words[0] == "-p") {
        player = std::stoi(words[1]);
        words.erase(words.begin(), words.begin() + 2);
    }
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(const_cast<char *>(w.c_str()));
    std::string bits = build_command(int16_t(player), int16_t(argv.size()), argv.data());
    EXPECT_FALSE(bits.empty()) << command;
    return bits;
}

std::vector<std::string> split(const std::string &command) {
    std::istringstream in(command);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

struct Sent {
    int ms;
    std::string command;  // or "break": Ctrl-Break, which ends the listen
};

struct Case {
    std::string command;  // buscmd's own
    std::vector<Sent> script;
    std::vector<std::string> lines;
};

// Runs buscmd with `options` and the case's command, and checks every
// line it prints.
void check(const std::vector<std::string> &options, const Case &c, const std::vector<std::string> &env = {}) {
    std::string script;
    for (const Sent &s : c.script) {
        if (s.command == "break") script += std::to_string(s.ms) + " break\n";
        else script += std::to_string(s.ms) + " frame " + frame_of(s.command) + "\n";
    }
    std::string expected;
    for (const std::string &line : c.lines)
        expected += (line.rfind("> ", 0) == 0 ? frame_of(line.substr(2)) : line) + "\n";
    std::vector<std::string> args = options;
    for (auto &w : split(c.command)) args.push_back(w);
    // A run that hangs is killed: on the virtual clock each takes well
    // under a second.
    ProcessResult r = run_and_signal(BUSCMD_PATH, args, script, env, SIGKILL, 60);
    EXPECT_EQ(r.out, expected) << c.command << (c.script.empty() ? "" : ", then " + c.script[0].command);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Every answer shown, until the line has been quiet for two seconds.
void check_all(const Case cases[], size_t count) {
    for (size_t i = 0; i < count; ++i) check({"-w", "-t", "2000"}, cases[i]);
}
#define CHECK_ALL(cases) check_all(cases, sizeof cases / sizeof cases[0])

const char *const playing_1_1 = "player 0: playing disc 1 trk 1 len 04:12";
const char *const playing_1_2 = "player 0: playing disc 1 trk 2 len 03:45";

}  // namespace

TEST(ChangerProcess, TheDefaultAnswersPlayAtOnce) {
    // No setting at all: player 1 is on the line and its first reply ends
    // the run. It is printed before a Ctrl-Break half a second in.
    ProcessResult r = run_program(BUSCMD_PATH, {"play"}, "500 break\n");
    EXPECT_EQ(r.out, std::string(playing_1_1) + "\n");
    EXPECT_EQ(r.status, 0);
}

TEST(ChangerProcess, PlayStopPause) {
    const Case cases[] = {
        {"play", {}, {playing_1_1}},
        {"play", {{500, "play"}}, {playing_1_1, "> play", "player 0: already_did_that"}},
        {"pause", {}, {"player 0: pause"}},
        {"pause", {{500, "play"}}, {"player 0: pause", "> play", playing_1_1}},
        {"play", {{500, "pause"}, {1000, "pause"}},
         {playing_1_1, "> pause", "player 0: pause", "> pause", "player 0: already_did_that"}},
        {"stop", {}, {"player 0: already_did_that"}},
        {"play", {{500, "stop"}}, {playing_1_1, "> stop", "player 0: stop"}},
        {"pause", {{500, "stop"}}, {"player 0: pause", "> stop", "player 0: stop"}},
        {"pause_toggle", {}, {playing_1_1}},
        {"play", {{500, "pause_toggle"}, {1000, "pause_toggle"}},
         {playing_1_1, "> pause_toggle", "player 0: pause", "> pause_toggle", playing_1_1}},
        // Stop goes back to the first track.
        {"next_track", {{500, "play"}, {1000, "stop"}, {1500, "play"}},
         {"player 0: track_info disc 1 trk 2 len 03:45", "> play", playing_1_2, "> stop", "player 0: stop",
          "> play", playing_1_1}},
    };
    CHECK_ALL(cases);
}

TEST(ChangerProcess, NextAndBackTrack) {
    const Case cases[] = {
        {"next_track", {}, {"player 0: track_info disc 1 trk 2 len 03:45"}},
        {"back_track", {}, {"player 0: invalid_disc_or_track"}},
        {"play", {{500, "next_track"}, {1000, "back_track"}},
         {playing_1_1, "> next_track", playing_1_2, "> back_track", playing_1_1}},
        {"pause", {{500, "next_track"}, {1000, "play"}},
         {"player 0: pause", "> next_track", "player 0: track_info disc 1 trk 2 len 03:45", "> play", playing_1_2}},
        {"pause_dt 1 5", {{500, "next_track"}, {1000, "play"}},
         {"player 0: pause", "> next_track", "player 0: invalid_disc_or_track", "> play",
          "player 0: playing disc 1 trk 5 len 03:07"}},
    };
    CHECK_ALL(cases);
}

TEST(ChangerProcess, PlayAndPauseAtDiscAndTrack) {
    const Case cases[] = {
        // The disc in the drive plays at once; another is fetched first.
        {"play_dt 1 3", {}, {"player 0: playing disc 1 trk 3 len 02:58"}},
        {"pause_dt 1 2", {{500, "play"}}, {"player 0: pause", "> play", playing_1_2}},
        {"play_dt 2 12", {},
         {"player 0: goto_disc disc 2", "player 0: now_at_disc disc 2", "player 0: playing disc 2 trk 12 len 06:41"}},
        {"pause_dt 5 8", {{2500, "mode"}},
         {"player 0: goto_disc disc 5", "player 0: now_at_disc disc 5", "player 0: pause", "> mode",
          "player 0: mode disc 5 track 8 discs_known one_disc"}},
        // While the discs are changing every command is refused.
        {"play_dt 2 1", {{400, "play"}, {800, "mode"}},
         {"player 0: goto_disc disc 2", "> play", "player 0: error", "> mode", "player 0: error",
          "player 0: now_at_disc disc 2", "player 0: playing disc 2 trk 1 len 03:21"}},
        {"play_dt 0 1", {}, {"player 0: invalid_disc"}},
        {"play_dt 11 1", {}, {"player 0: invalid_disc"}},
        {"pause_dt 201 1", {}, {"player 0: invalid_disc"}},
        {"play_dt 4 1", {}, {"player 0: no_disc disc 4"}},
        {"pause_dt 10 1", {}, {"player 0: no_disc disc 10"}},
        {"play_dt 1 0", {}, {"player 0: invalid_disc_or_track"}},
        {"play_dt 1 6", {}, {"player 0: invalid_disc_or_track"}},
        {"pause_dt 2 13", {}, {"player 0: invalid_disc_or_track"}},
    };
    CHECK_ALL(cases);
}

TEST(ChangerProcess, QueriesModeAndPlayerType) {
    const Case cases[] = {
        {"query_disc 1", {}, {"player 0: disc_info disc 1 index 1 trk 5 len 19:32 frame 33"}},
        {"query_disc 2", {}, {"player 0: disc_info disc 2 index 1 trk 12 len 47:20 frame 12"}},
        {"query_disc 6", {}, {"player 0: disc_info disc 6 index 1 trk 1 len 45:00 frame 48"}},
        {"query_disc 4", {}, {"player 0: no_disc disc 4"}},
        {"query_disc 0", {}, {"player 0: invalid_disc"}},
        {"query_disc 11", {}, {"player 0: invalid_disc"}},
        {"query_track 2 12", {}, {"player 0: track_info disc 2 trk 12 len 06:41"}},
        {"query_track 9 3", {}, {"player 0: track_info disc 9 trk 3 len 11:41"}},
        {"query_track 2 13", {}, {"player 0: invalid_disc_or_track"}},
        {"query_track 1 0", {}, {"player 0: invalid_disc_or_track"}},
        {"query_track 7 1", {}, {"player 0: no_disc disc 7"}},
        {"query_track 150 1", {}, {"player 0: invalid_disc"}},
        // A query reads the magazine's contents; the drive stays as it was.
        {"mode", {}, {"player 0: mode disc 1 track 1 discs_known one_disc"}},
        {"query_disc 8", {{500, "mode"}},
         {"player 0: disc_info disc 8 index 1 trk 10 len 39:36 frame 61", "> mode",
          "player 0: mode disc 1 track 1 discs_known one_disc"}},
        {"play_dt 1 4", {{500, "mode"}},
         {"player 0: playing disc 1 trk 4 len 05:30", "> mode", "player 0: mode disc 1 track 4 playing discs_known one_disc"}},
        {"player_type", {}, {"player 0: player_type 0001000000000001"}},
    };
    CHECK_ALL(cases);
}

TEST(ChangerProcess, PowerOnAndOff) {
    const char *const mode_stopped = "player 0: mode disc 1 track 1 discs_known one_disc";
    const Case cases[] = {
        {"power_on", {}, {"player 0: already_did_that"}},
        // Switched off, only the power commands are taken.
        {"power_off", {{500, "power_off"}, {1000, "play"}, {1500, "mode"}, {2000, "power_on"}, {2500, "mode"}},
         {"player 0: power_off", "> power_off", "player 0: already_did_that", "> play", "player 0: error", "> mode",
          "player 0: error", "> power_on", "player 0: power_on", "> mode", mode_stopped}},
        // Switching off stops the play, the time code and a disc change.
        {"play", {{500, "power_off"}, {1000, "power_on"}, {1500, "mode"}},
         {playing_1_1, "> power_off", "player 0: power_off", "> power_on", "player 0: power_on", "> mode", mode_stopped}},
        {"timecode_on", {{500, "power_off"}, {1000, "power_on"}, {1500, "timecode_off"}},
         {"player 0: ready", "> power_off", "player 0: power_off", "> power_on", "player 0: power_on",
          "> timecode_off", "player 0: already_did_that"}},
        {"play_dt 2 1", {{500, "power_off"}, {1000, "power_on"}, {1500, "mode"}},
         {"player 0: goto_disc disc 2", "> power_off", "player 0: power_off", "> power_on", "player 0: power_on",
          "> mode", mode_stopped}},
    };
    CHECK_ALL(cases);
}

TEST(ChangerProcess, TimeCode) {
    const Case settings[] = {
        {"timecode_on", {}, {"player 0: ready"}},
        {"timecode_off", {}, {"player 0: already_did_that"}},
        {"timecode_on", {{500, "timecode_on"}, {1000, "timecode_off"}},
         {"player 0: ready", "> timecode_on", "player 0: already_did_that", "> timecode_off", "player 0: ready"}},
        // To the end of the disc: each second, then the stop.
        {"timecode_on", {{200, "play_dt 3 3"}},
         {"player 0: ready", "> play_dt 3 3", "player 0: goto_disc disc 3", "player 0: now_at_disc disc 3",
          "player 0: playing disc 3 trk 3 len 00:09", "player 0: time trk 3 len 00:01", "player 0: time trk 3 len 00:02",
          "player 0: time trk 3 len 00:03", "player 0: time trk 3 len 00:04", "player 0: time trk 3 len 00:05",
          "player 0: time trk 3 len 00:06", "player 0: time trk 3 len 00:07", "player 0: time trk 3 len 00:08",
          "player 0: stop"}},
    };
    CHECK_ALL(settings);

    // Reports that go on are cut off by a Ctrl-Break.
    const Case reports[] = {
        // A new track is announced as it starts.
        {"timecode_on", {{200, "play_dt 3 1"}, {9800, "break"}},
         {"player 0: ready", "> play_dt 3 1", "player 0: goto_disc disc 3", "player 0: now_at_disc disc 3",
          "player 0: playing disc 3 trk 1 len 00:07", "player 0: time trk 1 len 00:01", "player 0: time trk 1 len 00:02",
          "player 0: time trk 1 len 00:03", "player 0: time trk 1 len 00:04", "player 0: time trk 1 len 00:05",
          "player 0: time trk 1 len 00:06", "player 0: playing disc 3 trk 2 len 08:15",
          "player 0: time trk 2 len 00:01"}},
        // A pause holds the position; the count goes on from it.
        {"timecode_on", {{200, "play"}, {2700, "pause"}, {4000, "play"}, {6000, "break"}},
         {"player 0: ready", "> play", playing_1_1, "player 0: time trk 1 len 00:01", "player 0: time trk 1 len 00:02",
          "> pause", "player 0: pause", "> play", playing_1_1, "player 0: time trk 1 len 00:03",
          "player 0: time trk 1 len 00:04"}},
        // Switched on while playing, the next whole second comes first.
        {"play", {{1500, "timecode_on"}, {4500, "break"}},
         {playing_1_1, "> timecode_on", "player 0: ready", "player 0: time trk 1 len 00:02",
          "player 0: time trk 1 len 00:03", "player 0: time trk 1 len 00:04"}},
    };
    for (const Case &c : reports) check({"-w", "-t", "0"}, c);
}

TEST(ChangerProcess, CommandsOutsideTheModel) {
    const Case cases[] = {
        {"ffwd", {}, {"player 0: ignored"}},
        {"remote_on", {}, {"player 0: ignored"}},
        {"unk5", {}, {"player 0: ignored"}},
        {"fade_down 10", {}, {"player 0: ignored"}},
        // Frames it cannot take get no answer: a code with too few or too
        // many parameters, a code the bus does not know, an address alone.
        {"1001000001010000", {}, {}},
        {"10010000000000000000000000000000", {}, {}},
        {"1001000011111111", {}, {}},
        {"10010000", {}, {}},
    };
    CHECK_ALL(cases);
}

TEST(ChangerProcess, AnAbsentPlayerTimesOut) {
    // Only player 1 is on the line by default.
    check({"-d", "-t", "1000"},
          {"-p 2 play", {}, {"timeout: 1000 msecs", "player: 2", "command: 1001000100000000", "timeout..."}});
}

TEST(ChangerProcess, TheListOfPlayers) {
    // Empty: no changer on the line.
    check({"-w", "-t", "1000"}, {"play", {}, {}}, {"LPTBUS_SIM_PLAYERS="});
    ProcessResult r = run_program(BUSCMD_PATH, {"play"}, "", {"LPTBUS_SIM_PLAYERS=1,4"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "buscmd: LPTBUS_SIM_PLAYERS must be distinct players 1 to 3 separated by commas (1,4)\n");
    EXPECT_EQ(r.status, 2);
}

TEST(ChangerProcess, TwoPlayersEachAnswerTheirOwnAddress) {
    const std::vector<std::string> players = {"LPTBUS_SIM_PLAYERS=1,3"};
    const std::vector<std::string> options = {"-w", "-t", "2000"};
    check(options, {"-p 1 play", {}, {playing_1_1}}, players);
    check(options, {"-p 3 play", {}, {"player 2: playing disc 1 trk 1 len 04:12"}}, players);
    check(options, {"-p 2 play", {}, {}}, players);
    // Player 3's command comes right behind player 1's, so player 1's
    // answer is due while it is on the line, and player 3's while player
    // 1 answers: each waits for a quiet line.
    check(options,
          {"-p 1 mode", {{30, "-p 3 pause"}, {500, "-p 3 mode"}},
           {"> -p 3 pause", "player 0: mode disc 1 track 1 discs_known one_disc", "player 2: pause", "> -p 3 mode",
            "player 2: mode disc 1 track 1 discs_known one_disc"}},
          players);
}

namespace {

// A magazine file (LPTBUS_SIM_MAGAZINE), removed with the test.
struct MagazineFile {
    std::string path;
    explicit MagazineFile(const std::string &text) : path(scratch_path("magazine")) { std::ofstream(path) << text; }
    ~MagazineFile() { unlink(path.c_str()); }
    std::string setting() const { return "LPTBUS_SIM_MAGAZINE=" + path; }
};

}  // namespace

TEST(ChangerProcess, AMagazineFile) {
    // Slots 1 and 2 empty: the drive starts with the disc of slot 3.
    MagazineFile m("# two hundred slots, three discs\n"
                   "slots 200\n"
                   "3: 1:00 2:00\n"
                   "150: 4:12 3:45 12:05   # the one beyond the tenth slot\n"
                   "200: 0:30\n");
    const std::vector<std::string> options = {"-w", "-t", "2000"};
    const Case cases[] = {
        {"player_type", {}, {"player 0: player_type 1111111000000001"}},
        {"mode", {{500, "play"}}, {"player 0: mode disc 3 track 1 discs_known one_disc", "> play",
                                   "player 0: playing disc 3 trk 1 len 01:00"}},
        {"query_disc 150", {{500, "query_track 150 3"}, {1000, "query_disc 200"}, {1500, "query_track 4 1"}},
         {"player 0: disc_info disc 150 index 1 trk 3 len 20:02 frame 0", "> query_track 150 3",
          "player 0: track_info disc 150 trk 3 len 12:05", "> query_disc 200",
          "player 0: disc_info disc 200 index 1 trk 1 len 00:30 frame 0", "> query_track 4 1", "player 0: no_disc disc 4"}},
        {"play_dt 150 2", {},
         {"player 0: goto_disc disc 150", "player 0: now_at_disc disc 150", "player 0: playing disc 150 trk 2 len 03:45"}},
        {"play_dt 201 1", {}, {"player 0: invalid_disc"}},
    };
    for (const Case &c : cases) check(options, c, {m.setting()});
    // Every changer of the program has it.
    check(options, {"-p 3 query_disc 200", {}, {"player 2: disc_info disc 200 index 1 trk 1 len 00:30 frame 0"}},
          {m.setting(), "LPTBUS_SIM_PLAYERS=1,3"});
    // Empty, the setting gives the built-in ten slots.
    check(options, {"player_type", {}, {"player 0: player_type 0001000000000001"}}, {"LPTBUS_SIM_MAGAZINE="});
}

TEST(ChangerProcess, ABadMagazineIsRefusedBeforeAnythingHappens) {
    std::string trace = scratch_path("trace.vcd");
    std::string missing = scratch_path("no-magazine");
    struct Case {
        std::string text;  // of the file
        std::string err;   // after "buscmd: <file>"
    } cases[] = {
        {"slots 5\n6: 1:00\n", ":2: bad slot (6): 1 to 5"},
        {"slots 5\n1: 1:00 \x1b]0;owned\x07\n", ":2: bad track length (\\x1b]0;owned\\x07): m:ss from 0:01 to 201:59"},
        {"slots 5\n", ": no disc in the magazine"},
        {"", ": no slots line"},
    };
    for (const Case &c : cases) {
        MagazineFile m(c.text);
        std::ofstream(trace) << "kept\n";
        ProcessResult r = run_and_signal(BUSCMD_PATH, {"play"}, "", {m.setting(), "LPTBUS_TRACE=" + trace}, SIGKILL, 60);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "buscmd: " + m.path + c.err + "\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file(trace), "kept\n");
    }
    ProcessResult r = run_and_signal(BUSCMD_PATH, {"play"}, "", {"LPTBUS_SIM_MAGAZINE=" + missing}, SIGKILL, 60);
    EXPECT_EQ(r.err, "buscmd: " + missing + ": cannot read magazine (No such file or directory)\n");
    EXPECT_EQ(r.status, 2);
    // A trace would empty the magazine.
    MagazineFile m("slots 5\n1: 1:00\n");
    r = run_and_signal(BUSCMD_PATH, {"play"}, "", {m.setting(), "LPTBUS_TRACE=" + m.path}, SIGKILL, 60);
    EXPECT_EQ(r.err, "buscmd: LPTBUS_TRACE names the magazine (" + m.path + ")\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(m.path), "slots 5\n1: 1:00\n");
    // A program without changers does not read it.
    check({"-w", "-t", "1000"}, {"play", {}, {}}, {"LPTBUS_SIM_MAGAZINE=" + missing, "LPTBUS_SIM_PLAYERS="});
    unlink(trace.c_str());
}
