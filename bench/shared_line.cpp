// Programs on a shared simulated line (LPTBUS_PORT=sim:NAME):
//  1. how much faster than real time a session runs on the virtual clock:
//     buschangers, busmon, and `buscmd -w -t 2000 play_dt 2 3`, against the
//     same command on a line of its own, virtual and real;
//  2. what waiting costs: the CPU time of buschangers and busmon over a few
//     seconds at rest on the real clock, as a fraction of the wall time;
//  3. how soon a program killed with SIGKILL is put off the line by the
//     others that wait for it.
//
// Usage: shared_line [runs]   (the tools are found where they were built)
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/sim/shared_line.h"

extern char **environ;

namespace {

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Starts `argv` with the environment plus `env`, its output to /dev/null.
pid_t start(std::vector<const char *> argv, const std::vector<std::string> &env) {
    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "LPTBUS_", 7) != 0) environment.push_back(*e);
    for (auto &e : env) environment.push_back(e);
    std::vector<char *> envp;
    for (auto &e : environment) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        execve(argv[0], const_cast<char **>(argv.data()), envp.data());
        _exit(127);
    }
    return pid;
}

int finish(pid_t pid, int sig = 0) {
    if (sig) kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Seconds that `argv` takes to run.
double timed(const std::vector<const char *> &argv, const std::vector<std::string> &env) {
    double t0 = now_seconds();
    int status = finish(start(argv, env));
    if (status != 0) {
        fprintf(stderr, "shared_line: %s ended with status %d\n", argv[0], status);
        exit(1);
    }
    return now_seconds() - t0;
}

// Waits until `ready` holds for program `pid` on the line; false after 10 s.
template <class Ready>
bool wait_for(const std::string &line, pid_t pid, Ready ready) {
    for (double t0 = now_seconds(); now_seconds() - t0 < 10;) {
        std::vector<lptbus::sim::LineProgram> list;
        std::string error;
        if (lptbus::sim::inspect_shared_line(line, &list, &error))
            for (auto &p : list)
                if (p.pid == pid && ready(p)) return true;
        usleep(1000);
    }
    return false;
}
bool attached(const std::string &line, pid_t pid) {
    return wait_for(line, pid, [](const lptbus::sim::LineProgram &p) { return p.attached; });
}

// User and system time of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *f = fopen(path, "r");
    if (!f) return 0;
    char text[1024];
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    const char *p = strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    // After the name: state, then 10 fields, then utime and stime.
    if (p) sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 3;
    if (runs < 1) runs = 1;
    char dir[] = "/tmp/lptbus-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("XDG_RUNTIME_DIR", dir, 1);
    const std::vector<const char *> command = {BUSCMD_PATH, "-w", "-t", "2000", "play_dt", "2", "3"};

    // 1. Speed.
    double nominal = timed(command, {"LPTBUS_SIM_CLOCK=real"});
    double alone = 0;
    for (int i = 0; i < runs; ++i) alone += timed(command, {"LPTBUS_SIM_CLOCK=virtual"}) / runs;
    std::vector<std::string> line = {"LPTBUS_PORT=sim:speed", "LPTBUS_SIM_CLOCK=virtual"};
    pid_t changers = start({BUSCHANGERS_PATH}, line);
    pid_t mon = start({BUSMON_PATH}, line);
    if (!attached("speed", changers) || !attached("speed", mon)) return 1;
    double shared = 0;
    for (int i = 0; i < runs; ++i) shared += timed(command, line) / runs;
    finish(mon, SIGTERM);
    finish(changers, SIGTERM);
    printf("buscmd -w -t 2000 play_dt 2 3: %.2f s on the real clock\n", nominal);
    printf("virtual clock, a line of its own: %.3f s a run, %.0fx faster than real time\n", alone, nominal / alone);
    printf("virtual clock, shared with buschangers and busmon: %.3f s a run, %.0fx faster than real time\n", shared,
           nominal / shared);

    // 2. Waiting at rest, on the real clock.
    line = {"LPTBUS_PORT=sim:rest", "LPTBUS_SIM_CLOCK=real"};
    changers = start({BUSCHANGERS_PATH}, line);
    mon = start({BUSMON_PATH}, line);
    if (!attached("rest", changers) || !attached("rest", mon)) return 1;
    double c0 = cpu_seconds(changers), m0 = cpu_seconds(mon), t0 = now_seconds();
    sleep(3);
    double wall = now_seconds() - t0;
    printf("at rest on the real clock: buschangers cpu/wall %.4f, busmon cpu/wall %.4f\n",
           (cpu_seconds(changers) - c0) / wall, (cpu_seconds(mon) - m0) / wall);

    // 3. A killed program, on the virtual clock, while the others wait for
    // it.
    line = {"LPTBUS_PORT=sim:kill", "LPTBUS_SIM_CLOCK=virtual"};
    pid_t c2 = start({BUSCHANGERS_PATH}, line);
    pid_t m2 = start({BUSMON_PATH}, line);
    pid_t victim = start({BUSCMD_PATH, "-w", "-t", "0", "play"}, line);
    if (!attached("kill", c2) || !attached("kill", m2) || !attached("kill", victim)) return 1;
    usleep(200000);
    kill(victim, SIGKILL);
    double k0 = now_seconds();
    finish(victim);
    bool off = wait_for("kill", victim, [](const lptbus::sim::LineProgram &p) { return !p.attached; });
    printf("a program killed with SIGKILL: put off the line after %.3f s%s\n", now_seconds() - k0,
           off ? "" : " (not within 10 s)");
    finish(m2, SIGTERM);
    finish(c2, SIGTERM);
    finish(mon, SIGTERM);
    finish(changers, SIGTERM);
    system((std::string("rm -rf ") + dir).c_str());
    return 0;
}
