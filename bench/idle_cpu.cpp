// What an idle listen costs on the real clock: buscmd -t 5000 with no
// changer on the simulated line waits 26 times 200 ms (5.2 s) and ends.
// Prints its CPU time as a fraction of its wall time (target: at most 3% of
// one core; a faithful busy-wait would burn all of it) and its wall time
// as a ratio of the nominal 5.2 s.
//
// Usage: idle_cpu [buscmd] [runs]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace {

const double nominal_seconds = 5.2;
const double cpu_target = 0.03;

double seconds(const struct timespec &t) { return double(t.tv_sec) + double(t.tv_nsec) / 1e9; }
double seconds(const struct timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

struct Run {
    double wall = 0;
    double cpu = 0;
    int status = -1;
};

Run run_once(const char *buscmd) {
    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "LPTBUS_", 7) != 0) environment.push_back(*e);
    environment.push_back("LPTBUS_SIM_CLOCK=real");
    environment.push_back("LPTBUS_SIM_PLAYERS=");
    std::vector<char *> envp;
    for (auto &e : environment) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    const char *argv[] = {buscmd, "-t", "5000", "play", nullptr};

    Run run;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid < 0) return run;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        execve(buscmd, const_cast<char **>(argv), envp.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return run;
    clock_gettime(CLOCK_MONOTONIC, &end);
    run.wall = seconds(end) - seconds(start);
    run.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace

int main(int argc, char **argv) {
    const char *buscmd = argc > 1 ? argv[1] : BUSCMD_PATH;
    int runs = argc > 2 ? atoi(argv[2]) : 3;
    if (runs < 1) runs = 1;
    printf("buscmd -t 5000 play, real clock, no changer on the line: %d runs of %.1f s nominal\n", runs,
           nominal_seconds);
    fflush(stdout);
    double wall = 0, cpu = 0, worst = 0;
    for (int i = 0; i < runs; ++i) {
        Run r = run_once(buscmd);
        if (r.status != 0) {
            fprintf(stderr, "idle_cpu: %s ended with status %d\n", buscmd, r.status);
            return 1;
        }
        printf("run %d: wall %.3f s, cpu %.3f s, cpu/wall %.4f\n", i + 1, r.wall, r.cpu, r.cpu / r.wall);
        fflush(stdout);
        wall += r.wall;
        cpu += r.cpu;
        if (r.cpu / r.wall > worst) worst = r.cpu / r.wall;
    }
    printf("cpu/wall: %.4f (worst run %.4f; target at most %.2f)\n", cpu / wall, worst, cpu_target);
    printf("wall/nominal: %.4f\n", wall / runs / nominal_seconds);
    return 0;
}
