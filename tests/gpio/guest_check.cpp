// Checks of the GPIO back end on a real kernel with a simulated GPIO chip,
// run inside the QEMU guest by qemu_test.sh. Each check prints
// "CHECK <name>: ok" or "CHECK <name>: FAILED (...)" and the program exits
// non-zero on a failure (tests/guest/check.h).
//
//   guest_check raw <chip> <sim-dir>     the ioctl layer on lines 0 (OUT)
//                                        and 1 (IN): OUT's level, IN's
//                                        level and its timestamped events
//   guest_check error <value> <cause> [<uid>]
//                                        opening LPTBUS_PORT=<value> fails
//                                        with a message that begins with
//                                        <cause> (as user <uid> when given)
//   guest_check die <signal>             through the back end chosen by
//                                        LPTBUS_PORT: drives the bus, then
//                                        takes the signal
//   guest_check exit                     drives the bus, then exits with 3
//   guest_check play <sim-dir> <line> <unit-us> <bits>...
//                                        plays each bit string as a frame
//                                        on IN by its pull, 50 ms apart
//   guest_check key <ms> <program> <args>...
//                                        runs the program on a terminal
//                                        and types a key after <ms>; prints
//                                        its output and exit status
//   guest_check trace <file> <gpio> <bits> <name>
//                                        the settings of global GPIO <gpio>
//                                        in an ftrace log: one frame of
//                                        <bits> with its timing, and the
//                                        line left idle
//   guest_check idle <file> <gpio> <name>
//                                        the line was driven active and its
//                                        last setting in the log is idle
//   guest_check rest-baseline <seconds>  the cost of a 5 ms wake-up loop
//   guest_check rest <value> <seconds> <program> [args...]
//                                        the program on LPTBUS_PORT=<value>
//                                        ends normally (Ctrl-C after
//                                        <seconds>) and costs no more at
//                                        rest than the loop allows
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bus/platform.h"
#include "platform/gpio/io.h"
#include "platform/gpio/lines.h"
#include "platform/host/pacer.h"
#include "tests/guest/check.h"

using lptbus::gpio::DeviceIo;
using lptbus::gpio::Event;
using lptbus::gpio::Selection;

namespace {

using guest::check;

std::string read_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return "";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

bool write_file(const std::string &path, const char *text) {
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    bool ok = write(fd, text, strlen(text)) == ssize_t(strlen(text));
    close(fd);
    return ok;
}

// IN is active low by default: the bus is active while the pin is low.
bool set_in(const std::string &sim, int line, bool active) {
    return write_file(sim + "/sim_gpio" + std::to_string(line) + "/pull", active ? "pull-down" : "pull-up");
}

int raw(const char *chip, const std::string &sim) {
    Selection selection;
    std::string error;
    std::string value = std::string(chip) + ":0,1";
    lptbus::gpio::parse_selection(value.c_str(), &selection, &error);
    DeviceIo io;
    bool open = io.open(selection, "guest_check", &error);
    check("request both lines", open, error);
    if (!open) return 1;
    check("OUT idle once requested", read_file(sim + "/sim_gpio0/value") == "0", read_file(sim + "/sim_gpio0/value"));
    io.set_output(true);
    check("OUT active: pin high", read_file(sim + "/sim_gpio0/value") == "1", read_file(sim + "/sim_gpio0/value"));
    io.set_output(false);
    check("OUT idle: pin low", read_file(sim + "/sim_gpio0/value") == "0", read_file(sim + "/sim_gpio0/value"));

    set_in(sim, 1, true);
    bool low = io.input_active();
    set_in(sim, 1, false);
    bool high = io.input_active();
    check("IN: pin low reads active, high idle", low && !high);

    // Whatever the level changes left behind, then four edges.
    Event events[64];
    usleep(100000);
    io.take_events(events, 64);
    int64_t before = lptbus::host::RealClock().now();
    for (bool active : {true, false, true, false}) {
        set_in(sim, 1, active);
        usleep(2000);
    }
    int64_t after = lptbus::host::RealClock().now();
    int64_t deadline = after + 2000000000;
    int n = 0;
    while (n < 4 && lptbus::host::RealClock().now() < deadline) {
        io.wait(deadline);
        n += io.take_events(events + n, 64 - n);
    }
    char detail[200];
    bool ok = n == 4;
    for (int i = 0; ok && i < 4; ++i) {
        ok = events[i].active == (i % 2 == 0) && events[i].t > before && events[i].t < after &&
             (i == 0 || (events[i].t > events[i - 1].t && events[i].seqno == events[i - 1].seqno + 1));
    }
    snprintf(detail, sizeof detail, "%d events, first %s seq %u", n, n ? (events[0].active ? "active" : "idle") : "-",
             n ? events[0].seqno : 0);
    check("IN: four edges reported in order with timestamps", ok, detail);
    // An idle wait with nothing coming ends at its deadline.
    int64_t start = lptbus::host::RealClock().now();
    io.wait(start + 50000000);
    int64_t waited = lptbus::host::RealClock().now() - start;
    snprintf(detail, sizeof detail, "waited %lld us", (long long)(waited / 1000));
    check("a wait with nothing coming ends at its deadline", waited >= 50000000 && waited < 1000000000, detail);
    io.release();
    return guest::status();
}

int error(const char *value, const char *cause, const char *uid) {
    if (uid) {
        uid_t id = uid_t(atoi(uid));
        if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
            check("drop to user", false, strerror(errno));
            return 1;
        }
    }
    Selection selection;
    std::string error;
    bool open = lptbus::gpio::parse_selection(value, &selection, &error);
    DeviceIo io;
    if (open) open = io.open(selection, "guest_check", &error);
    check(std::string("refused: ") + cause, !open && error.compare(0, strlen(cause), cause) == 0,
          open ? "opened" : error.c_str());
    return guest::status();
}

