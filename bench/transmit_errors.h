// What the transmitter benchmarks of the back ends share: the frame's
// schedule, a competing CPU load, and the edge-time errors of frames sent.
#ifndef LPTBUS_BENCH_TRANSMIT_ERRORS_H
#define LPTBUS_BENCH_TRANSMIT_ERRORS_H

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "bus/platform.h"
#include "bus/transmit.h"
#include "platform/host/pacer.h"

namespace bench {

// A frame of 24 bits: both pulse lengths, 51 writes.
constexpr char frame_bits[] = "100100010110001110100101";

inline int64_t now_ns() { return lptbus::host::RealClock().now(); }

// Where each edge of send_frame(bits) is due from the first, in ns: its
// levels, each begun by a write of nominal cost.
inline std::vector<int64_t> scheduled_edges_ns(const char *bits) {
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

// One spinning process per CPU.
inline std::vector<pid_t> start_load() {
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

inline void stop_load(const std::vector<pid_t> &pids) {
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
}

// The `p` percentile of `v` (ns), in us.
inline double percentile(std::vector<int64_t> v, double p) {
    if (v.empty()) return 0;
    size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + long(i), v.end());
    return double(v[i]) / 1000.0;
}

// Sends `frames` frames of frame_bits as buscmd does (interrupts disabled)
// on the port in use, whose line writes are timestamped in `stamps`.
// Returns each edge's time from its frame's first less its time on the
// schedule, in ns, and each pulse's and gap's length error in
// `pulse_errors` when given. Exits naming `program` when a frame's writes are not
// its edges.
inline std::vector<int64_t> send_frames(const char *program, const std::vector<int64_t> &stamps, int frames,
                                        std::vector<int64_t> *pulse_errors) {
    std::vector<int64_t> nominal = scheduled_edges_ns(frame_bits);
    std::vector<int64_t> errors;  // every edge but each frame's first, ns
    errors.reserve(size_t(frames) * nominal.size());
    if (pulse_errors) pulse_errors->reserve(size_t(frames) * nominal.size());
    for (int f = 0; f < frames; ++f) {
        size_t first = stamps.size();
        plat_disable_interrupts();
        send_frame(frame_bits);
        plat_enable_interrupts();
        if (stamps.size() - first != nominal.size()) {
            fprintf(stderr, "%s: %zu writes, expected %zu\n", program, stamps.size() - first, nominal.size());
            exit(1);
        }
        for (size_t i = 1; i < nominal.size(); ++i) {
            errors.push_back(stamps[first + i] - stamps[first] - nominal[i]);
            if (pulse_errors)
                pulse_errors->push_back(stamps[first + i] - stamps[first + i - 1] - (nominal[i] - nominal[i - 1]));
        }
        // A pause between frames, as between two runs of buscmd; it also
        // keeps real-time spinning well below the kernel's throttle (95%).
        struct timespec pause = {0, 40000000};
        nanosleep(&pause, nullptr);
    }
    return errors;
}

}  // namespace bench

#endif
