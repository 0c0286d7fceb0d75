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
// - what a quiet line costs: CPU time / wall time of the three tools' main
//   loops listening for 5 s (buscmd's 200 ms waits, busmon's and bustime's
//   passes), handler thread included. Target: at most 0.02.
//
// Usage: gpio_transmit [frames]      (default 150 a condition)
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
#include "platform/gpio/gpio.h"
#include "platform/sim/sim.h"

namespace {

// 24 bits: both pulse lengths, 50 edges.
const char frame_bits[] = "100100010110001110100101";

int64_t now_ns() { return lptbus::host::RealClock().now(); }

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

std::vector<int64_t> nominal_edges_ns(const char *bits) {
    std::vector<int64_t> t = {0, 2400};
    int64_t now = 3000;
    for (const char *c = bits; *c; ++c) {
        t.push_back(now);
        now += *c == '1' ? 1200 : 600;
        t.push_back(now);
        now += 600;
    }
    t.push_back(now);
    for (size_t i = 0; i < t.size(); ++i) t[i] = t[i] * 1000 + int64_t(i) * lptbus::host::port_write_cost;
    return t;
}

std::vector<pid_t> start_load() {
    std::vector<pid_t> pids;
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < std::max(1L, cpus); ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() == 1) _exit(0);
            volatile unsigned long spin = 0;
            for (;;) spin = spin + 1;
        }
        if (pid > 0) pids.push_back(pid);
    }
    return pids;
}

void stop_load(const std::vector<pid_t> &pids) {
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
}

double percentile(std::vector<int64_t> v, double p) {
    if (v.empty()) return 0;
    size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + long(i), v.end());
    return double(v[i]) / 1000.0;
}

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
    std::vector<int64_t> nominal = nominal_edges_ns(frame_bits);
    std::vector<int64_t> errors;
    for (int f = 0; f < frames; ++f) {
        size_t first = p.lines.stamps.size();
        plat_disable_interrupts();
        send_frame(frame_bits);
        plat_enable_interrupts();
        for (size_t i = 1; i < nominal.size(); ++i)
            errors.push_back(p.lines.stamps[first + i] - p.lines.stamps[first] - nominal[i]);
        struct timespec pause = {0, 40000000};
        nanosleep(&pause, nullptr);
    }
    stop_load(pids);
    size_t over50 = 0;
    for (int64_t e : errors) over50 += std::llabs(e) > 50000;
    printf("%-20s %-3s %6zu edges  p50 %7.2f  p90 %7.2f  p99 %7.2f  min %7.2f  max %8.2f us  |e|>50us %4zu  missed slots %ld\n",
           label, realtime ? (p.port.realtime_priority() ? "rt" : "rt?") : "-", errors.size(), percentile(errors, 0.5), percentile(errors, 0.9), percentile(errors, 0.99),
           double(*std::min_element(errors.begin(), errors.end())) / 1000.0,
           double(*std::max_element(errors.begin(), errors.end())) / 1000.0, over50, p.port.missed_slots());
    fflush(stdout);
}

double cpu_seconds() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One tool's main loop for `seconds` of wall time on a quiet line.
void at_rest(const char *tool, double seconds) {
    Port p;
    receiver_setup(strcmp(tool, "busmon") == 0 ? monitor_receiver : command_receiver);
    install_bus_irq();
    port_interrupt_on();
    double cpu = cpu_seconds();
    int64_t start = now_ns(), end = start + int64_t(seconds * 1e9);
    long passes = 0;
    while (now_ns() < end) {
        if (strcmp(tool, "buscmd") == 0) {
            plat_key_waiting();
            (void)receive_buffer_at(0);
            delay_us(200000);
        } else if (strcmp(tool, "busmon") == 0) {
            plat_key_waiting();
            (void)take_monitor_char();
        } else {
            plat_key_waiting();
            (void)plat_read_status();
        }
        ++passes;
    }
    double wall = double(now_ns() - start) / 1e9;
    remove_bus_irq();
    printf("at rest: %-7s %5.2f s  %9ld passes  CPU/wall %.4f %s\n", tool, wall, passes, (cpu_seconds() - cpu) / wall,
           (cpu_seconds() - cpu) / wall <= 0.02 ? "(<= 0.02)" : "(above 0.02)");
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
    for (const char *tool : {"buscmd", "busmon", "bustime"}) at_rest(tool, 5.0);
    return 0;
}
