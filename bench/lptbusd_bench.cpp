// lptbusd's figures, on the simulated port on the real clock with its
// changer (player 1):
//
//   rest [SECONDS]    CPU time / wall time of lptbusd with 10 clients
//                     connected and a quiet line (target: at most 0.005),
//                     and its wake-ups (context switches) a second.
//   status [COUNT]    the time of a status request, over the socket and as
//                     `lptbusctl status`, while 50 clients watch a changer
//                     that plays: p50, p99 (target p99: 2 ms).
//   send [COUNT]      from a client's send to the command frame's first
//                     edge, on a quiet line: p50, p99 (target p99: 15 ms).
//   soak [SECONDS]    a changer plays with its time code on (a time frame a
//                     second) while 10 clients watch: every frame reaches
//                     every watcher once, in order; lptbusd's memory at the
//                     start and the end (10 minutes by hand; a short run in
//                     CI).
//
// Prints one line per figure and "FAIL: ..." (status 1) when a target is
// missed or a stream lost or doubled a frame.
//
// Usage: lptbusd_bench MODE [N]
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/socket_client.h"

extern char **environ;
using nlohmann::json;

namespace {

std::string dir, socket_path;
pid_t daemon_pid = -1;
bool failed = false;

double now_s(clockid_t clock = CLOCK_MONOTONIC) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::vector<char *> environment(std::vector<std::string> &keep) {
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "LPTBUS_", 7) != 0) keep.push_back(*e);
    keep.push_back("LPTBUS_SIM_CLOCK=real");
    keep.push_back("LPTBUS_MPD=off");
    keep.push_back("LPTBUS_SOCKET=" + socket_path);
    std::vector<char *> envp;
    for (auto &e : keep) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    return envp;
}

// A client past lptbusd's greeting.
struct Client : SocketClient {
    Client() : SocketClient(socket_path) {
        if (connected()) line(5);
    }
};

void start_daemon() {
    std::vector<std::string> keep;
    std::vector<char *> envp = environment(keep);
    daemon_pid = fork();
    if (daemon_pid == 0) {
        const char *argv[] = {LPTBUSD_PATH, nullptr};
        execve(argv[0], const_cast<char **>(argv), envp.data());
        _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
        if (Client().connected()) break;
        usleep(20000);
    }
    // The questions at start are over once player 1 has answered and the
    // others have been asked twice (1 s each), and its disc queried.
    usleep(5500000);
}

void stop_daemon() {
    kill(daemon_pid, SIGTERM);
    waitpid(daemon_pid, nullptr, 0);
}

// utime + stime of lptbusd, in seconds; its voluntary context switches.
double daemon_cpu() {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", daemon_pid);
    FILE *f = fopen(path, "r");
    if (!f) return 0;
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    char *p = strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    if (p) sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long daemon_status_field(const char *field) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", daemon_pid);
    FILE *f = fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0 && line[n] == ':') value = atol(line + n + 1);
    fclose(f);
    return value;
}

// Context switches of all of lptbusd's threads.
long daemon_wakeups() {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", daemon_pid);
    std::string cmd = std::string("cat ") + path + "/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'";
    FILE *p = popen(cmd.c_str(), "r");
    long v = 0;
    if (p) {
        if (fscanf(p, "%ld", &v) != 1) v = 0;
        pclose(p);
    }
    return v;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, size_t(q * double(v.size())));
    return v[i];
}

void check(bool ok, const std::string &what) {
    if (!ok) {
        printf("FAIL: %s\n", what.c_str());
        failed = true;
    }
}

std::vector<std::unique_ptr<Client>> watchers(int n) {
    std::vector<std::unique_ptr<Client>> w;
    for (int i = 0; i < n; ++i) {
        w.push_back(std::make_unique<Client>());
        w.back()->send_line("{\"cmd\":\"watch\"}");
        w.back()->next("watch", 5);
    }
    return w;
}

json send_command(const std::string &request) {
    Client c;
    c.send_line(request);
    return c.next("send", 20);
}

void rest(double seconds) {
    auto clients = watchers(10);
    usleep(500000);
    double cpu0 = daemon_cpu(), wall0 = now_s();
    long wake0 = daemon_wakeups();
    usleep(useconds_t(seconds * 1e6));
    double cpu = daemon_cpu() - cpu0, wall = now_s() - wall0;
    long wakes = daemon_wakeups() - wake0;
    printf("rest: lptbusd CPU/wall %.5f over %.1f s with 10 clients on a quiet line (target <= 0.005); %.2f wake-ups a second\n",
           cpu / wall, wall, double(wakes) / wall);
    check(cpu / wall <= 0.005, "CPU/wall at rest above 0.005");
}

