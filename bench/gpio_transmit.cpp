// The GPIO back end on this machine's real clock, against lines that make
// one system call per setting (in place of the ioctl) and report no edges:
//
// - the transmitter's edge-time errors: each OUT setting's time from the
//   frame's first, less its nominal time (the frame's units plus 1 us per
//   setting, as on the simulated port), with and without a competing CPU
//   load (one spinning process per CPU), at real-time priority while
//   sending (when permitted) and without. Negative errors are the first
//   setting's own lateness: no setting comes before its time on the
//   schedule (tests/gpio checks that on a fake clock);
// - what a quiet line costs: CPU time / wall time of the three tools
//   themselves (their *_main, each in a process of its own, as
//   bench/ppdev_idle runs them) listening for 5 s: buscmd -t 5000 play,
//   and busmon and bustime ended by Ctrl-C; handler thread included.
//   Target: at most 0.02.
//
// Usage: gpio_transmit [frames]      (default 150 a condition)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bus/adapter.h"
#include "bus/delay.h"
#include "bus/receive.h"
#include "bus/transmit.h"
#include "buscmd/buscmd.h"
#include "busmon/busmon.h"
#include "bustime/bustime.h"
#include "platform/gpio/gpio.h"
#include "platform/sim/sim.h"
#include "transmit_errors.h"

namespace {

using namespace bench;

class QuietLines : public lptbus::gpio::Io {
public:
    std::vector<int64_t> stamps;

    QuietLines() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~QuietLines() override { close(wake_fd_); }

    void set_output(bool) override {
        syscall(SYS_getppid);
        stamps.push_back(now_ns());
    }
    bool input_active() override { return false; }
    int take_events(lptbus::gpio::Event *, int) override { return 0; }
    void wait(int64_t deadline) override {
        struct pollfd p = {wake_fd_, POLLIN, 0};
        int timeout = -1;
        if (deadline >= 0) timeout = int(std::max<int64_t>(0, (deadline - now_ns() + 999999) / 1000000));
        if (poll(&p, 1, timeout) > 0) {
            uint64_t n;
            if (read(wake_fd_, &n, sizeof n) < 0) {
            }
        }
    }
    void wake() override {
        uint64_t one = 1;
        if (write(wake_fd_, &one, sizeof one) < 0) {
        }
    }
    void release() override {}

private:
    int wake_fd_;
};

struct Port {
    QuietLines lines;
    lptbus::host::RealClock clock;
    lptbus::gpio::GpioPort port;
    explicit Port(bool realtime = true) : port(lines, clock, lptbus::gpio::Options{"bench", realtime}) {
        std::string error;
        if (!port.start(&error)) {
            fprintf(stderr, "gpio_transmit: %s\n", error.c_str());
            exit(1);
        }
        lptbus::use_port(&port);
        delay_reset();
    }
    ~Port() {
        port.shutdown();
        lptbus::sim::reset();
    }
};

void transmit(const char *label, bool realtime, bool load, int frames) {
    Port p(realtime);
    std::vector<pid_t> pids;
    if (load) pids = start_load();
    std::vector<int64_t> errors = send_frames("gpio_transmit", p.lines.stamps, frames, nullptr);
    stop_load(pids);
    size_t over50 = 0;
    for (int64_t e : errors) over50 += std::llabs(e) > 50000;
    printf("%-20s %-3s %6zu edges  p50 %7.2f  p90 %7.2f  p99 %7.2f  min %7.2f  max %8.2f us  |e|>50us %4zu  missed slots %ld\n",
           label, realtime ? (p.port.realtime_priority() ? "rt" : "rt?") : "-", errors.size(), percentile(errors, 0.5), percentile(errors, 0.9), percentile(errors, 0.99),
           double(*std::min_element(errors.begin(), errors.end())) / 1000.0,
           double(*std::max_element(errors.begin(), errors.end())) / 1000.0, over50, p.port.missed_slots());
    fflush(stdout);
}

struct Tool {
    const char *name;
    int (*main)(int, char **);
    std::vector<std::string> args;
    bool ends_itself;  // else Ctrl-C ends it after `seconds`
};

// The tool's own main, in a child process of its own on quiet lines, for
// `seconds` of wall time (buscmd: its time-out of as long): its CPU time
// over its wall time, handler thread included.
void at_rest(const Tool &tool, double seconds) {
    int64_t start = now_ns();
    pid_t pid = fork();
    if (pid < 0) {
        perror("gpio_transmit: fork");
        exit(1);
    }
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        Port *p = new Port;
        (void)p;
        std::vector<std::string> args = tool.args;
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        exit(tool.main(int(args.size()), argv.data()));
    }
    if (!tool.ends_itself) {
        struct timespec pause = {time_t(seconds), long((seconds - double(time_t(seconds))) * 1e9)};
        nanosleep(&pause, nullptr);
        kill(pid, SIGINT);
    }
    int status = 0;
    struct rusage u;
    if (wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "gpio_transmit: %s did not end normally (status %d)\n", tool.name,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        exit(1);
    }
    double wall = double(now_ns() - start) / 1e9;
    double cpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    printf("at rest: %-7s %5.2f s  CPU/wall %.4f %s\n", tool.name, wall, cpu / wall,
           cpu / wall <= 0.02 ? "(<= 0.02)" : "(above 0.02)");
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    int frames = argc > 1 ? atoi(argv[1]) : 150;
    if (frames < 1) frames = 1;
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        printf("load average at the start: %.2f on %ld CPUs\n", load[0], sysconf(_SC_NPROCESSORS_ONLN));
    printf("GPIO transmitter: edge time errors against the nominal frame, %d frames of %zu bits a condition\n", frames,
           sizeof frame_bits - 1);
    printf("(rt: sent at real-time priority; rt?: asked for it, not permitted; -: normal priority)\n");
    transmit("no added load", true, false, frames);
    transmit("competing CPU load", true, true, frames);
    transmit("no added load", false, false, frames);
    transmit("competing CPU load", false, true, frames);
    Tool tools[] = {
        {"buscmd", buscmd_main, {"buscmd", "-t", "5000", "play"}, true},
        {"busmon", busmon_main, {"busmon"}, false},
        {"bustime", bustime_main, {"bustime"}, false},
    };
    for (const Tool &tool : tools) at_rest(tool, 5.0);
    return 0;
}
