// lptbusd: owns the bus port chosen by LPTBUS_PORT, keeps the state of the
// changers from every frame on the line, and serves clients on a Unix
// socket. See docs/lptbusd.md and lptbusd(8).
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "lptbusd/daemon.h"
#include "lptbusd/mpd/front_end.h"
#include "lptbusd/server.h"
#include "platform/host/held.h"
#include "platform/host/host.h"
#include "cli/standard_options.h"

#ifdef LPTBUS_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

using namespace lptbus::daemon;

namespace {

// The front ends, started in this order once the core is set up. A front
// end is a function `bool start(Core &, std::string *error)` (core.h).
struct FrontEnd {
    const char *name;
    // False means it could not start; main then prints `error`, stops both front ends and exits
    // with 1.
    bool (*start)(Core &core, std::string *error);
};
// Starting stops at the first one that fails, so a front end may count on those above it being up.
// main's stop calls name the front ends one by one: one added here needs its own there, on the
// failure path and at the end.
const FrontEnd front_ends[] = {
    {"socket", start_json_front_end},
    {"mpd", lptbus::mpd::start_mpd_front_end},
};

const char *program = "lptbusd";

// Plain text, tied to nothing: an option added to `options` in main, or a default changed in the
// settings, has to be changed here by hand.
const char help_text[] =
    "Usage: lptbusd [OPTION]...\n"
    "Own the bus port chosen by LPTBUS_PORT (the simulated port by default), keep\n"
    "the state of the changers on it, and serve clients such as lptbusctl on a\n"
    "Unix socket. Runs in the foreground; SIGTERM or SIGINT end it.\n"
    "\n"