void status(int count) {
    json r = send_command("{\"cmd\":\"send\",\"player\":1,\"command\":\"play_dt\",\"params\":[1,1]}");
    check(r.value("ok", false), "play_dt not answered");
    auto clients = watchers(50);
    std::vector<double> socket_ms, ctl_ms;
    Client c;
    for (int i = 0; i < count; ++i) {
        double t0 = now_s();
        c.send_line("{\"cmd\":\"status\"}");
        json s = c.next("status", 5);
        socket_ms.push_back((now_s() - t0) * 1000);
        if (s.is_null()) check(false, "status unanswered");
        // The watchers read, as watchers do.
        if (i % 20 == 0)
            for (auto &w : clients) w->object(0);
    }
    std::vector<std::string> keep;
    std::vector<char *> envp = environment(keep);
    for (int i = 0; i < count / 10; ++i) {
        double t0 = now_s();
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            const char *argv[] = {LPTBUSCTL_PATH, "status", nullptr};
            execve(argv[0], const_cast<char **>(argv), envp.data());
            _exit(127);
        }
        waitpid(pid, nullptr, 0);
        ctl_ms.push_back((now_s() - t0) * 1000);
    }
    printf("status over the socket while 50 clients watch a playing changer: p50 %.3f ms, p99 %.3f ms (%d requests; target p99 <= 2 ms)\n",
           percentile(socket_ms, 0.5), percentile(socket_ms, 0.99), count);
    printf("lptbusctl status as a process, the same: p50 %.3f ms, p99 %.3f ms (%zu runs)\n", percentile(ctl_ms, 0.5),
           percentile(ctl_ms, 0.99), ctl_ms.size());
    check(percentile(socket_ms, 0.99) <= 2.0, "status p99 above 2 ms");
    send_command("{\"cmd\":\"send\",\"player\":1,\"command\":\"stop\"}");
}

void send(int count) {
    std::vector<double> ms;
    Client c;
    for (int i = 0; i < count; ++i) {
        usleep(60000);  // a quiet line: the last answer is 60 ms past
        double t0 = now_s(CLOCK_REALTIME);
        c.send_line("{\"cmd\":\"send\",\"player\":1,\"command\":\"stop\"}");
        json r = c.next("send", 5);
        if (!r.value("ok", false)) {
            check(false, "stop not answered");
            continue;
        }
        ms.push_back((r.value("sent", 0.0) - t0) * 1000);
    }
    printf("send to the first edge on a quiet line: p50 %.3f ms, p99 %.3f ms (%d sends; target p99 <= 15 ms)\n",
           percentile(ms, 0.5), percentile(ms, 0.99), count);
    check(percentile(ms, 0.99) <= 15.0, "send to first edge p99 above 15 ms");
}

void soak(double seconds) {
    auto clients = watchers(10);
    json r = send_command("{\"cmd\":\"send\",\"player\":1,\"command\":\"play_dt\",\"params\":[1,1]}");
    check(r.value("ok", false), "play_dt not answered");
    usleep(3000000);
    long rss0 = daemon_status_field("VmRSS");
    std::vector<uint64_t> last(clients.size(), 0);
    std::vector<long> frames(clients.size(), 0);
    double until = now_s() + seconds;
    while (now_s() < until) {
        std::vector<struct pollfd> fds;
        for (auto &c : clients) fds.push_back({c->fd(), POLLIN, 0});
        poll(fds.data(), fds.size(), 200);
        for (size_t i = 0; i < clients.size(); ++i) {
            for (;;) {
                json o = clients[i]->object(0);
                if (o.is_null()) break;
                if (o.value("class", "") != "frame") continue;
                uint64_t seq = o.value("seq", uint64_t(0));
                if (last[i] && seq != last[i] + 1) {
                    check(false, "watcher " + std::to_string(i) + ": frame " + std::to_string(seq) + " after " +
                                     std::to_string(last[i]));
                }
                last[i] = seq;
                ++frames[i];
            }
        }
    }
    long rss1 = daemon_status_field("VmRSS");
    long least = *std::min_element(frames.begin(), frames.end());
    long most = *std::max_element(frames.begin(), frames.end());
    printf("soak: %.0f s, %ld frames to each of %zu watchers (least %ld, most %ld), none lost or doubled: %s\n", seconds,
           most, clients.size(), least, most, failed ? "no" : "yes");
    printf("soak: lptbusd VmRSS %ld kB after the start, %ld kB at the end (ratio %.3f)\n", rss0, rss1,
           rss0 > 0 ? double(rss1) / double(rss0) : 0.0);
    check(least >= long(seconds * 0.8), "fewer time frames than seconds");
    check(least == most, "watchers got different numbers of frames");
    check(rss1 <= rss0 + 512, "memory grew by more than 512 kB");
}

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "rest";
    double n = argc > 2 ? atof(argv[2]) : 0;
    char tmpl[] = "/tmp/lptbusd-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    dir = tmpl;
    socket_path = dir + "/lptbusd.sock";
    signal(SIGPIPE, SIG_IGN);
    start_daemon();
    if (mode == "rest") rest(n > 0 ? n : 10);
    else if (mode == "status") status(n > 0 ? int(n) : 1000);
    else if (mode == "send") send(n > 0 ? int(n) : 100);
    else if (mode == "soak") soak(n > 0 ? n : 600);
    else fprintf(stderr, "lptbusd_bench: unknown mode (%s): rest, status, send or soak\n", mode.c_str());
    stop_daemon();
    rmdir(dir.c_str());
    return failed ? 1 : 0;
}
