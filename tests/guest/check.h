// What the check programs of the QEMU guest tests share (tests/ppdev and
// tests/gpio guest_check.cpp): the CHECK lines that tests/guest/lib.sh
// judges, a death by a signal with the line driven, and the cost at rest.
//
// Each check prints "CHECK <name>: ok" or "CHECK <name>: FAILED (<why>)";
// any FAILED line fails the guest test, and a program exits non-zero once
// one of its checks failed.
//
// The cost at rest: a program that waits must sleep, never spin. Under
// QEMU's software emulation a wake-up costs far more than on hardware, so
// the yardstick is measured in the same guest run: a bare loop that sleeps
// 5 ms at a time (rest_baseline). A program listening on a quiet line may
// cost at most 3 times that loop, or 15% of a core when the loop costs
// less; a program that spins costs nearly all of one. (The tools at rest
// look for a key every 5 ms and at the clock every millisecond of their
// schedule, and each wake-up does more than the loop's: under software
// emulation they measured 0.03 to 0.08 of a core, 2 to 4 times the loop,
// the more the busier the host; a spinning one measured 0.98.)
#ifndef LPTBUS_TESTS_GUEST_CHECK_H
#define LPTBUS_TESTS_GUEST_CHECK_H

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "bus/platform.h"

namespace guest {

inline int failures = 0;

inline void check(const std::string &name, bool ok, const std::string &detail = "") {
    if (ok) {
        printf("CHECK %s: ok\n", name.c_str());
    } else {
        printf("CHECK %s: FAILED (%s)\n", name.c_str(), detail.c_str());
        ++failures;
    }
    fflush(stdout);
}

inline int status() { return failures ? 1 : 0; }

inline int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Through the back end chosen by LPTBUS_PORT: drives the line active, then
// takes the signal (TERM, INT or HUP). The back end must leave it idle.
inline int die(const char *signal_name) {
    int sig = strcmp(signal_name, "INT") == 0 ? SIGINT : strcmp(signal_name, "HUP") == 0 ? SIGHUP : SIGTERM;
    plat_write_data(0x80);
    raise(sig);
    for (int i = 0; i < 1000000; ++i) plat_read_data();
    check("died by the signal", false, "still running");
    return 1;
}

// The cost of a child process over its life: CPU time over wall time.
struct Cost {
    double cpu = 0, wall = 0;
    int status = -1;  // the exit status, or 128 + the signal
    double ratio() const { return wall > 0 ? cpu / wall : 0; }
};

inline double seconds(const struct timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// Runs `child` in a new process with standard input and output on
// /dev/null; after `length` seconds, if it has not ended, sends it SIGINT
// (Ctrl-C) and waits for it.
template <class F>
Cost cost_of(double length, F child) {
    Cost cost;
    int64_t start = now_ns();
    pid_t pid = fork();
    if (pid == 0) {
        // The platform library of this program catches Ctrl-C and the
        // termination signals; the child takes them as any program does.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        child();
        _exit(127);
    }
    int64_t deadline = start + int64_t(length * 1e9);
    int status = 0;
    struct rusage usage = {};
    pid_t done = 0;
    while ((done = wait4(pid, &status, WNOHANG, &usage)) == 0 && now_ns() < deadline) {
        struct timespec pause = {0, 20000000};
        nanosleep(&pause, nullptr);
    }
    if (done == 0) {
        // Ctrl-C, and SIGKILL if that has not ended it 10 s later.
        kill(pid, SIGINT);
        int64_t give_up = now_ns() + int64_t(10e9);
        while ((done = wait4(pid, &status, WNOHANG, &usage)) == 0 && now_ns() < give_up) {
            struct timespec pause = {0, 20000000};
            nanosleep(&pause, nullptr);
        }
        if (done == 0) {
            kill(pid, SIGKILL);
            done = wait4(pid, &status, 0, &usage);
        }
    }
    cost.wall = double(now_ns() - start) / 1e9;
    cost.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    if (done == pid) cost.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return cost;
}

// Where rest_baseline leaves its figure for the rest checks after it.
constexpr const char *baseline_file = "/rest.baseline";
constexpr double baseline_factor = 3;
constexpr double rest_floor = 0.15;

// guest_check rest-baseline <seconds>: the cost of a bare loop of 5 ms sleeps.
inline int rest_baseline(const char *length) {
    Cost cost = cost_of(atof(length), [] {
        for (;;) {
            struct timespec pause = {0, 5000000};
            nanosleep(&pause, nullptr);
        }
    });
    printf("GUEST at rest: a 5 ms wake-up loop: cpu %.3f s, wall %.3f s, cpu/wall %.4f\n", cost.cpu, cost.wall,
           cost.ratio());
    FILE *f = fopen(baseline_file, "w");
    bool saved = f != nullptr && fprintf(f, "%.6f\n", cost.ratio()) > 0;
    if (f != nullptr) saved = fclose(f) == 0 && saved;
    check("at rest: the 5 ms wake-up loop measured", saved && cost.wall > 0, strerror(errno));
    return status();
}

// guest_check rest <device> <seconds> <program> [args...]: runs the program
// with LPTBUS_PORT=<device>, Ctrl-C after <seconds> if it has not ended;
// it must end normally and cost no more at rest than rest_baseline allows.
inline int rest(const char *device, const char *length, char **command) {
    const char *name = strrchr(command[0], '/') ? strrchr(command[0], '/') + 1 : command[0];
    Cost cost = cost_of(atof(length), [&] {
        setenv("LPTBUS_PORT", device, 1);
        execv(command[0], command);
    });
    printf("GUEST idle %s: cpu %.3f s, wall %.3f s, cpu/wall %.4f\n", name, cost.cpu, cost.wall, cost.ratio());
    check(std::string("idle ") + name + " ended normally", cost.status == 0, "status " + std::to_string(cost.status));

    double baseline = -1;
    FILE *f = fopen(baseline_file, "r");
    if (f == nullptr || fscanf(f, "%lf", &baseline) != 1) baseline = -1;
    if (f != nullptr) fclose(f);
    double limit = std::max(baseline_factor * baseline, rest_floor);
    char detail[160];
    if (baseline < 0) snprintf(detail, sizeof detail, "no figure of the 5 ms wake-up loop in %s", baseline_file);
    else snprintf(detail, sizeof detail, "cpu/wall %.4f, over %.4f; the 5 ms wake-up loop %.4f", cost.ratio(), limit,
                  baseline);
    check(std::string("at rest: ") + name + " sleeps",
          baseline >= 0 && cost.ratio() <= limit, detail);
    return status();
}

}  // namespace guest

#endif