    "  -s, --socket=PATH     the socket (default: LPTBUS_SOCKET, else\n"
    "                        $XDG_RUNTIME_DIR/lptbus/lptbusd.sock, else\n"
    "                        /run/lptbus/lptbusd.sock)\n"
    "  -t, --timeout=MS      how long a command waits for its answer before it is\n"
    "                        sent once more, then reported as unanswered (1000)\n"
    "      --silence=SECONDS ask a playing player whose time code has stopped for\n"
    "                        this long what it is doing (3; 0: never)\n"
    "      --no-probe        ask the players nothing of its own accord: neither what\n"
    "                        they do at start nor what their magazines hold (a\n"
    "                        scan then runs only when a client asks for one, or\n"
    "                        after a door was opened and closed)\n"
    "      --line-wait=MS    how long a command waits for a quiet line before it\n"
    "                        fails (3000)\n"
    "      --queue-limit=N   commands of clients queued at once, all together (256)\n"
    "      --client-queue-limit=N  commands of one client queued at once (16)\n"
    "      --max-clients=N   clients of the socket at once (1024; fewer when the\n"
    "                        limit of open files is lower)\n"
    "      --client-backlog=KIB  output a client may leave unread before it is\n"
    "                        dropped (256)\n"
    "      --max-request=BYTES  a request line of a client (4096)\n"
    "      --accept-pause=MS out of file descriptors, how long the sockets take no\n"
    "                        new client (200)\n"
    "  -h, --help            display this help and exit\n"
    "  -V, --version         output version information and exit\n"
    "\n"
    "MPD clients (mpc, ncmpc, Home Assistant) reach player 1 on 127.0.0.1:6600,\n"
    "player 2 on 6601 and player 3 on 6602: every user of this machine may. Set\n"
    "LPTBUS_MPD_1, _2, _3 to HOST:PORT, to a Unix socket's path (private to the\n"
    "user) or to off, LPTBUS_MPD=off for none, and LPTBUS_MPD_PASSWORD. The\n"
    "catalogue LPTBUS_MPD_CATALOGUE (else ~/.config/lptbus/catalogue.toml) names\n"
    "the discs; SIGHUP reads it again. Bounds (LPTBUS_MPD_MAX_*): lptbusd(8).\n";
const lptbus::cli::Program program_info = {"lptbusd", help_text};

// --help and --version are answered before the platform opens the port.
__attribute__((constructor(101))) void early(int argc, char **argv) {
    // Priority 101 is the first one open to programs, so this runs ahead of constructors with a
    // higher number or none. glibc hands argc and argv to constructors as it does to main.
    lptbus::cli::answer_help_or_version(program_info, argc, argv);
}

// Never returns: number_option and the option switch in main rely on it, having nothing after the
// call to fall back on.
[[noreturn]] void bad_usage(const std::string &why) { lptbus::cli::usage_error(program_info, why, 2); }

bool whole(const char *text, long lo, long hi, long *out) {
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old error would otherwise refuse a
    // good number.
    errno = 0;
    long v = strtol(text, &end, 10);
    // `end == text` catches a text with no digits, `*end` anything left after them: "12x" stops at
    // the x and is refused. `out` is written only on success.
    if (errno || end == text || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// The whole number of the option being read, or a usage error that names
// it: "bad queue limit (x): 1 to 1000000".
long number_option(const char *what, long lo, long hi, const char *unit = "") {
    long v;
    if (!whole(optarg, lo, hi, &v))
        bad_usage(std::string("bad ") + what + " (" + optarg + "): " + std::to_string(lo) + " to " + std::to_string(hi) + unit);
    return v;
}

// Tells systemd the daemon is ready (Type=notify); nothing without it.
void notify_ready() {
#ifdef LPTBUS_HAVE_SYSTEMD
    // The result is ignored: without systemd's socket in the environment the call does nothing,
    // and the daemon serves all the same.
    sd_notify(0, "READY=1");
#else
    const char *path = getenv("NOTIFY_SOCKET");
    if (!path || !*path) return;
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    size_t n = strlen(path);
    // A path that fills sun_path whole is refused too, which keeps the copy below inside the
    // array.
    if (n >= sizeof addr.sun_path) return;
    memcpy(addr.sun_path, path, n);
    // A leading @ stands for the abstract namespace, where the name's first byte is NUL.
    if (addr.sun_path[0] == '@') addr.sun_path[0] = 0;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const char ready[] = "READY=1";
    // The address length ends with the name's last byte. In the abstract namespace every byte
    // counts, so passing the whole structure would name another socket, padded with NULs. The
    // message goes without its own NUL as well.
    sendto(fd, ready, sizeof ready - 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr),
           socklen_t(offsetof(struct sockaddr_un, sun_path) + n));
    close(fd);
#endif
}

}  // namespace

int main(int argc, char **argv) {
    program = lptbus::host::program_name();
    Settings settings;
    // Taken before the options are read, so that --socket replaces it.
    std::string socket_path = default_socket_path();
    static const struct option options[] = {
        {"socket", required_argument, nullptr, 's'}, {"timeout", required_argument, nullptr, 't'},
        {"no-probe", no_argument, nullptr, 'n'},
        {"silence", required_argument, nullptr, 'S'}, {"line-wait", required_argument, nullptr, 'L'},
        {"queue-limit", required_argument, nullptr, 'Q'}, {"client-queue-limit", required_argument, nullptr, 'q'},
        {"max-clients", required_argument, nullptr, 'M'}, {"client-backlog", required_argument, nullptr, 'B'},
        {"max-request", required_argument, nullptr, 'R'}, {"accept-pause", required_argument, nullptr, 'P'},
        {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0}};
    // getopt prints nothing itself. With the colon that opens the short option string it returns
    // ':' for a missing argument and '?' for an unknown option, and the switch words both
    // messages.
    opterr = 0;
    for (;;) {
        // Only s, t, h and V are short options. The other letters in `options` are just values for
        // the switch: "-Q" on the command line is unknown, --queue-limit gives 'Q'.
        int c = getopt_long(argc, argv, ":s:t:hV", options, nullptr);
        if (c == -1) break;
        switch (c) {
        case 's': socket_path = optarg; break;
        case 't': settings.timeout_ms = int(number_option("time-out", 1, 60000, " ms")); break;
        case 'n': settings.probe = false; break;
        // Widened before the multiplication. Given in seconds, kept in milliseconds: 3 becomes
        // 3000, and 0 stays 0, which turns the question off.
        case 'S': settings.silence_ms = int64_t(number_option("silence", 0, 3600, " seconds")) * 1000; break;
        case 'L': settings.line_wait_ms = int(number_option("line wait", 10, 600000, " ms")); break;
        case 'Q': settings.queue_limit = size_t(number_option("queue limit", 1, 1000000)); break;
        case 'q': settings.client_queue_limit = size_t(number_option("client queue limit", 1, 1000000)); break;
        case 'M': server_settings.max_clients = size_t(number_option("client count", 1, 1000000)); break;
        // KiB to bytes: 256 becomes 262144, and the largest value taken comes to 1 GiB.
        case 'B': server_settings.backlog_limit = size_t(number_option("client backlog", 1, 1048576, " KiB")) * 1024; break;
        case 'R': server_settings.max_request_line = size_t(number_option("request length", 256, 1048576, " bytes")); break;
        case 'P': server_settings.accept_pause_ms = number_option("accept pause", 1, 60000, " ms"); break;
        // No break from here down: these cases rely on their calls ending the process.
        case 'h': lptbus::cli::show_help(program_info);
        case 'V': lptbus::cli::show_version(program_info);
        case ':': bad_usage(std::string("option requires an argument: ") + argv[optind - 1]);
        default: bad_usage(std::string("unknown option: ") + argv[optind - 1]);
        }
    }
    // getopt_long moves operands behind the options, so a stray word is found here wherever it
    // stood.
    if (optind < argc) bad_usage(std::string("unexpected argument: ") + argv[optind]);
    const char *port = getenv("LPTBUS_PORT");
    if (!port || !*port) port = "sim";
    const char *clock = getenv("LPTBUS_SIM_CLOCK");
    if (strncmp(port, "sim", 3) == 0 && clock && strcmp(clock, "virtual") == 0) {
        fprintf(stderr, "%s: the simulated port must run on the real clock for a daemon (LPTBUS_SIM_CLOCK=virtual)\n", program);
        return 2;
    }

    // A tool that finds the port busy says that lptbusd holds it.
    if (strncmp(port, "/dev/", 5) == 0 && strncmp(port, "/dev/gpiochip", 13) != 0) lptbus::host::mark_held_by_daemon(port);

    // Signals come as events of the loop, in every thread: nothing of the
    // daemon is cut short, and it ends with the line idle.
    signal(SIGPIPE, SIG_IGN);
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&ending, sig);
    // Blocked before the daemon and its front ends start, as threads inherit the mask of the one
    // that creates them. A signalfd gets only blocked signals; left unblocked, one of these would
    // kill the process by its default action.
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    // SIGHUP reads the MPD front end's catalogue anew (its own signalfd).
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    // Blocked this early, a SIGHUP that comes during the start stays pending instead of ending the
    // process.
    sigprocmask(SIG_BLOCK, &hangup, nullptr);
    int signal_fd = signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd < 0) {
        fprintf(stderr, "%s: cannot take signals (%s)\n", program, strerror(errno));
        return 1;
    }

    // Room for many clients: the soft limit of descriptors up to the hard.
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        // Read again, since raising the limit may have been refused: the bound below must use the
        // limit in force.
        getrlimit(RLIMIT_NOFILE, &files);
    }
    // Keeps 64 descriptors for everything but the socket's clients. With a limit of 1024 and 1024
    // clients asked for, 1024 is below 1088 and the count becomes 960. At 128 or less it is 64,
    // which also keeps the subtraction from wrapping.
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < server_settings.max_clients + 64)
        server_settings.max_clients = files.rlim_cur > 128 ? size_t(files.rlim_cur) - 64 : 64;

    server_settings.path = socket_path;
    // The system-wide socket is open to its group as well, any other to its owner alone. Path and
    // mode must be set before the front ends start.
    server_settings.mode = socket_path == system_socket_path ? 0660 : 0600;
    Daemon daemon(settings);
    std::string error;
    if (!daemon.start(&error)) {
        fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 1;
    }
    daemon.end_on_signals(signal_fd);
    for (const FrontEnd &f : front_ends) {
        if (!f.start(daemon, &error)) {
            fprintf(stderr, "%s: %s\n", program, error.c_str());
            // Both are stopped whichever failed, so each stop must bear being called when its
            // front end never started.
            lptbus::mpd::stop_mpd_front_end();
            stop_json_front_end();
            return 1;
        }
    }
    fprintf(stderr, "%s: serving %s on port %s\n", program, socket_path.c_str(), port);
    // Told only once every front end has started, so that a unit ordered after this one finds the
    // sockets there.
    notify_ready();
    daemon.run();
    // Stopped in the reverse of the starting order, while `daemon`, which they were started with,
    // still exists.
    lptbus::mpd::stop_mpd_front_end();
    stop_json_front_end();
    // sigabbrev_np gives the name without its prefix, so SIGTERM prints as "SIG" and "TERM". For a
    // number it does not know it gives null, and the message reads "SIGNAL".
    if (int sig = daemon.ending_signal())
        fprintf(stderr, "%s: ending on SIG%s, the line idle\n", program, sigabbrev_np(sig) ? sigabbrev_np(sig) : "NAL");
    close(signal_fd);
    return 0;
}
