// The scan of a magazine's inventory on the bus: lptbusd on the simulated
// changers on the real clock, with a magazine file (the 200 discs of
// contrib/magazine by default), asking nothing of its own (--no-probe),
// scans it when asked, while a watcher takes every frame.
//
//   - the scan's use of the bus: the time its frames and the changers'
//     fixed delays take (each exchange's command, the changer's think
//     time, its answer, the 10 ms of quiet line before the next command)
//     over the time the scan takes, for its discs phase alone (goal: at
//     least 0.9), then for the stretch of its tracks phase during which a
//     client sends commands, whose exchanges count as used;
//   - a client's command started during the scan: the time from its
//     request to its frame's first edge, p50, p99 and the largest (goal
//     p99: at most one exchange, 250 ms), and how many frames of the scan
//     went first;
//   - with `whole`, the scan to its end: its time and use of the bus.
//
// Prints figures only: ratios, times and counts. Every wait has its limit:
// a scan from which nothing comes for 30 s, or one that outlasts an hour,
// ends the run with status 1, as does an lptbusd that ends or does not
// start; lptbusd is ended and reaped and the run's folder (in $TMPDIR, else
// /tmp) removed on every way out.
//
// Usage: inventory_scan [MAGAZINE [COMMANDS [whole]]]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "tools/socket_client.h"

extern char **environ;
using nlohmann::json;

namespace {

constexpr double unit_s = 600e-6;    // the bit unit of every frame
constexpr double think_s = 0.020;    // a simulated changer's think time
constexpr double quiet_s = 0.010;    // the quiet line before any frame

std::string socket_path;

double wall_s() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// How long a frame holds the line: its sync of 4 units, a gap and a pulse
// (2 units for '1', 1 for '0') per bit, and the closing gap.
double frame_s(const std::string &bits) {
    double units = 4 + 1;
    for (char c : bits) units += c == '1' ? 3 : 2;
    return units * unit_s;
}

// One frame heard: when it started, and how long it held the line.
struct Heard {
    double start, length;
    bool own;
};

struct Watch {
    SocketClient client{socket_path};
    std::vector<Heard> frames;
    json last_progress = json::object();
    json ended;  // null until the scan ends

