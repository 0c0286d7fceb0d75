// The simulated port as the programs see it: settings, scripts, signals,
// the terminal and the trace.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "installed.h"
#include "run.h"

TEST(SimSettings, BadSettingsAreRefusedBeforeAnythingHappens) {
    struct Case { std::vector<std::string> env; std::string script; std::string err; } cases[] = {
        {{"LPTBUS_PORT=lpt1"}, "", "buscmd: unsupported port in LPTBUS_PORT (lpt1)\n"},
        // Control and non-ASCII bytes of the setting reach no terminal raw,
        // whichever back end reports it.
        {{"LPTBUS_PORT=lpt1\n\x1b[2J\xc3\xa9"}, "", "buscmd: unsupported port in LPTBUS_PORT (lpt1\\x0a\\x1b[2J\\xc3\\xa9)\n"},
        {{"LPTBUS_PORT=/dev/none\x1b]0;owned\x07"}, "",
         "buscmd: /dev/none\\x1b]0;owned\\x07: no such device (is the ppdev module loaded?)\n"},
        {{"LPTBUS_PORT=sim:a\rb"}, "",
         "buscmd: bad shared line name in LPTBUS_PORT (sim:a\\x0db): up to 64 letters, digits, '.', '_' and '-', "
         "not starting with '.'\n"},
        {{"LPTBUS_SIM_CLOCK=fast"}, "", "buscmd: LPTBUS_SIM_CLOCK must be real or virtual (fast)\n"},
        {{"LPTBUS_SIM_SCRIPT=/nonexistent"}, "",
         "buscmd: /nonexistent: cannot read script (No such file or directory)\n"},
    };
    for (const auto &c : cases) {
        ProcessResult r = run_program(BUSCMD_PATH, {"-h"}, c.script, c.env);
        EXPECT_EQ(r.out, "");  // not even the listing
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 2);
    }
    ProcessResult r = run_program(BUSCMD_PATH, {"-h"}, "10 frame 101\n20 frame 12\n");
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(":2: bad bit string (12)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("buscmd: ", 0), 0u) << r.err;
    EXPECT_EQ(r.status, 2);
}

TEST(SimSignals, CtrlCIsCountedAsCtrlBreakOnceHooked) {
    // In real time: the run is listening when SIGINT comes; the loop ends
    // and the program ends normally, its output flushed.
    ProcessResult r = run_and_signal(BUSCMD_PATH, {"-w", "-t", "0", "1"}, "100 frame 1001100000000101\n",
                                     {"LPTBUS_SIM_CLOCK=real"}, SIGINT, 2.0);
    EXPECT_EQ(r.out, "player 0: ignored\n");
    EXPECT_EQ(r.status, 0);
}

// Whatever signal ends the program, the terminal gets its mode back and
// the program dies of that signal: the termination signals, every other
// signal whose default ends a program, and the crash signals. (A shell with
// job control would put the mode back itself, so the terminal here is no
// shell's.)
TEST(SimTerminal, ModeIsRestoredWhateverEndsTheProgram) {
    const int endings[] = {0,       SIGTERM, SIGHUP,  SIGUSR1,      SIGUSR2, SIGALRM, SIGVTALRM,
                           SIGPROF, SIGIO,   SIGXCPU, SIGRTMIN + 1, SIGBUS,  SIGSEGV, SIGABRT, SIGILL, SIGTRAP};
    for (int sig : endings) {
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        struct termios before;
        tcgetattr(slave, &before);
        pid_t pid = fork();
        if (pid == 0) {
            struct rlimit no_core = {0, 0};  // the crashes leave no core file
            setrlimit(RLIMIT_CORE, &no_core);
            dup2(slave, 0);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            setenv("LPTBUS_SIM_CLOCK", "real", 1);
            unsetenv("LPTBUS_SIM_SCRIPT");
            execl(BUSCMD_PATH, BUSCMD_PATH, "-d", "-t", "0", "1", (char *)nullptr);
            _exit(127);
        }
        // Wait until the program has put the terminal in its mode.
        struct termios during;
        for (int i = 0; i < 500; ++i) {
            tcgetattr(slave, &during);
            if (!(during.c_lflag & ICANON)) break;
            usleep(10000);
        }
        EXPECT_FALSE(during.c_lflag & (ICANON | ECHO));
        if (sig) kill(pid, sig);
        else ASSERT_EQ(write(master, "k", 1), 1);  // a key ends the run
        int status = 0;
        waitpid(pid, &status, 0);
        struct termios after;
        tcgetattr(slave, &after);
        EXPECT_EQ(after.c_lflag, before.c_lflag) << "signal " << sig;
        bool as_expected = sig ? WIFSIGNALED(status) && WTERMSIG(status) == sig : WIFEXITED(status) && WEXITSTATUS(status) == 0;
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer reports these itself, then exits with status 1.
        if (sig == SIGBUS || sig == SIGSEGV) as_expected = WIFEXITED(status) && WEXITSTATUS(status) == 1;
#endif
        EXPECT_TRUE(as_expected) << "signal " << sig << ", status " << status;
        close(master);
        close(slave);
    }
}

