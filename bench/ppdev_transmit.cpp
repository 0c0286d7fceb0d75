// How true to the frame's schedule the transmitter's edges are on this
// machine with the ppdev back end's pacing: send_frame drives a port that
// makes one real system call per operation (in place of the ioctl) and
// timestamps every data write on CLOCK_MONOTONIC. Each edge's error is its
// time from the frame's first edge less its time on the schedule (the
// nominal levels, each begun by a write of 1 us). Prints the distribution of
// the errors and the back end's count of missed slots, with and without a
// competing CPU load (one spinning process per CPU), with real-time
// priority (when this user may have it) and without.
//
// Usage: ppdev_transmit [frames]      (default 150 a condition)
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bus/delay.h"
#include "bus/transmit.h"
#include "platform/ppdev/io.h"
#include "platform/ppdev/ppdev.h"
#include "platform/sim/sim.h"
#include "syscall_io.h"

namespace {

// A frame of 24 bits: both pulse lengths, 70 edges, 24 + 4 + 24 + 12 + 1
// units (38.4 ms).
const char frame_bits[] = "100100010110001110100101";

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Where each edge of send_frame(bits) is due from the first, in ns: its
// levels, each begun by a write of nominal cost.
std::vector<int64_t> scheduled_edges_ns(const char *bits) {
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
            // Never outlives the benchmark, however that ends.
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

double percentile(std::vector<int64_t> &v, double p) {
    if (v.empty()) return 0;
    size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + long(i), v.end());
    return double(v[i]) / 1000.0;
}

void run(const char *label, bool realtime, bool load, int frames) {
    SyscallIo io;
    io.stamps.reserve(size_t(frames) * 80 + 16);
    lptbus::host::RealClock clock;
    lptbus::ppdev::Options options;
    options.device = "bench";
    options.realtime = realtime;
    lptbus::ppdev::PpdevPort port(io, clock, options);
    std::string error;
    if (!port.start(&error)) {
        fprintf(stderr, "ppdev_transmit: %s\n", error.c_str());
        exit(1);
    }
    lptbus::use_port(&port);
    delay_reset();

    std::vector<pid_t> pids;
    if (load) pids = start_load();
    std::vector<int64_t> nominal = scheduled_edges_ns(frame_bits);
    std::vector<int64_t> errors;          // every edge but each frame's first, ns
    std::vector<int64_t> pulse_errors;    // every pulse and gap length, ns
    errors.reserve(size_t(frames) * nominal.size());
    pulse_errors.reserve(size_t(frames) * nominal.size());
    for (int f = 0; f < frames; ++f) {
        size_t first = io.stamps.size();
        plat_disable_interrupts();
        send_frame(frame_bits);
        plat_enable_interrupts();
        if (io.stamps.size() - first != nominal.size()) {
            fprintf(stderr, "ppdev_transmit: %zu writes, expected %zu\n", io.stamps.size() - first, nominal.size());
            exit(1);
        }
        for (size_t i = 1; i < nominal.size(); ++i) {
            errors.push_back(io.stamps[first + i] - io.stamps[first] - nominal[i]);
            pulse_errors.push_back(io.stamps[first + i] - io.stamps[first + i - 1] - (nominal[i] - nominal[i - 1]));
        }
        // A pause between frames, as between two runs of buscmd; it also
        // keeps real-time spinning well below the kernel's throttle (95%).
        struct timespec pause = {0, 40000000};
        nanosleep(&pause, nullptr);
    }
    stop_load(pids);
    bool got_rt = port.realtime_priority();
    long missed = port.missed_slots();
    port.shutdown();
    lptbus::sim::reset();

    size_t over50 = 0, over150 = 0;
    for (int64_t e : errors) {
        over50 += std::llabs(e) > 50000;
        over150 += std::llabs(e) > 150000;
    }
    std::vector<int64_t> abs_pulse;
    for (int64_t e : pulse_errors) abs_pulse.push_back(std::llabs(e));
    std::vector<int64_t> e = errors;
    printf("%-28s %-3s %6zu edges  p50 %7.2f  p90 %7.2f  p99 %7.2f  p99.9 %8.2f  min %8.2f  max %8.2f us"
           "  |e|>50us %4zu  |e|>150us %4zu  pulse |e| p99 %7.2f max %8.2f us  missed slots %ld\n",
           label, realtime ? (got_rt ? "rt" : "rt?") : "-", e.size(), percentile(e, 0.5), percentile(e, 0.9),
           percentile(e, 0.99), percentile(e, 0.999), double(*std::min_element(errors.begin(), errors.end())) / 1000.0,
           double(*std::max_element(errors.begin(), errors.end())) / 1000.0, over50, over150, percentile(abs_pulse, 0.99),
           double(*std::max_element(abs_pulse.begin(), abs_pulse.end())) / 1000.0, missed);
    fflush(stdout);
}

// The delay loop as buscmd -c times it: a million iterations at the factor
// 1000 between two readings of the time of day (which let the clock catch
// up with the schedule), in whole milliseconds; the factor it would print.
void calibration() {
    SyscallIo io;
    lptbus::host::RealClock clock;
    lptbus::ppdev::Options options;
    options.realtime = false;
    lptbus::ppdev::PpdevPort port(io, clock, options);
    std::string error;
    if (!port.start(&error)) exit(1);
    lptbus::use_port(&port);
    delay_factor = 1000;
    struct time_of_day day;
    plat_time_of_day(&day);
    int64_t start = now_ns();
    delay_us(1000000);
    plat_time_of_day(&day);
    long elapsed_ms = long((now_ns() - start) / 1000000);
    delay_reset();
    port.shutdown();
    lptbus::sim::reset();
    printf("delay loop: 1000000 iterations took %ld ms, so buscmd -c would print the factor %ld (built in: 1600)\n",
           elapsed_ms, elapsed_ms);
}

}  // namespace

int main(int argc, char **argv) {
    int frames = argc > 1 ? atoi(argv[1]) : 150;
    if (frames < 1) frames = 1;
    printf("ppdev transmitter: edge time errors against the frame's schedule, %d frames of %zu bits a condition\n",
           frames, sizeof frame_bits - 1);
    printf("(rt: ran with real-time priority; rt?: asked for it, not permitted; -: normal priority)\n");
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        printf("load average at the start: %.2f on %ld CPUs\n", load[0], sysconf(_SC_NPROCESSORS_ONLN));
    calibration();
    run("no added load", true, false, frames);
    run("competing CPU load", true, true, frames);
    run("no added load", false, false, frames);
    run("competing CPU load", false, true, frames);
    return 0;
}
