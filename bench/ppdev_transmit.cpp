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
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bus/delay.h"
#include "platform/ppdev/io.h"
#include "platform/ppdev/ppdev.h"
#include "platform/sim/sim.h"
#include "syscall_io.h"
#include "transmit_errors.h"

namespace {

using namespace bench;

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
    std::vector<int64_t> pulse_errors;  // every pulse and gap length, ns
    std::vector<int64_t> errors = send_frames("ppdev_transmit", io.stamps, frames, &pulse_errors);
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

// buscmd -c itself (calibrate_delay) on the back end's pacing, in a child
// process: a million iterations of the delay loop timed by the time of day
// (10 ms steps), the factor computed and truncated as buscmd computes it.
// Prints the line buscmd -c prints.
void calibration() {
    int out[2];
    if (pipe(out) != 0) {
        perror("ppdev_transmit: pipe");
        exit(1);
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], 1);
        SyscallIo *io = new SyscallIo;
        lptbus::ppdev::Options options;
        options.device = "bench";
        options.realtime = false;
        auto *port = new lptbus::ppdev::PpdevPort(*io, *new lptbus::host::RealClock, options);
        std::string error;
        if (!port->start(&error)) _exit(3);
        lptbus::use_port(port);
        calibrate_delay();
    }
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    size_t at = text.find("factor = ");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) {
        fprintf(stderr, "ppdev_transmit: buscmd -c's calibration failed: %s\n", text.c_str());
        exit(1);
    }
    std::string line = text.substr(at, text.find('\n', at) - at);
    printf("buscmd -c on this machine's pacing prints: %s (built in: %d)\n", line.c_str(), int(built_in_delay_factor));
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
