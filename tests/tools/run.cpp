/*
 * Starts a program with fork and execve, gathers its stdout and stderr through two pipes and
 * reports how it ended. start_program() builds the environment, forks and returns a Started that
 * holds the pid, the read ends and the script file's path. collect() takes that Started, drains
 * the pipes against its deadlines, reaps the process and deletes the script file. The run_*
 * functions do both steps in one call, while finish_program() does the second for a program
 * started earlier. A Started not handed to finish_program() leaves its descriptors, its process
 * and its script file behind.
 */
#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

extern char **environ;

// The same name gives the same path for as long as the process lives, so callers wanting several
// files must vary it. With TMPDIR unset, "script" in process 4242 is /tmp/lptbus-test-4242-script.
std::string scratch_path(const std::string &name) {
    const char *dir = getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/lptbus-test-" + std::to_string(getpid()) + "-" + name;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

ProcessResult run_program(const std::string &program, const std::vector<std::string> &args,
                          const std::string &script, const std::vector<std::string> &env) {
    return run_and_signal(program, args, script, env, 0, 0);
}

namespace {

// A state folder of its own for a program, removed when the test ends.
std::string state_folder() {
    static std::vector<std::string> made;
    static bool registered = false;
    if (!registered) {
        registered = true;
        // Registered after `made` is constructed, so at exit it runs before that vector is
        // destroyed. A folder the program never created is no error here.
        atexit([] {
            for (auto &dir : made) {
                std::error_code ignored;
                std::filesystem::remove_all(dir, ignored);
            }
        });
    }
    made.push_back(scratch_path("state" + std::to_string(made.size())));
    return made.back();
}

std::vector<std::string> environment_for(const std::string &script, const std::vector<std::string> &env,
                                         std::string *script_file) {
    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "LPTBUS_", 7) != 0) environment.push_back(*e);
    // The prefix must match from the first character and includes the "=", so an empty value in
    // `env` still counts as given.
    bool clock_given = false;
    for (auto &e : env) clock_given = clock_given || e.rfind("LPTBUS_SIM_CLOCK=", 0) == 0;
    if (!clock_given) environment.push_back("LPTBUS_SIM_CLOCK=virtual");
    // lptbusd keeps its state in a folder of its own for each program
    // started, unless the test names one, and the folders go with the test.
    bool state_given = false;
    for (auto &e : env) state_given = state_given || e.rfind("LPTBUS_STATE_DIR=", 0) == 0;
    if (!state_given) environment.push_back("LPTBUS_STATE_DIR=" + state_folder());
    if (!script.empty()) {
        // Numbers the files, so programs running side by side each keep their own script.
        static int counter = 0;
        *script_file = scratch_path("script" + std::to_string(counter++));
        // The temporary stream closes at the end of this statement, so the whole script is on disk
        // before the program starts.
        std::ofstream(*script_file) << script;
        environment.push_back("LPTBUS_SIM_SCRIPT=" + *script_file);
    }
    for (auto &e : env) environment.push_back(e);
    return environment;
}

// The nanosecond part may be negative and still add up: from 1.9 s to 3.1 s is 2 - 0.8 = 1.2.
double since(const struct timespec &start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9;
}

}  // namespace

Started start_program(const std::string &program, const std::vector<std::string> &args, const std::string &script,
                      const std::vector<std::string> &env) {
    Started started;
    std::vector<std::string> environment = environment_for(script, env, &started.script_file);
    // argv and envp only point into `program`, `args` and `environment`, which must stay unchanged
    // until the fork.
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (auto &e : environment) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these descriptors out of programs started later, which would otherwise
    // hold a write end open and delay end of file. The copies dup2() makes in the child do not
    // have the flag and survive execve().
    if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) abort();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        execve(program.c_str(), argv.data(), envp.data());
        // _exit() skips the atexit handler inherited from the test, which would remove the state
        // folders of programs still in use. A failed execve() thus shows up as status 127.
        _exit(127);
    }
    // While the parent held a write end, read() would never report end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    started.pid = pid;
    started.out = out_pipe[0];
    started.err = err_pipe[0];
    return started;
}

namespace {

// Collects the output until both pipes close, sending `signal` once
// `after_seconds` have passed since `start`, and killing the program once
// `limit_seconds` have passed since then.
ProcessResult collect(Started &started, int signal, double after_seconds, const struct timespec &start,
                      double limit_seconds) {
    ProcessResult result;
    struct pollfd fds[2] = {{started.out, POLLIN, 0}, {started.err, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    bool signalled = signal == 0;
    // The limit counts from the signal: with a signal at 20 s and a limit of 60 s, the kill comes
    // at 80 s.
    const double limit = after_seconds + limit_seconds;
    double killed_at = -1;
    while (open_fds > 0) {
        double elapsed = since(start);
        // The nearest deadline bounds the poll: the time limit, the signal if still due, or 2 s
        // after the kill.
        double next = killed_at >= 0 ? killed_at + 2 : limit;
        if (!signalled) {
            if (elapsed >= after_seconds) {
                kill(started.pid, signal);
                signalled = true;
            } else {
                next = std::min(next, after_seconds);
            }
        }
        if (killed_at < 0 && elapsed >= limit) {
            kill(started.pid, SIGKILL);
            result.timed_out = true;
            killed_at = elapsed;
            continue;
        }
        // Killed, but something it started holds the pipes: stop there.
        if (killed_at >= 0 && elapsed >= killed_at + 2) break;
        // The cast rounds down, so 1 ms is added to avoid waking just short of the deadline and
        // spinning.
        int wait_ms = int((next - elapsed) * 1000) + 1;
        if (poll(fds, 2, wait_ms) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, size_t(n));
            } else {
                // End of file or a read error ends this stream. poll() skips an entry whose fd is
                // -1.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0) close(f.fd);
    // Its output closed, it may still run: waited for within the limit too.
    int wstatus = 0;
    while (waitpid(started.pid, &wstatus, WNOHANG) == 0) {
        // A program already killed above is not killed again, only polled until it can be reaped.
        if (since(start) >= limit && !result.timed_out) {
            kill(started.pid, SIGKILL);
            result.timed_out = true;
            waitpid(started.pid, &wstatus, 0);
            break;
        }
        struct timespec pause = {0, 5000000};
        nanosleep(&pause, nullptr);
    }
    result.wall_seconds = since(start);
    // A program ended by SIGKILL gives 128 + 9 = 137.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (result.timed_out)
        result.err += "(killed: still running after " + std::to_string(int(limit_seconds)) + " s)\n";
    if (!started.script_file.empty()) unlink(started.script_file.c_str());
    started.ended = true;
    return result;
}

}  // namespace

// The clock starts at this call, not when the program started, so both the limit and wall_seconds
// leave out the time before it.
ProcessResult finish_program(Started &started, int signal, double limit_seconds) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    return collect(started, signal, 0, start, limit_seconds);
}

ProcessResult run_and_signal(const std::string &program, const std::vector<std::string> &args,
                             const std::string &script, const std::vector<std::string> &env, int signal,
                             double after_seconds) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    Started started = start_program(program, args, script, env);
    return collect(started, signal, after_seconds, start, default_limit_seconds);
}

ProcessResult run_program_within(double limit_seconds, const std::string &program,
                                 const std::vector<std::string> &args, const std::string &script,
                                 const std::vector<std::string> &env) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    Started started = start_program(program, args, script, env);
    return collect(started, 0, 0, start, limit_seconds);
}
