// What the three tools cost while they listen on a quiet line through the
// ppdev back end, on a stand-in port (one system call per register access,
// a line that stays idle) and the real clock:
//
//   buscmd -t 5000 play   nobody answers: 26 waits of 200 ms, 5.2 s nominal
//   busmon                ended by Ctrl-C after 5 s
//   bustime               ended by Ctrl-C after 5 s
//
// Each runs in a child process of its own; prints its CPU time as a
// fraction of its wall time (target: at most 0.02; spinning would burn all
// of it) and buscmd's wall time as a ratio of the nominal 5.2 s.
//
// Usage: ppdev_idle [seconds]      (default 5; buscmd's time-out follows)
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "buscmd/buscmd.h"
#include "busmon/busmon.h"
#include "bustime/bustime.h"
#include "platform/host/pacer.h"
#include "platform/ppdev/ppdev.h"
#include "syscall_io.h"

namespace {

const double cpu_target = 0.02;

double seconds(const struct timespec &t) { return double(t.tv_sec) + double(t.tv_nsec) / 1e9; }
double seconds(const struct timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

struct Tool {
    const char *name;
    int (*main)(int, char **);
    std::vector<std::string> args;
    bool ends_itself;  // else Ctrl-C ends it
};

// Runs the tool in a child on the stand-in port; returns cpu/wall, or -1.
double run(const Tool &tool, double length, double *wall_out) {
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        SyscallIo *io = new SyscallIo;
        lptbus::ppdev::Options options;
        options.device = "bench";
        auto *port = new lptbus::ppdev::PpdevPort(*io, *new lptbus::host::RealClock, options);
        std::string error;
        if (!port->start(&error)) _exit(3);
        lptbus::use_port(port);
        std::vector<std::string> args = tool.args;
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        exit(tool.main(int(args.size()), argv.data()));
    }
    if (!tool.ends_itself) {
        struct timespec pause = {time_t(length), long((length - double(time_t(length))) * 1e9)};
        nanosleep(&pause, nullptr);
        kill(pid, SIGINT);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return -1;
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "ppdev_idle: %s ended with status %d\n", tool.name,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        return -1;
    }
    double wall = seconds(end) - seconds(start);
    *wall_out = wall;
    return (seconds(usage.ru_utime) + seconds(usage.ru_stime)) / wall;
}

}  // namespace

int main(int argc, char **argv) {
    double length = argc > 1 ? atof(argv[1]) : 5.0;
    if (length < 0.2) length = 0.2;
    std::string timeout = std::to_string(long(length * 1000));
    // buscmd's listen ends once its quiet time exceeds the time-out: one
    // more wait of 200 ms than the time-out holds.
    double nominal = (double(long(length * 1000) / 200) + 1) * 0.2;
    Tool tools[] = {
        {"buscmd", buscmd_main, {"buscmd", "-t", timeout, "play"}, true},
        {"busmon", busmon_main, {"busmon"}, false},
        {"bustime", bustime_main, {"bustime"}, false},
    };
    printf("the tools on a quiet line through the ppdev back end, stand-in port, real clock, %.1f s each\n", length);
    fflush(stdout);
    for (const Tool &tool : tools) {
        double wall = 0;
        double ratio = run(tool, length, &wall);
        if (ratio < 0) return 1;
        printf("%-8s cpu/wall %.4f  wall %.3f s", tool.name, ratio, wall);
        if (tool.ends_itself) printf(" (wall/nominal %.4f)", wall / nominal);
        printf("%s\n", ratio <= cpu_target ? "" : "  over the target");
        fflush(stdout);
    }
    printf("target: cpu/wall at most %.2f for each\n", cpu_target);
    return 0;
}
