// What a user expects of any Unix tool, shown on the real programs: output
// reaches a pipe line by line, a failed write is an error, a closed pipe
// or a termination signal ends the run even while output is held up, the
// descriptors 0 to 2 are never taken by a file the program opens, and
// Ctrl-Z, fg and bg work in a shell with job control.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"

namespace {

double seconds_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The exit status as a shell shows it: 128 + the signal for a signal.
int shell_status(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus); }

// Waits up to `limit` seconds for `pid` to end; its shell status, or -1.
int wait_for(pid_t pid, double limit) {
    double end = seconds_now() + limit;
    int wstatus = 0;
    while (seconds_now() < end) {
        if (waitpid(pid, &wstatus, WNOHANG) == pid) return shell_status(wstatus);
        usleep(10000);
    }
    return -1;
}

// Starts `argv` on the simulated port with standard output into a pipe
// that the caller reads (or does not), standard input and error /dev/null.
struct Piped {
    pid_t pid = -1;
    int out = -1;
};

Piped start_piped(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    int fds[2];
    if (pipe(fds) != 0) abort();
    Piped p;
    p.pid = fork();
    if (p.pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(fds[1], 1);
        dup2(null, 2);
        close(fds[0]);
        for (auto &e : env) putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> args;
        for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    p.out = fds[0];
    return p;
}

std::string write_script(const std::string &name, const std::string &text) {
    std::string path = scratch_path(name);
    std::ofstream(path) << text;
    return path;
}

// Frames every 100 ms, far more text than a pipe holds, then a key.
std::string dense_script() {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += std::to_string(10 + i * 100) + " frame 100110000010100000000001\n";
    return text + "400000 key\n";
}

}  // namespace

TEST(UnixHabits, APipeGetsEachLineWhileTheProgramRuns) {
    std::string script = write_script("live", "100 frame 1001100000000101\n");
    const struct {
        std::vector<std::string> argv;
        std::string line;
    } cases[] = {
        {{BUSMON_PATH}, "1001100000000101\n"},
        {{BUSCMD_PATH, "-w", "-t", "0", "1"}, "player 0: ignored\n"},
    };
    for (const auto &c : cases) {
        Piped p = start_piped(c.argv, {"LPTBUS_SIM_CLOCK=real", "LPTBUS_SIM_PLAYERS=", "LPTBUS_SIM_SCRIPT=" + script});
        std::string seen;
        struct pollfd fd = {p.out, POLLIN, 0};
        while (seen.find('\n') == std::string::npos && poll(&fd, 1, 10000) > 0) {
            char buf[256];
            ssize_t n = read(p.out, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, size_t(n));
        }
        EXPECT_EQ(seen.substr(0, c.line.size()), c.line) << c.argv[0];
        EXPECT_EQ(waitpid(p.pid, nullptr, WNOHANG), 0) << "still running";
        kill(p.pid, SIGTERM);
        EXPECT_EQ(wait_for(p.pid, 10), 128 + SIGTERM);
        close(p.out);
    }
    unlink(script.c_str());
}

TEST(UnixHabits, OutputThatCannotBeWrittenIsAnError) {
    std::string trace = scratch_path("trace.vcd");
    const struct {
        std::string redirected;  // the tool's command line in sh, "$0" the tool
        std::string tool;
        std::string script;
        std::vector<std::string> env;
        std::string out;
        std::string err;
    } cases[] = {
        {"\"$0\" play >/dev/full", BUSCMD_PATH, "", {}, "", "buscmd: write error: No space left on device\n"},
        {"\"$0\" >/dev/full", BUSMON_PATH, "100 frame 10011000\n300 key\n", {"LPTBUS_SIM_PLAYERS="}, "",
         "busmon: write error: No space left on device\n"},
        {"\"$0\" >/dev/full", BUSTIME_PATH, "100 pulse 2400\n300 key\n", {"LPTBUS_SIM_PLAYERS="}, "",
         "bustime: write error: No space left on device\n"},
        // A closed standard output stays closed: the trace is not written
        // in its place.
        {"\"$0\" -d -t 300 play >&-", BUSCMD_PATH, "", {"LPTBUS_TRACE=" + trace}, "",
         "buscmd: write error: Bad file descriptor\n"},
        {"\"$0\" play", BUSCMD_PATH, "", {"LPTBUS_TRACE=/dev/full"}, "player 0: playing disc 1 trk 1 len 04:12\n",
         "buscmd: cannot write trace /dev/full (No space left on device)\n"},
    };
    for (const auto &c : cases) {
        ProcessResult r = run_program("/bin/sh", {"-c", "exec " + c.redirected, c.tool}, c.script, c.env);
        EXPECT_EQ(r.out, c.out) << c.redirected;
        EXPECT_EQ(r.err, c.err) << c.redirected;
        EXPECT_EQ(r.status, 1) << c.redirected;
    }
    // The trace holds the trace only.
    std::ifstream in(trace);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first.rfind("$version", 0), 0u) << first;
    unlink(trace.c_str());

    // A closed standard error: a message is lost, and lands in no file.
    ProcessResult r = run_program("/bin/sh", {"-c", "exec \"$0\" -x 2>&-", BUSCMD_PATH}, "", {"LPTBUS_TRACE=" + trace});
    EXPECT_EQ(r.status, 1);
    std::stringstream all;
    all << std::ifstream(trace).rdbuf();
    EXPECT_EQ(all.str().find("unknown option"), std::string::npos);
    unlink(trace.c_str());
}

