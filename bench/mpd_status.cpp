// lptbusd's MPD front end under load, beside Debian's mpd (null output) on
// the same machine in the same run when /usr/bin/mpd is there:
//   - the `status` round trip on an open connection, p50 and p99, while 50
//     other MPD clients idle; prints lptbusd's p99 over mpd's;
//   - 200 connections open at rest: lptbusd's wake-ups (context switches
//     of all its threads) and CPU time per second, against none open, so
//     that a wake-up per connection would show as a difference.
//
//   bench/mpd_status [ROUND_TRIPS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "free_port.h"

namespace {

// Seconds on the monotonic clock, which setting the time of day does not move, so the difference
// of two calls is a true interval. The value alone means nothing as a date.
double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Forks and execs argv[0] by its full path, with no PATH search. `env` holds NAME=value strings
// added to the inherited environment, replacing variables of the same name. The parent gets the
// pid at once and does not learn here whether the exec worked: a failed one shows as exit status
// 127 and, to the callers, as a server that never answers.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &log) {
    fflush(stdout);  // or the child would write it again as it reopens stdout
    pid_t pid = fork();
    if (pid == 0) {
        for (auto &e : env)
            putenv(strdup(e.c_str()));
        FILE *f = freopen(log.c_str(), "w", stderr);
        (void)f;
        if (!freopen("/dev/null", "w", stdout))
            _exit(127);
        // The pointers refer to the strings in `argv`, which must live until execv; the list has
        // to end with a null pointer.
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which exit would run and flush a second time.
        _exit(127);
    }
    return pid;
}

// A connection that has read the greeting; -1 when none can be made.
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    // Sends each small request at once instead of holding it back for the acknowledgement of
    // earlier data, which would add to the measured round trip.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[256];
    std::string got;
    // The greeting is one line but may come in several reads, so the loop runs until a newline is
    // seen. End of file or an error before that counts as no connection.
    while (got.find('\n') == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        got.append(buf, size_t(n));
    }
    return fd;
}

// Tries every 50 ms until the time is up and returns an open connection that the caller must
// close, or -1. Since connect_to waits for the greeting, success means that the server answers,
// not just that its port is bound.
int wait_for_server(int port, double seconds) {
    for (double until = now_s() + seconds; now_s() < until; usleep(50000)) {
        int fd = connect_to(port);
        if (fd >= 0)
            return fd;
    }
    return -1;
}

// Sends `request` and reads up to the final OK (or ACK line).
bool round_trip(int fd, const std::string &request) {
    if (write(fd, request.data(), request.size()) != ssize_t(request.size()))
        return false;
    std::string got;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        got.append(buf, size_t(n));
        // The reply may arrive in pieces, so the end is looked for in all the text so far. "OK\n"
        // counts only as a whole line: at the very start or straight after a newline, so a value
        // that merely ends in "OK" does not finish the reply.
        if (got.size() >= 3 && got.compare(got.size() - 3, 3, "OK\n") == 0 &&
            (got.size() == 3 || got[got.size() - 4] == '\n'))
            return true;
        if (got.rfind("ACK ", 0) == 0 && got.back() == '\n')
            return false;
    }
}

// Times in microseconds; `ok` stays false until every trip has succeeded, so an early return from
// measure_status marks the results as failed.
struct Figures {
    double p50 = 0, p99 = 0;
    bool ok = false;
};

