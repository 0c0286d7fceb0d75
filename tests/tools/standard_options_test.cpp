// --help and --version of the programs whose options are their own, in the
// usual GNU form: answered on standard output with status 0 whatever the
// settings, a write that fails is an error, and a bad argument is refused
// before anything is opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run.h"
#include "version/version.h"

namespace {

const std::string buschangers_help =
    "Usage: LPTBUS_PORT=sim:NAME buschangers\n"
    "Runs the simulated disc changers of LPTBUS_SIM_PLAYERS (player 1 unless set)\n"
    "on the shared simulated line NAME, until a signal ends it.\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n";

const std::string busdecode_help =
    "usage: busdecode [-d] [file...]\n"
    "Prints bus frames, given as bit strings one a line, decoded.\n"
    "Reads standard input when no file (or -) is named.\n"
    "   -d          print each line as \"bits -> text\"\n"
    "   -h, --help  show this help\n"
    "   --version   show the version\n";

const std::string try_help = "Try 'buschangers --help' for more information.\n";

}  // namespace

TEST(StandardOptions, HelpAndVersionWhateverTheSettings) {
    // No port named, one that does not exist, a bad line name, a script
    // that cannot be read: none of it matters to --help and --version.
    const std::vector<std::vector<std::string>> settings = {
        {},
        {"LPTBUS_PORT=/dev/nonexistent"},
        {"LPTBUS_PORT=sim:bad/name", "LPTBUS_SIM_SCRIPT=/nonexistent"},
    };
    const struct {
        const char *program;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {BUSCHANGERS_PATH, {"--help"}, buschangers_help},
        {BUSCHANGERS_PATH, {"--version"}, "buschangers (lptbus) " LPTBUS_VERSION "\n"},
        {BUSCHANGERS_PATH, {"--version", "--help"}, "buschangers (lptbus) " LPTBUS_VERSION "\n"},
        {BUSDECODE_PATH, {"--help"}, busdecode_help},
        {BUSDECODE_PATH, {"-d", "--version"}, "busdecode (lptbus) " LPTBUS_VERSION "\n"},
    };
    for (const auto &env : settings) {
        for (const auto &c : cases) {
            ProcessResult r = run_program(c.program, c.args, "", env);
            std::string what = std::string(c.program) + " " + c.args[0] + (env.empty() ? "" : " " + env[0]);
            EXPECT_EQ(r.out, c.out) << what;
            EXPECT_EQ(r.err, "") << what;
            EXPECT_EQ(r.status, 0) << what;
        }
    }
}

TEST(StandardOptions, AnswersThatCannotBeWrittenAreErrors) {
    for (const char *program : {BUSCHANGERS_PATH, BUSDECODE_PATH}) {
        for (const char *option : {"--help", "--version"}) {
            ProcessResult r = run_program("/bin/sh", {"-c", std::string("exec \"$0\" ") + option + " >/dev/full", program});
            std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
            EXPECT_EQ(r.out, "") << program << " " << option;
            EXPECT_EQ(r.err, name + ": write error: No space left on device\n") << program << " " << option;
            EXPECT_EQ(r.status, 1) << program << " " << option;
        }
    }
}

TEST(StandardOptions, BuschangersRefusesOtherArgumentsBeforeItTouchesTheLine) {
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--hlep"}, "buschangers: unrecognized option '--hlep'\n" + try_help},
        {{"-x"}, "buschangers: invalid option -- 'x'\n" + try_help},
        {{"players"}, "buschangers: extra operand 'players'\n" + try_help},
        {{"--", "--help"}, "buschangers: extra operand '--help'\n" + try_help},
        // An argument reaches the terminal escaped.
        {{"--\x1b[2J"}, "buschangers: unrecognized option '--\\x1b[2J'\n" + try_help},
    };
    std::string line = "sim:standard-options-" + std::to_string(getpid());
    for (const auto &c : cases) {
        ProcessResult r = run_program(BUSCHANGERS_PATH, c.args, "", {"LPTBUS_PORT=" + line});
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.status, 2) << c.args[0];
    }
}