int exit_driven() {
    plat_write_data(0x80);
    exit(3);
}

void sleep_until(int64_t t) {
    struct timespec ts = {time_t(t / 1000000000), long(t % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Plays frames by the pull of IN. At the highest real-time priority, and
// only asleep between edges, so that the kernel's interrupt thread runs.
int play(const std::string &sim, int line, int unit_us, char **frames, int count) {
    struct sched_param param = {};
    param.sched_priority = 99;
    sched_setscheduler(0, SCHED_FIFO, &param);
    int64_t unit = int64_t(unit_us) * 1000;
    int64_t t = lptbus::host::RealClock().now() + 20000000;
    for (int f = 0; f < count; ++f) {
        std::vector<std::pair<int64_t, bool>> edges = {{t, true}, {t + 4 * unit, false}};
        int64_t at = t + 4 * unit;
        for (const char *c = frames[f]; *c; ++c) {
            at += unit;
            edges.emplace_back(at, true);
            at += *c == '1' ? 2 * unit : unit;
            edges.emplace_back(at, false);
        }
        for (auto &e : edges) {
            sleep_until(e.first);
            if (!set_in(sim, line, e.second)) {
                check("play", false, strerror(errno));
                return 1;
            }
        }
        t = at + 50000000;
    }
    sleep_until(t);
    printf("PLAYED %d frames\n", count);
    return 0;
}

// The program on a new terminal of its own; a key typed after `ms`.
int key(int ms, char **argv) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        check("a terminal", false, strerror(errno));
        return 1;
    }
    const char *slave_name = ptsname(master);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int slave = open(slave_name, O_RDWR);
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        if (slave > 2) close(slave);
        close(master);
        execv(argv[0], argv);
        _exit(127);
    }
    usleep(useconds_t(ms) * 1000);
    if (write(master, "k", 1) != 1) check("typing a key", false, strerror(errno));
    std::string out;
    char buf[512];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the program has ended
        out.append(buf, size_t(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    for (size_t i; (i = out.find('\r')) != std::string::npos;) out.erase(i, 1);
    printf("%s", out.c_str());
    printf("KEY status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}

// The settings of `gpio` in an ftrace log: (time in ns, value).
std::vector<std::pair<int64_t, int>> settings(const char *file, int gpio) {
    std::vector<std::pair<int64_t, int>> out;
    FILE *f = fopen(file, "r");
    if (f == nullptr) return out;
    char line[512];
    char want[32];
    snprintf(want, sizeof want, "gpio_value: %d set ", gpio);
    while (fgets(line, sizeof line, f)) {
        const char *at = strstr(line, want);
        const char *colon = strstr(line, ": gpio_value");
        if (at == nullptr || colon == nullptr) continue;
        // The timestamp stands just before ": gpio_value", in seconds.
        const char *p = colon;
        while (p > line && p[-1] != ' ') --p;
        double seconds = strtod(p, nullptr);
        out.emplace_back(int64_t(seconds * 1e9 + 0.5), atoi(at + strlen(want)));
    }
    fclose(f);
    return out;
}

int trace(const char *file, int gpio, const char *bits, const char *name) {
    auto all = settings(file, gpio);
    // Levels: keep only the settings that change the line.
    std::vector<std::pair<int64_t, int>> edges;
    int level = 0;
    for (auto &s : all) {
        if (s.second != level) edges.push_back(s);
        level = s.second;
    }
    std::string detail = std::to_string(all.size()) + " settings, " + std::to_string(edges.size()) + " edges";
    size_t want_edges = 2 + 2 * strlen(bits);
    if (edges.size() != want_edges) {
        check(name, false, detail);
        return 1;
    }
    // Each active level and each gap, in units of 600 us: the sync 4, a
    // gap 1, a pulse 1 or 2. Nominal lengths also hold one write of 1 us.
    std::string got;
    int64_t worst = 0;
    for (size_t i = 1; i < edges.size(); ++i) {
        int64_t length = edges[i].first - edges[i - 1].first;
        int64_t units = (length + 300000) / 600000;
        int64_t error = length - units * 600000 - 1000;
        worst = std::max(worst, error < 0 ? -error : error);
        printf("TRACE %s: %-6s %7.1f us (%lld units %+.1f us)\n", name, edges[i - 1].second ? "active" : "idle",
               double(length) / 1000, (long long)units, double(error) / 1000);
        if (i == 1) {
            if (units != 4) detail += ", sync of " + std::to_string(length / 1000) + " us";
        } else if (i % 2 == 0) {
            if (units != 1) detail += ", gap of " + std::to_string(length / 1000) + " us";
        } else {
            got += units == 2 ? '1' : units == 1 ? '0' : '?';
        }
    }
    printf("TRACE %s: %zu edges, bits %s, worst error %lld us\n", name, edges.size(), got.c_str(),
           (long long)(worst / 1000));
    detail += ", bits " + got;
    // Within the back end's own measure of a missed slot.
    check(name, got == bits && detail.find(" of ") == std::string::npos && all.back().second == 0 && worst <= 50000,
          detail + ", worst error " + std::to_string(worst / 1000) + " us");
    return guest::status();
}

int idle(const char *file, int gpio, const char *name) {
    auto all = settings(file, gpio);
    bool driven = false;
    for (auto &s : all) driven |= s.second == 1;
    std::string detail = std::to_string(all.size()) + " settings";
    if (!all.empty()) detail += ", last " + std::to_string(all.back().second);
    check(name, driven && !all.empty() && all.back().second == 0, detail);
    return guest::status();
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 4 && strcmp(argv[1], "raw") == 0) return raw(argv[2], argv[3]);
    if (argc >= 4 && strcmp(argv[1], "error") == 0) return error(argv[2], argv[3], argc >= 5 ? argv[4] : nullptr);
    if (argc >= 3 && strcmp(argv[1], "die") == 0) return guest::die(argv[2]);
    if (argc >= 3 && strcmp(argv[1], "rest-baseline") == 0) return guest::rest_baseline(argv[2]);
    if (argc >= 5 && strcmp(argv[1], "rest") == 0) return guest::rest(argv[2], argv[3], argv + 4);
    if (argc >= 2 && strcmp(argv[1], "exit") == 0) return exit_driven();
    if (argc >= 6 && strcmp(argv[1], "play") == 0) return play(argv[2], atoi(argv[3]), atoi(argv[4]), argv + 5, argc - 5);
    if (argc >= 4 && strcmp(argv[1], "key") == 0) return key(atoi(argv[2]), argv + 3);
    if (argc >= 6 && strcmp(argv[1], "trace") == 0) return trace(argv[2], atoi(argv[3]), argv[4], argv[5]);
    if (argc >= 5 && strcmp(argv[1], "idle") == 0) return idle(argv[2], atoi(argv[3]), argv[4]);
    fprintf(stderr, "usage: guest_check raw|error|die|exit|play|key|trace|idle|rest-baseline|rest ...\n");
    return 2;
}