// Status round trips to each server in turn, one trip to each in every
// round, so that both meet the same load from the rest of the machine.
std::vector<Figures> measure_status(const std::vector<int> &ports, int trips) {
    std::vector<Figures> figures(ports.size());
    std::vector<int> idlers, fds;
    for (int port : ports) {
        // Each server gets its own 50 idle clients, so with two servers 100 connections wait while
        // the two measured ones work.
        for (int i = 0; i < 50; ++i) {
            int fd = connect_to(port);
            if (fd < 0 || write(fd, "idle\n", 5) != 5)
                return figures;
            idlers.push_back(fd);
        }
        int fd = connect_to(port);
        if (fd < 0)
            return figures;
        fds.push_back(fd);
    }
    std::vector<std::vector<double>> times(ports.size());
    for (int i = 0; i < trips + 100; ++i) {
        for (size_t s = 0; s < ports.size(); ++s) {
            double t0 = now_s();
            if (!round_trip(fds[s], "status\n"))
                return figures;
            if (i >= 100)  // the first hundred warm up
                times[s].push_back(now_s() - t0);
        }
    }
    for (size_t s = 0; s < ports.size(); ++s) {
        std::sort(times[s].begin(), times[s].end());
        // Indexes into the sorted times: with 2000 trips, p50 is element 1000 and p99 element
        // 1980. The factor turns seconds into microseconds.
        figures[s].p50 = times[s][times[s].size() / 2] * 1e6;
        figures[s].p99 = times[s][times[s].size() * 99 / 100] * 1e6;
        figures[s].ok = true;
    }
    for (int fd : fds)
        close(fd);
    for (int fd : idlers)
        close(fd);
    return figures;
}

