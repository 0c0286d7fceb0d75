// Runs a built program as a real process: its exact stdout, stderr and
// exit status, with the simulated port set up from the environment.
#ifndef LPTBUS_TESTS_RUN_H
#define LPTBUS_TESTS_RUN_H

#include <string>
#include <vector>

struct ProcessResult {
    int status = -1;  // exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
    double wall_seconds = 0;
    bool timed_out = false;  // killed at its time limit
};

// Every wait on a program has a limit: one that runs past it is killed
// (SIGKILL), with timed_out set and a line added to `err`, so that a hung
// program fails its test in seconds instead of holding up the suite.
constexpr double default_limit_seconds = 60;

// Runs `program` with `args`. The environment holds no LPTBUS_* settings
// but those in `env` ("NAME=value"), and LPTBUS_SIM_CLOCK=virtual unless
// `env` sets the clock. When
// `script` is not empty it is written to a file named by LPTBUS_SIM_SCRIPT.
// Standard input is /dev/null.
ProcessResult run_program(const std::string &program, const std::vector<std::string> &args,
                          const std::string &script = "", const std::vector<std::string> &env = {});

// The same, sending `signal` to the program `after_seconds` after it starts.
ProcessResult run_and_signal(const std::string &program, const std::vector<std::string> &args,
                             const std::string &script, const std::vector<std::string> &env, int signal,
                             double after_seconds);

// A program started in the background, with the same environment as
// run_program(); its output is collected when it ends.
struct Started {
    int pid = -1;
    bool ended = false;
    int out = -1, err = -1;  // read ends of its standard output and error
    std::string script_file;
};
Started start_program(const std::string &program, const std::vector<std::string> &args,
                      const std::string &script = "", const std::vector<std::string> &env = {});
// Sends `signal` (none if 0), then waits for the program to end, at most
// `limit_seconds`.
ProcessResult finish_program(Started &started, int signal = 0, double limit_seconds = default_limit_seconds);

// run_program() with a time limit of the caller's own.
ProcessResult run_program_within(double limit_seconds, const std::string &program,
                                 const std::vector<std::string> &args, const std::string &script = "",
                                 const std::vector<std::string> &env = {});

// A scratch file path unique to this test process.
std::string scratch_path(const std::string &name);

// The bytes of a file, or nothing when it cannot be read.
std::string read_file(const std::string &path);

#endif
