// busdecode as a real process: what it makes of every frame of the
// vocabulary and of lines that are no frames, its files and errors, and
// busmon piped into it on the simulated changers in real time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "run.h"
#include "vocab/command.h"
#include "vocab/number.h"

namespace {

// Runs busdecode as a child process and compares its whole output, error text and exit status with
// what is expected. Most tests write their input to a scratch file, run the program directly or
// through a shell, and delete the file afterwards. One table of frames drives the round trip: each
// entry is turned into bits, decoded, and must give back its own name and numbers. The last test
// instead joins busmon and busdecode with pipes by hand, because it needs the moment each line
// arrives, not only the final text.
std::string write_file(const std::string &name, const std::string &text) {
    std::string path = scratch_path(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// busdecode with `input` on its standard input, through the shell.
ProcessResult decode(const std::string &input, const std::string &args = "") {
    std::string in = write_file("input", input);
    // The exec replaces the shell, so the status returned is busdecode's own. The two paths travel
    // in the environment and are expanded inside quotes, while args is pasted in as shell text and
    // may hold several words.
    ProcessResult r = run_program("/bin/sh", {"-c", "exec \"$BUSDECODE\" " + args + " < \"$IN\""}, "",
                                  {"BUSDECODE=" TOOL_PATH, "IN=" + in});
    unlink(in.c_str());
    return r;
}

// Gives the data part of a frame, the numbers' codes joined in order. The code is not plain
// binary: 12 goes out as 00010010 and 125 as 10110011, so the table below can hold the numbers as
// they are printed.
std::string bits_of(std::vector<int> numbers) {
    std::string bits;
    for (int n : numbers) bits += number_to_bits(int16_t(n));
    return bits;
}

// One frame of the vocabulary in each direction, built from its parts and
// decoded back into its name and numbers.
struct Frame {
    bool command;
    // For a command this is also the first word handed to build_command, so it must be spelt as
    // the builder knows it.
    const char *name;
    const char *code;           // replies only: the builder knows the commands' codes
    std::vector<int> numbers;   // the parameters, or the reply's data bytes in frame order
    // Starts with its own space, because the test appends it directly to the name.
    const char *text;           // what follows the name
};

// The numbers stand in frame order, which need not be the order of the text. In the mode reply the
// first three bytes carry the flags and the last two, 200 and 99, the disc and track that are
// printed first. player_type prints its bytes as bits: 10 is coded 00010000 and 1 is 00000001,
// which gives 0001000000000001.
const Frame vocabulary[] = {
    {true, "play", "", {}, ""},
    {true, "stop", "", {}, ""},
    {true, "pause", "", {}, ""},
    {true, "pause_toggle", "", {}, ""},
    {true, "next_track", "", {}, ""},
    {true, "back_track", "", {}, ""},
    {true, "mode", "", {}, ""},
    {true, "ffwd", "", {}, ""},
    {true, "frew", "", {}, ""},
    {true, "fwd", "", {}, ""},
    {true, "rew", "", {}, ""},
    {true, "unk1", "", {}, ""},
    {true, "remote_off", "", {}, ""},
    {true, "remote_on", "", {}, ""},
    {true, "player_type", "", {}, ""},
    {true, "unk2", "", {}, ""},
    {true, "unk3", "", {}, ""},
    {true, "timecode_on", "", {}, ""},
    {true, "timecode_off", "", {}, ""},
    {true, "power_on", "", {}, ""},
    {true, "power_off", "", {}, ""},
    {true, "unk4", "", {}, ""},
    {true, "unk5", "", {}, ""},
    {true, "query_disc", "", {201}, " 201"},
    {true, "query_track", "", {7, 150}, " 7 150"},
    {true, "play_dt", "", {99, 100}, " 99 100"},
    {true, "pause_dt", "", {0, 12}, " 0 12"},
    {true, "fade_down", "", {45}, " 45"},
    {true, "fade_up", "", {3}, " 3"},
    {false, "play", "00000000", {}, ""},
    {false, "stop", "00000001", {}, ""},
    {false, "pause", "00000010", {}, ""},
    {false, "ignored", "00000101", {}, ""},
    {false, "unloading", "00000110", {}, ""},
    {false, "ready", "00001000", {}, ""},
    {false, "30s_to_eot", "00001100", {}, ""},
    {false, "already_did_that", "00001110", {}, ""},
    {false, "error", "00001111", {}, ""},
    {false, "invalid_disc", "00010100", {}, ""},
    {false, "invalid_disc_or_track", "00010101", {}, ""},
    {false, "door_open", "00011000", {}, ""},
    {false, "power_on", "00101110", {}, ""},
    {false, "power_off", "00101111", {}, ""},
    {false, "playing", "01010000", {150, 12, 59, 7}, " disc 150 trk 12 len 59:07"},
    {false, "time", "01010001", {3, 0, 45}, " trk 3 len 00:45"},
    {false, "displaying_disc", "01010010", {201}, " disc 201"},
    {false, "no_disc", "01010011", {4}, " disc 4"},
    {false, "goto_disc", "01010100", {100}, " disc 100"},
    {false, "now_at_disc", "01011000", {99}, " disc 99"},
    {false, "disc_info", "01100000", {3, 1, 17, 8, 31, 70}, " disc 3 index 1 trk 17 len 08:31 frame 70"},
    {false, "track_info", "01100010", {9, 4, 11, 41}, " disc 9 trk 4 len 11:41"},
    {false, "player_type", "01100001", {10, 1}, " 0001000000000001"},
    // Data byte 0 is 00000001, byte 1 10110011 (125 in the number code).
    {false, "mode", "01110000", {1, 125, 0, 200, 99},
     " disc 200 track 99 playing discs_known one_disc repeat_one repeat_all program shuffle"},
    {false, "door_close", "10000011", {}, ""},
};

TEST(BusdecodeProcess, EveryCommandAndReplyOfTheVocabularyRoundTrips) {
    // The low three bits of a reply address count the players from 0, so entry player - 1 belongs
    // to the player that commands call 1 to 3.
    const char *reply_addresses[] = {"10011000", "10011001", "10011010"};
    std::string input, expected;
    for (int player = 1; player <= 3; ++player) {
        for (const Frame &f : vocabulary) {
            std::string line;
            int shown = player;
            if (f.command) {
                std::vector<std::string> words{f.name};
                for (int n : f.numbers) words.push_back(std::to_string(n));
                std::vector<char *> argv;
                // The pointers are taken only once words is complete; a later push_back could move
                // the strings and leave them dangling.
                for (auto &w : words) argv.push_back(&w[0]);
                line = build_command(int16_t(player), int16_t(words.size()), argv.data());
                ASSERT_FALSE(line.empty()) << f.name;
            } else {
                line = reply_addresses[player - 1] + std::string(f.code) + bits_of(f.numbers);
                shown = player - 1;  // replies count players from 0, as buscmd shows them
            }
            input += line + "\n";
            expected += "player " + std::to_string(shown) + ": " + f.name + f.text + "\n";
        }
    }
    // All frames go through a single run, so the comparison also shows that lines keep their order
    // and that no frame affects the one after it.
    ProcessResult r = decode(input);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(BusdecodeProcess, LinesThatAreNoKnownFrameComeOutRaw) {
    const std::string reply = "1001100000000101";  // player 0: ignored
    // The first 16 bits are the start of a valid player_type reply, but the line is 3016
    // characters long. It must come out at full length, neither decoded from its beginning nor
    // cut.
    const std::string over_long = "1001100001100001" + std::string(3000, '1');
    // The line with a zero byte needs the explicit length 10 (eight bits, the zero, the newline),
    // since a string built from the bare literal would end at the zero.
    const std::string input = reply + "\n" +
                              "\n" +                        // busmon's empty line
                              "1001100011111111\n" +        // unknown reply code
                              "100100000100010000000011\n" +  // a command
                              "1001000001000100\n" +        // a command without its parameter
                              "1001100000000101 \n" +       // not only bits
                              "hello, bus\n" +
                              std::string("10011000\0\n", 10) + over_long + "\n" +
                              reply;  // the last line has no newline
    ProcessResult plain = decode(input);
    EXPECT_EQ(plain.out, "player 0: ignored\n"
                         "\n"
                         "1001100011111111\n"
                         "player 1: query_disc 3\n"
                         "1001000001000100\n"
                         "1001100000000101 \n"
                         "hello, bus\n" +
                             std::string("10011000\0\n", 10) + over_long + "\n" + "player 0: ignored\n");
    // A line that cannot be decoded is not an error: nothing is reported and the status stays 0.
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.status, 0);

    ProcessResult debug = decode(input, "-d");
    // With -d every line keeps its bits and the arrow, and one that cannot be decoded has nothing
    // after it. The length 14 is eight bits, the zero byte and the five characters of the arrow
    // with its spaces and newline.
    EXPECT_EQ(debug.out, reply + " -> player 0: ignored\n" +
                             " -> \n"
                             "1001100011111111 -> \n"
                             "100100000100010000000011 -> player 1: query_disc 3\n"
                             "1001000001000100 -> \n"
                             "1001100000000101  -> \n"
                             "hello, bus -> \n" +
                             std::string("10011000\0 -> \n", 14) + over_long + " -> \n" + reply +
                             " -> player 0: ignored\n");
    EXPECT_EQ(debug.status, 0);
}

TEST(BusdecodeProcess, ReadsTheFilesNamedInOrderAndNamesOneItCannotRead) {
    std::string a = write_file("a", "1001100000001000\n");
    std::string b = write_file("b", "1001000000000001\n");
    std::string missing = scratch_path("missing");
    std::string directory = scratch_path("dir");
    // A directory can be opened for reading but not read, so it fails at a later step than the
    // missing file does.
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);

    // The unreadable names stand between and after the good ones, to show that a failure does not
    // stop the run: both files are decoded, and the status 2 still tells of the failures.
    ProcessResult r = run_program(TOOL_PATH, {a, missing, b, directory, "-"});
    EXPECT_EQ(r.out, "player 0: ready\nplayer 1: stop\n");
    EXPECT_EQ(r.err, "busdecode: " + missing + ": No such file or directory\n" +
                         "busdecode: " + directory + ": Is a directory\n");
    EXPECT_EQ(r.status, 2);

    r = run_program(TOOL_PATH, {"-d", "--", b, a});
    EXPECT_EQ(r.out, "1001000000000001 -> player 1: stop\n1001100000001000 -> player 0: ready\n");
    EXPECT_EQ(r.status, 0);

    // A closed standard input is not taken by the file opened next.
    r = run_program("/bin/sh", {"-c", "exec \"$BUSDECODE\" \"$A\" - <&-"}, "",
                    {"BUSDECODE=" TOOL_PATH, "A=" + a});
    // An open takes the lowest free descriptor, which is 0 here. Had file a landed there, the "-"
    // would have read from it instead of reporting the closed input.
    EXPECT_EQ(r.out, "player 0: ready\n");
    EXPECT_EQ(r.err, "busdecode: standard input: Bad file descriptor\n");
    EXPECT_EQ(r.status, 2);
    unlink(a.c_str());
    unlink(b.c_str());
    rmdir(directory.c_str());
}

TEST(BusdecodeProcess, OptionsAndWriteErrors) {
    const std::string usage =
        "usage: busdecode [-d] [file...]\n"
        "Prints bus frames, given as bit strings one a line, decoded.\n"
        "Reads standard input when no file (or -) is named.\n"
        "   -d          print each line as \"bits -> text\"\n"
        "   -h, --help  show this help\n"
        "   --version   show the version\n";
    ProcessResult r = run_program(TOOL_PATH, {"-h"});
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.status, 0);

    r = run_program(TOOL_PATH, {"-x"});
    EXPECT_EQ(r.out, "");
    // The help text is the same as for -h but goes to the error stream, and the status 1 differs
    // from the 2 of an unreadable file.
    EXPECT_EQ(r.err, "busdecode: unknown option (-x)\n" + usage);
    EXPECT_EQ(r.status, 1);

    std::string a = write_file("a", "1001100000001000\n");
    // Every write to /dev/full fails for lack of space. Output this short can wait in a buffer
    // until the program ends, so the failure may first appear at the last flush; the help text is
    // held to the same rule.
    for (const char *args : {"\"$A\"", "-h"}) {
        r = run_program("/bin/sh", {"-c", std::string("exec \"$BUSDECODE\" ") + args + " >/dev/full"}, "",
                        {"BUSDECODE=" TOOL_PATH, "A=" + a});
        EXPECT_EQ(r.err, "busdecode: write error: No space left on device\n") << args;
        EXPECT_EQ(r.status, 1) << args;
    }
    unlink(a.c_str());
}

TEST(BusdecodeProcess, NeverOpensThePort) {
    // A port setting that every bus tool refuses at start means nothing to
    // a program that only reads text.
    ProcessResult r = run_program(TOOL_PATH, {}, "",
                                  {"LPTBUS_PORT=/dev/nonexistent", "LPTBUS_SIM_SCRIPT=/nonexistent"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Seconds on a clock that setting the system time does not move; only differences between two
// readings mean anything.
double now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Starts a program with in and out as its standard input and output and returns at once, so that
// two can run side by side. A null arg ends the argument list early and the program gets none.
pid_t start(const char *program, const char *arg, int in, int out, const std::vector<std::string> &env) {
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        // Drops the inherited pipe ends. If busdecode kept the write end of its own input pipe, it
        // would never see the end of input and the test would hang.
        for (int fd = 3; fd < 64; ++fd) close(fd);
        for (auto &e : env) putenv(const_cast<char *>(e.c_str()));
        execl(program, program, arg, (char *)nullptr);
        // Reached only when the program could not be started. _exit leaves the test process's
        // copied buffers and exit handlers alone.
        _exit(127);
    }
    return pid;
}

TEST(BusdecodeProcess, ShowsWhatBusmonHearsWithinASecond) {
    // A second controller on the line asks the changer at player 1 to play
    // a second into the run; the changer answers 20 ms after it. Both
    // frames must be on the screen a second later, while busmon still runs:
    // the key ends it at 3 s.
    const double command_at = 1.0, answer_ends = 0.11;
    std::string script = write_file("script", "1000 frame 1001000000000000\n3000 key\n");
    std::vector<std::string> env = {"LPTBUS_SIM_CLOCK=real", "LPTBUS_SIM_SCRIPT=" + script};
    // Both children inherit this environment, so settings left over from the caller must not reach
    // busmon.
    unsetenv("LPTBUS_PORT");
    unsetenv("LPTBUS_SIM_PLAYERS");
    unsetenv("LPTBUS_TRACE");
    int null = open("/dev/null", O_RDONLY);
    int monitor[2], decoded[2];
    ASSERT_EQ(pipe(monitor), 0);
    ASSERT_EQ(pipe(decoded), 0);
    double started = now();
    pid_t busmon = start(BUSMON_PATH, nullptr, null, monitor[1], env);
    pid_t busdecode = start(TOOL_PATH, "-d", monitor[0], decoded[1], {});
    close(null);
    // These must be closed after both starts and before reading. The loop below ends only when no
    // write end of the decoded pipe is left open.
    close(monitor[0]);
    close(monitor[1]);
    close(decoded[1]);

    struct Line { std::string text; double at; };
    std::vector<Line> lines;
    std::string partial;
    char buf[4096];
    ssize_t n;
    while ((n = read(decoded[0], buf, sizeof buf)) > 0) {
        // One read may bring several lines or part of one. A line gets the time of the read that
        // brought its newline, and an unfinished piece waits in partial.
        double at = now() - started;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                lines.push_back({partial, at});
                partial.clear();
            } else {
                partial += buf[i];
            }
        }
    }
    close(decoded[0]);
    int status;
    waitpid(busmon, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    waitpid(busdecode, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    unlink(script.c_str());

    const char *expected[] = {
        "1001000000000000 -> player 1: play",
        " -> ",
        "100110000101000000000001000000010000010000010010 -> player 0: playing disc 1 trk 1 len 04:12",
        " -> ",
    };
    // Stops here on a wrong count, since the loop indexes the four expected lines.
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].text, expected[i]);
        EXPECT_GT(lines[i].at, command_at) << lines[i].text;
        // The limit is 2.11 s, well before the key at 3 s. Output held back until either program
        // exits would arrive too late and fail here.
        EXPECT_LT(lines[i].at, command_at + answer_ends + 1.0) << lines[i].text;
    }
}

}  // namespace
