// The three tools' own main functions at rest, as the benchmarks run them:
// each in a child process of its own on a back end the caller sets up,
// listening on a quiet line. buscmd ends by its time-out; busmon and
// bustime are ended by Ctrl-C after the given time.
#ifndef LPTBUS_BENCH_AT_REST_H
#define LPTBUS_BENCH_AT_REST_H

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

struct RestingTool {
    const char *name;
    int (*main)(int, char **);
    std::vector<std::string> args;
    bool ends_itself;  // else Ctrl-C ends it
};

// Runs `tool` in a child whose standard input and output are /dev/null,
// after `start_port` has set up its back end there (it returns false when
// it cannot). Returns the child's CPU time over its wall time, handler
// threads included, and its wall time in *wall; or -1, having said why on
// standard error under the name `bench`.
inline double cost_at_rest(const char *bench, const RestingTool &tool, double length,
                           const std::function<bool()> &start_port, double *wall) {
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid < 0) {
        perror(bench);
        return -1;
    }
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        if (!start_port()) _exit(3);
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
    if (wait4(pid, &status, 0, &usage) != pid) {
        perror(bench);
        return -1;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s: %s ended with status %d\n", bench, tool.name,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        return -1;
    }
    auto seconds = [](time_t s, long fraction, double unit) { return double(s) + double(fraction) * unit; };
    *wall = seconds(end.tv_sec, end.tv_nsec, 1e-9) - seconds(start.tv_sec, start.tv_nsec, 1e-9);
    double cpu = seconds(usage.ru_utime.tv_sec, usage.ru_utime.tv_usec, 1e-6) +
                 seconds(usage.ru_stime.tv_sec, usage.ru_stime.tv_usec, 1e-6);
    return cpu / *wall;
}

#endif