    Watch() {
        client.line(5);
        client.send_line("{\"cmd\":\"watch\",\"frames\":true,\"changes\":false,\"scans\":true}");
        client.next("watch", 5);
    }
    // Takes what has come, waiting up to `seconds` for the first object;
    // false when nothing came.
    bool take(double seconds) {
        bool came = false;
        for (json o = client.object(seconds); !o.is_null(); o = client.object(0)) {
            came = true;
            std::string kind = o.value("class", "");
            if (kind == "frame") {
                std::string bits = o.value("bits", "");
                bool own = o.value("source", "") == "lptbusd";
                double length = frame_s(bits), at = o.value("time", 0.0);
                // Own frames carry their first edge, the others their end.
                frames.push_back({own ? at : at - length, length, own});
            } else if (kind == "scan_progress") {
                last_progress = o;
            } else if (kind == "scan_end") {
                ended = o;
            }
        }
        return came;
    }
};

// lptbusd and the run's folder, ended and removed on every way out.
pid_t daemon_pid = -1;
std::string run_dir;

int finish(int status) {
    if (daemon_pid > 0) {
        kill(daemon_pid, SIGTERM);
        waitpid(daemon_pid, nullptr, 0);
        daemon_pid = -1;
    }
    if (!run_dir.empty()) {
        std::string rm = "rm -rf '" + run_dir + "'";
        if (system(rm.c_str()) != 0) fprintf(stderr, "inventory_scan: cannot remove %s\n", run_dir.c_str());
    }
    return status;
}

int give_up(const char *why) {
    fprintf(stderr, "inventory_scan: %s\n", why);
    return finish(1);
}

// Whether lptbusd is still running (a child that ended is reaped).
bool daemon_running() {
    if (daemon_pid <= 0) return false;
    if (waitpid(daemon_pid, nullptr, WNOHANG) == 0) return true;
    daemon_pid = -1;
    return false;
}

// Of the frames from `from` to `to`: the line time of each exchange (a
// command of lptbusd's and the answer after it) with the think time and
// the quiet before the next command, over the time between.
double bus_use(const std::vector<Heard> &frames, double from, double to, int *exchanges) {
    double used = 0;
    *exchanges = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Heard &f = frames[i];
        if (f.start < from || f.start >= to) continue;
        used += f.length;
        if (f.own) {
            ++*exchanges;
            used += think_s + quiet_s;
        }
    }
    return to > from ? used / (to - from) : 0;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

constexpr double scan_limit_s = 3600;  // the longest scan waited for
constexpr double quiet_limit_s = 30;   // a scan silent this long has stalled

// Takes what comes until `done`; false, with the reason in `why`, when
// lptbusd ends first, or the scan stalls or outlasts its limit.
template <typename Done>
bool watch_until(Watch &watch, Done done, const char **why) {
    double until = wall_s() + scan_limit_s, heard = wall_s();
    while (!done()) {
        double now = wall_s();
        if (watch.client.at_end()) *why = "lptbusd ended before the scan did";
        else if (now >= until) *why = "the scan outlasted its limit (an hour)";
        else if (now - heard >= quiet_limit_s) *why = "nothing came from lptbusd for 30 s";
        else {
            if (watch.take(std::min(1.0, until - now))) heard = wall_s();
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string magazine = argc > 1 ? argv[1] : LPTBUS_SOURCE_DIR "/contrib/magazine/200-discs.magazine";
    int commands = argc > 2 ? atoi(argv[2]) : 200;
    bool whole = argc > 3 && strcmp(argv[3], "whole") == 0;
    const char *tmp = getenv("TMPDIR");
    std::string dir_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/inventory-scan-XXXXXX";
    if (!mkdtemp(&dir_template[0])) return give_up("cannot make a folder for the run");
    run_dir = dir_template;
    std::string state = run_dir + "/state";
    mkdir(state.c_str(), 0700);
    socket_path = run_dir + "/lptbusd.sock";

    std::vector<std::string> keep;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "LPTBUS_", 7) != 0) keep.push_back(*e);
    for (const std::string &e : std::vector<std::string>{"LPTBUS_SIM_CLOCK=real", "LPTBUS_MPD=off",
                                                         "LPTBUS_SOCKET=" + socket_path, "LPTBUS_STATE_DIR=" + state,
                                                         "LPTBUS_SIM_MAGAZINE=" + magazine})
        keep.push_back(e);
    std::vector<char *> envp;
    for (auto &e : keep) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    daemon_pid = fork();
    if (daemon_pid < 0) return give_up("cannot start lptbusd");
    if (daemon_pid == 0) {
        const char *args[] = {LPTBUSD_PATH, "--no-probe", nullptr};
        execve(args[0], const_cast<char **>(args), envp.data());
        _exit(127);
    }
    bool serving = false;
    for (int i = 0; i < 500 && !serving && daemon_running(); ++i)
        if (!(serving = SocketClient(socket_path).connected())) usleep(20000);
    if (!serving) return give_up(daemon_running() ? "lptbusd did not serve its socket in 10 s" : "lptbusd ended at start");

    Watch watch;
    SocketClient asker(socket_path);
    asker.line(5);
    asker.send_line("{\"cmd\":\"scan\"}");
    if (asker.next("scan", 5).is_null()) return give_up("lptbusd did not start the scan");
    const char *why = "";
    // The discs phase, alone on the line.
    double started = 0, phase_end = 0;
    auto discs_asked = [&] {
        if (!started && !watch.frames.empty()) started = watch.frames.front().start;
        return !watch.ended.is_null() || watch.last_progress.value("phase", "") == "tracks";
    };
    if (!watch_until(watch, discs_asked, &why)) return give_up(why);
    phase_end = watch.frames.empty() ? 0 : watch.frames.back().start + watch.frames.back().length;
    int exchanges = 0;
    double discs_use = bus_use(watch.frames, started, phase_end, &exchanges);
    printf("discs phase: %d exchanges in %.1f s (%.1f ms each), bus use %.3f (goal >= 0.9)\n", exchanges,
           phase_end - started, exchanges ? 1000 * (phase_end - started) / exchanges : 0.0, discs_use);

    // A client's commands during the tracks phase, at random moments.
    std::mt19937 random(1);
    std::vector<double> waits;
    int overtaken = 0, failed = 0;
    double clients_from = wall_s();
    for (int n = 0; n < commands && watch.ended.is_null(); ++n) {
        usleep(useconds_t(std::uniform_int_distribution<int>(0, 400000)(random)));
        watch.take(0);
        size_t seen = watch.frames.size();
        double asked = wall_s();
        asker.send_line("{\"cmd\":\"send\",\"command\":\"mode\"}");
        json result = asker.next("send", 10);
        if (asker.at_end() || watch.client.at_end()) return give_up("lptbusd ended before the scan did");
        double sent = result.value("sent", 0.0);
        if (!result.value("ok", false)) {
            ++failed;
            continue;
        }
        waits.push_back(1000 * (sent - asked));
        watch.take(0.3);
        for (size_t i = seen; i < watch.frames.size(); ++i)
            overtaken += watch.frames[i].own && watch.frames[i].start > asked && watch.frames[i].start < sent - 1e-4;
    }
    double clients_to = wall_s();
    asker.close();  // the scan's events are the watcher's to read
    watch.take(0.3);
    int mixed = 0;
    double mixed_use = bus_use(watch.frames, clients_from, clients_to - 0.3, &mixed);
    printf("a client's command during the scan, request to first edge: p50 %.1f ms, p99 %.1f ms, max %.1f ms "
           "(%zu commands, %d failed; goal p99 <= 250 ms); scan frames sent first: %d\n",
           percentile(waits, 0.5), percentile(waits, 0.99), percentile(waits, 1.0), waits.size(), failed, overtaken);
    printf("tracks phase with the client's commands: %d exchanges in %.1f s, bus use %.3f\n", mixed,
           clients_to - 0.3 - clients_from, mixed_use);

    if (whole) {
        auto ended = [&] { return !watch.ended.is_null(); };
        if (!watch_until(watch, ended, &why)) return give_up(why);
        double end = watch.frames.empty() ? started : watch.frames.back().start + watch.frames.back().length;
        int all = 0;
        double use = bus_use(watch.frames, started, end, &all);
        printf("whole scan: %d exchanges in %.1f s, bus use %.3f; %d discs, %d tracks, %d lengths not known\n", all,
               end - started, use, watch.ended.value("present", 0), watch.ended.value("tracks", 0),
               watch.ended.value("lengths_unknown", 0));
    } else {
        json p = watch.last_progress;
        printf("left when stopped: %d of %d discs' lengths asked, %d questions, %.0f s by lptbusd's estimate\n",
               p.value("discs_done", 0), p.value("discs", 0), p.value("questions_left", 0), p.value("left", 0.0));
    }
    return finish(0);
}