TEST(SimTrace, IsAValidValueChangeDumpOfTheFrame) {
    LPTBUS_NEEDS_PROGRAM("sigrok-cli", "it reads the trace back");
    std::string trace = scratch_path("trace.vcd");
    std::string reexport = scratch_path("reexport.vcd");
    ProcessResult r = run_program(BUSCMD_PATH, {"-t", "-1", "10010001"}, "", {"LPTBUS_TRACE=" + trace});
    ASSERT_EQ(r.status, 0);
    // sigrok reads the trace and writes it back out; the line's edges in
    // its output are those of the frame 10010001.
    std::string command = "sigrok-cli -I vcd -i " + trace + " -O vcd -o " + reexport + " 2>&1";
    ASSERT_EQ(system(command.c_str()), 0);
    std::ifstream in(reexport);
    std::string row;
    std::vector<long> edges;
    bool body = false;
    while (std::getline(in, row)) {
        if (row.find("$enddefinitions") != std::string::npos) body = true;
        if (!body || row.empty() || row[0] != '#') continue;
        std::istringstream fields(row);
        std::string stamp, value;
        fields >> stamp;
        while (fields >> value)
            if (value.size() == 2 && value[1] == '!' && stamp != "#0") edges.push_back(std::stol(stamp.substr(1)));
    }
    // Levels in units of 600 us (plus the 1 us write that starts each).
    std::vector<int> units = {4, 1, 2, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 2};
    ASSERT_EQ(edges.size(), units.size() + 1);
    for (size_t i = 0; i < units.size(); ++i) EXPECT_EQ(edges[i + 1] - edges[i], units[i] * 600 + 1) << i;
    unlink(trace.c_str());
    unlink(reexport.c_str());
}

TEST(SimTerminal, OutputReachesATerminalAtOnce) {
    // On a terminal, a printed line shows while the program still runs;
    // redirected, it would wait for the end of the run.
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string script = scratch_path("tty-script");
    std::ofstream(script) << "100 frame 1001100000000101\n";
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(slave, 1);
        dup2(null, 2);
        setenv("LPTBUS_SIM_CLOCK", "real", 1);
        setenv("LPTBUS_SIM_PLAYERS", "", 1);
        setenv("LPTBUS_SIM_SCRIPT", script.c_str(), 1);
        execl(BUSCMD_PATH, BUSCMD_PATH, "-w", "-t", "0", "1", (char *)nullptr);
        _exit(127);
    }
    close(slave);
    std::string seen;
    struct pollfd p = {master, POLLIN, 0};
    while (seen.find("player 0: ignored") == std::string::npos && poll(&p, 1, 10000) > 0) {
        char buf[256];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, size_t(n));
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);  // still listening
    EXPECT_NE(seen.find("player 0: ignored"), std::string::npos);
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    close(master);
    unlink(script.c_str());
}