TEST(UnixHabits, SignalsEndARunWhoseOutputIsHeldUp) {
    // Nobody reads the pipe: the program fills it and blocks in a write.
    std::string script = write_script("dense", dense_script());
    const struct {
        int sig;
        int status;
    } cases[] = {{SIGTERM, 128 + SIGTERM}, {SIGHUP, 128 + SIGHUP}, {SIGINT, 0}};
    for (const auto &c : cases) {
        Piped p = start_piped({BUSMON_PATH}, {"LPTBUS_SIM_CLOCK=virtual", "LPTBUS_SIM_PLAYERS=",
                                              "LPTBUS_SIM_SCRIPT=" + script});
        int queued = 0, before = -1;
        for (int i = 0; i < 1000 && (queued < 60000 || queued != before); ++i) {
            before = queued;
            usleep(20000);
            ioctl(p.out, FIONREAD, &queued);
        }
        ASSERT_GE(queued, 60000) << "the pipe never filled";
        kill(p.pid, c.sig);
        EXPECT_EQ(wait_for(p.pid, 5), c.status) << "signal " << c.sig;
        close(p.out);
    }
    unlink(script.c_str());
}

TEST(UnixHabits, AReaderThatGoesAwayEndsTheRunBySigpipe) {
    // The reader takes one byte and closes the pipe while the program
    // still has lines to write.
    std::string frames;
    for (int i = 0; i < 300; ++i) frames += std::to_string(10 + i * 100) + " frame 1001100000000101\n";
    std::string many = write_script("many", frames + "40000 key\n");
    const struct {
        std::vector<std::string> argv;
        std::string script;
    } cases[] = {
        {{BUSMON_PATH}, many},
        {{BUSCMD_PATH, "-w", "-t", "0", "1"}, many},
    };
    for (const auto &c : cases) {
        Piped p = start_piped(c.argv, {"LPTBUS_SIM_CLOCK=virtual", "LPTBUS_SIM_PLAYERS=", "LPTBUS_SIM_SCRIPT=" + c.script});
        char byte;
        EXPECT_EQ(read(p.out, &byte, 1), 1);
        close(p.out);
        EXPECT_EQ(wait_for(p.pid, 20), 128 + SIGPIPE) << c.argv[0] << " " << c.script;
    }
    unlink(many.c_str());
}

namespace {

// An interactive shell with job control on a pseudo-terminal.
class Shell {
public:
    Shell() {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            // The crashes below leave no core file behind.
            struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            setenv("PS1", "$ ", 1);
            setenv("LPTBUS_SIM_CLOCK", "real", 1);
            setenv("LPTBUS_SIM_PLAYERS", "", 1);
            unsetenv("LPTBUS_SIM_SCRIPT");
            unsetenv("LPTBUS_PORT");
            execlp("bash", "bash", "--norc", "--noprofile", "--noediting", "-i", (char *)nullptr);
            _exit(127);
        }
    }
    ~Shell() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(master_);
    }
    bool started() const { return pid_ > 0; }
    void type(const std::string &keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }

    // Waits up to `limit` seconds for the terminal to take keys at once
    // without echo (key mode) or line by line with echo.
    bool wait_for_mode(bool key_mode, double limit = 5) {
        double end = seconds_now() + limit;
        do {
            drain();
            struct termios t;
            tcgetattr(master_, &t);
            bool keys = !(t.c_lflag & ICANON) && !(t.c_lflag & ECHO);
            bool lines = (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
            if (key_mode ? keys : lines) return true;
            usleep(10000);
        } while (seconds_now() < end);
        return false;
    }
    // Waits up to `limit` seconds for `text` in what the terminal shows.
    bool wait_for_text(const std::string &text, double limit = 10) {
        double end = seconds_now() + limit;
        do {
            drain();
            if (screen_.find(text) != std::string::npos) return true;
            usleep(10000);
        } while (seconds_now() < end);
        return false;
    }
    const std::string &screen() const { return screen_; }
    // The process group of the job in the foreground.
    pid_t foreground() const { return tcgetpgrp(master_); }

private:
    void drain() {
        struct pollfd p = {master_, POLLIN, 0};
        while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            char buf[1024];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            screen_.append(buf, size_t(n));
        }
    }
    pid_t pid_ = -1;
    int master_ = -1;
    std::string screen_;
};

}  // namespace