// Context switches of all the process's threads, and its CPU seconds.
void usage_of(pid_t pid, long long &switches, double &cpu) {
    switches = 0;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *d = opendir(task.c_str())) {
        while (dirent *e = readdir(d)) {
            // Skips "." and ".."; the other entries are thread ids.
            if (e->d_name[0] == '.')
                continue;
            std::ifstream st(task + "/" + e->d_name + "/status");
            std::string line;
            // The prefix must be at the start of the line, so a nonvoluntary line is not taken for
            // a voluntary one. Both counts are added: 120 and 5 give 125.
            while (std::getline(st, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    switches += atoll(line.substr(line.find(':') + 1).c_str());
        }
        closedir(d);
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name, in parentheses, may itself hold spaces or parentheses, so counting starts
    // after the last ")". The first field read there is number 3, and fields 14 and 15 are user
    // and system time in clock ticks.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15)
            ticks += atof(field.c_str());
    cpu = ticks / sysconf(_SC_CLK_TCK);
}

// Opens the connections, samples the process twice and gives the differences per second: 360 more
// switches over 3 s make 120 wake-ups/s. The even-numbered connections send idle and the others
// stay silent.
void at_rest(pid_t pid, int port, int connections, double seconds, double &wakeups, double &cpu) {
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) {
        int fd = connect_to(port);
        if (fd >= 0) {
            if (i % 2 == 0 && write(fd, "idle\n", 5) != 5) {
            }
            fds.push_back(fd);
        }
    }
    // Lets the work of accepting the connections and taking the idle commands finish before the
    // first sample, so that it is not counted as cost at rest.
    usleep(300000);
    long long s0, s1;
    double c0, c1;
    usage_of(pid, s0, c0);
    usleep(static_cast<useconds_t>(seconds * 1e6));
    usage_of(pid, s1, c1);
    wakeups = (s1 - s0) / seconds;
    cpu = (c1 - c0) / seconds;
    for (int fd : fds)
        close(fd);
}

// Waits until the child has really ended, so its files are no longer in use when main removes the
// directory.
void stop(pid_t pid) {
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char **argv) {
    int trips = argc > 1 ? atoi(argv[1]) : 2000;
    // A write to a connection the server has closed then returns an error, which the callers
    // check, instead of ending the benchmark.
    signal(SIGPIPE, SIG_IGN);
    char dir_template[] = "/tmp/lptbus-bench-mpd-XXXXXX";
    std::string dir = mkdtemp(dir_template);

    int port = free_port();
    pid_t daemon = spawn({LPTBUSD_PATH},
                         {"LPTBUS_SIM_CLOCK=real", "LPTBUS_SIM_PLAYERS=1", "LPTBUS_SOCKET=" + dir + "/lptbusd.sock",
                          "LPTBUS_MPD_1=127.0.0.1:" + std::to_string(port), "LPTBUS_MPD_2=off", "LPTBUS_MPD_3=off"},
                         dir + "/lptbusd.log");
    int probe = wait_for_server(port, 10);
    if (probe < 0) {
        fprintf(stderr, "mpd_status: lptbusd's MPD server did not start (see %s/lptbusd.log)\n", dir.c_str());
        stop(daemon);
        return 1;
    }
    // The baseline below is taken with no MPD connection, so the probe must not stay open.
    close(probe);
    sleep(6);  // let the start-up scan of the discs end
    double idle_wakeups, idle_cpu, busy_wakeups, busy_cpu;
    at_rest(daemon, port, 0, 3, idle_wakeups, idle_cpu);
    at_rest(daemon, port, 200, 3, busy_wakeups, busy_cpu);
    printf("lptbusd at rest: %.1f wake-ups/s and %.4f CPU s/s with no MPD connection, %.1f and %.4f with 200 open "
           "(%.1f more wake-ups/s for 200 connections)\n",
           idle_wakeups, idle_cpu, busy_wakeups, busy_cpu, busy_wakeups - idle_wakeups);

    std::vector<int> ports = {port};
    // Stays -1 when mpd is not installed, which tells the end of main that there is no second
    // process to stop.
    pid_t mpd = -1;
    struct stat st;
    if (stat("/usr/bin/mpd", &st) != 0) {
        printf("mpd is not installed (apt-get install mpd): no comparison\n");
    } else {
        int mpd_port = free_port();
        std::string conf = dir + "/mpd.conf";
        mkdir((dir + "/music").c_str(), 0700);
        mkdir((dir + "/playlists").c_str(), 0700);
        // The temporary stream is flushed and closed at the end of this statement, so the
        // configuration is complete before mpd starts.
        std::ofstream(conf) << "music_directory \"" << dir << "/music\"\nplaylist_directory \"" << dir
                            << "/playlists\"\ndb_file \"" << dir << "/db\"\nbind_to_address \"127.0.0.1\"\nport \""
                            << mpd_port << "\"\naudio_output {\n type \"null\"\n name \"null\"\n}\n";
        // With --no-daemon mpd stays in the foreground, so the pid from spawn is the server itself
        // and stop can signal it and wait for it.
        mpd = spawn({"/usr/bin/mpd", "--no-daemon", conf}, {}, dir + "/mpd.log");
        probe = wait_for_server(mpd_port, 10);
        if (probe < 0) {
            fprintf(stderr, "mpd_status: mpd did not start (see %s/mpd.log)\n", dir.c_str());
            stop(mpd);
            stop(daemon);
            return 1;
        }
        close(probe);
        // The order matters: figures come back in the order of the ports, so f[0] is lptbusd and
        // f[1] is mpd.
        ports.push_back(mpd_port);
    }
    std::vector<Figures> f = measure_status(ports, trips);
    stop(daemon);
    if (mpd > 0)
        stop(mpd);
    for (auto &one : f)
        if (!one.ok) {
            fprintf(stderr, "mpd_status: status round trips failed (logs in %s)\n", dir.c_str());
            return 1;
        }
    // Removed only after success; the failure returns above leave the directory, since their
    // messages point to the logs in it.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    printf("lptbusd status round trip with 50 clients idle: p50 %.0f us, p99 %.0f us (%d trips)\n", f[0].p50,
           f[0].p99, trips);
    if (f.size() > 1) {
        printf("mpd status round trip with 50 clients idle: p50 %.0f us, p99 %.0f us (the same rounds)\n", f[1].p50,
               f[1].p99);
        // A ratio above 1 means that lptbusd was slower: 120 us against 100 us prints 1.20.
        printf("p99 ratio lptbusd/mpd: %.2f (p50 ratio %.2f)\n", f[0].p99 / f[1].p99, f[0].p50 / f[1].p50);
    }
    return 0;
}