TEST(UnixHabits, CtrlZAndFgGiveTheTerminalBackAndTakeItAgain) {
    Shell sh;
    ASSERT_TRUE(sh.started());
    ASSERT_TRUE(sh.wait_for_text("$ "));
    sh.type(std::string(BUSMON_PATH) + "\n");
    ASSERT_TRUE(sh.wait_for_mode(true)) << sh.screen();
    sh.type("\x1a");  // Ctrl-Z
    EXPECT_TRUE(sh.wait_for_mode(false)) << sh.screen();
    EXPECT_TRUE(sh.wait_for_text("Stopped")) << sh.screen();
    sh.type("fg\n");
    EXPECT_TRUE(sh.wait_for_mode(true)) << sh.screen();
    sh.type("\n");  // a key ends the monitor (and stays for the shell)
    EXPECT_TRUE(sh.wait_for_mode(false)) << sh.screen();
    sh.type("echo status=$?\n");
    EXPECT_TRUE(sh.wait_for_text("status=0")) << sh.screen();
}

TEST(UnixHabits, BgLeavesTheTerminalAloneAndTheProgramStillEnds) {
    Shell sh;
    ASSERT_TRUE(sh.started());
    ASSERT_TRUE(sh.wait_for_text("$ "));
    sh.type(std::string(BUSMON_PATH) + "\n");
    ASSERT_TRUE(sh.wait_for_mode(true)) << sh.screen();
    sh.type("\x1a");
    ASSERT_TRUE(sh.wait_for_mode(false)) << sh.screen();
    sh.type("bg\n");
    ASSERT_TRUE(sh.wait_for_text("&")) << sh.screen();
    usleep(300000);
    EXPECT_TRUE(sh.wait_for_mode(false, 0)) << "the terminal was taken from the background";
    sh.type("kill %1; wait %1; echo status=$?\n");
    EXPECT_TRUE(sh.wait_for_text("status=143")) << sh.screen();
}

// After Ctrl-Z and bg, the later fg sends the program no signal: it must
// see for itself that it has the terminal again, and take keys.
TEST(UnixHabits, CtrlZBgThenFgTakesKeysAgain) {
    const std::vector<std::string> commands = {
        BUSMON_PATH,
        BUSTIME_PATH,
        std::string(BUSCMD_PATH) + " -w -t 0 1",
    };
    for (const auto &command : commands) {
        Shell sh;
        ASSERT_TRUE(sh.started());
        ASSERT_TRUE(sh.wait_for_text("$ "));
        sh.type(command + "\n");
        ASSERT_TRUE(sh.wait_for_mode(true)) << command << sh.screen();
        sh.type("\x1a");
        ASSERT_TRUE(sh.wait_for_mode(false)) << command << sh.screen();
        ASSERT_TRUE(sh.wait_for_text("Stopped")) << command << sh.screen();
        sh.type("bg\n");
        ASSERT_TRUE(sh.wait_for_text("&")) << command << sh.screen();
        usleep(200000);
        EXPECT_TRUE(sh.wait_for_mode(false, 0)) << command << ": the terminal was taken from the background";
        sh.type("fg\n");
        EXPECT_TRUE(sh.wait_for_mode(true)) << command << ": deaf to keys after fg" << sh.screen();
        sh.type("\n");  // a key ends the program
        EXPECT_TRUE(sh.wait_for_mode(false)) << command << sh.screen();
        sh.type("echo status=$?\n");
        EXPECT_TRUE(sh.wait_for_text("status=0")) << command << sh.screen();
    }
}
