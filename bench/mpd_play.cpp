// The MPD front end's queue played on the simulated changer (player 1, on
// the real clock), with lptbusd as a process of its own:
//
//   stray [MOVES]  the stray-track time of each automatic move: a queue of
//                  one disc's tracks in reverse order, with repeat, so that
//                  at each track's end the changer goes on by itself to a
//                  track that is not the queue's next one. From the end of
//                  the changer's `playing` frame to the first edge of
//                  lptbusd's play_dt, as lptbusd's watch reports both:
//                  p50, p99, max (goal p99 <= 20 ms; the floor is the 10 ms
//                  of quiet line before any frame). 100 moves by default,
//                  about a second each.
//   kills [KILLS]  lptbusd killed (SIGKILL) at random moments while a client
//                  edits the queue and a stored playlist, then started again:
//                  the time of the whole loop and of each restart until its
//                  server answers, the edits answered, and whether every
//                  state file read back whole. 20 kills by default.
//
// Prints one line per figure and "FAIL: ..." (status 1) when a goal is
// missed or a state file was torn.
//
// Usage: mpd_play MODE [N]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lptbusd/mpd/playlists.h"
#include "lptbusd/mpd/queue.h"
#include "lptbusd/store.h"
#include "tools/socket_client.h"

extern char **environ;

namespace {

std::string dir;
pid_t daemon_pid = -1;
bool failed = false;

double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

void check(bool ok, const std::string &what) {
    if (!ok) {
        printf("FAIL: %s\n", what.c_str());
        failed = true;
    }
}

std::string mpd_socket() { return dir + "/mpd.sock"; }

// lptbusd on the simulated changer with `magazine`, its state in dir/state;
// the time until its MPD server answers with the discs listed.
double start_daemon(const std::string &magazine) {
    std::vector<std::string> keep;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "LPTBUS_", 7) != 0)
            keep.push_back(*e);
    for (const std::string &e : std::vector<std::string>{"LPTBUS_PORT=sim", "LPTBUS_SIM_CLOCK=real", "LPTBUS_SIM_MAGAZINE=" + magazine,
                                 "LPTBUS_SOCKET=" + dir + "/lptbusd.sock", "LPTBUS_MPD_1=" + mpd_socket(),
                                 "LPTBUS_MPD_2=off", "LPTBUS_MPD_3=off", "LPTBUS_STATE_DIR=" + dir + "/state"})
        keep.push_back(e);
    std::vector<char *> envp;
    for (auto &e : keep)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    double start = now_s();
    daemon_pid = fork();
    if (daemon_pid == 0) {
        // Players 2 and 3 are not there: their questions at start are
        // given up on soon.
        const char *argv[] = {LPTBUSD_PATH, "--timeout=200", nullptr};
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execve(argv[0], const_cast<char **>(argv), envp.data());
        _exit(127);
    }
    for (double until = now_s() + 20; now_s() < until; usleep(10000)) {
        SocketClient c(mpd_socket());
        if (!c.connected() || c.line(2).rfind("OK MPD", 0) != 0 || !c.send_line("listplaylists"))
            continue;
        std::string listed;
        for (std::string l = c.line(2); !l.empty() && l != "OK"; l = c.line(2))
            listed += l + "\n";
        if (listed.find("Disc 1") != std::string::npos)
            return now_s() - start;
    }
    check(false, "lptbusd's MPD server did not list the discs in 20 s");
    return 0;
}

void end_daemon(int signal) {
    kill(daemon_pid, signal);
    waitpid(daemon_pid, nullptr, 0);
}

// One MPD connection: a request line and its reply, up to OK or ACK.
struct Mpd : SocketClient {
    Mpd() : SocketClient(mpd_socket()) { line(5); }
    std::string say(const std::string &request) {
        send_line(request);
        std::string reply;
        for (std::string l = line(10);; l = line(10)) {
            reply += l + "\n";
            if (l.empty() || l == "OK" || l.rfind("ACK ", 0) == 0)
                return reply;
        }
    }
};

int stray(int moves) {
    std::string magazine = dir + "/magazine";
    FILE *m = fopen(magazine.c_str(), "w");
    fprintf(m, "slots 1\n1:");
    for (int t = 0; t < 10; ++t)
        fprintf(m, " 0:01");
    fprintf(m, "\n");
    fclose(m);
    start_daemon(magazine);
    Mpd mpd;
    for (int t = 10; t >= 1; --t) {
        char line[64];
        snprintf(line, sizeof line, "add \"Disc 001/Track %02d\"", t);
        check(mpd.say(line) == "OK\n", line);
    }
    check(mpd.say("repeat 1") == "OK\n", "repeat 1");
    SocketClient watch(dir + "/lptbusd.sock");
    watch.line(5);
    watch.send_line("{\"cmd\":\"watch\"}");
    watch.next("watch", 5);
    check(mpd.say("play") == "OK\n", "play");

    // After lptbusd's play_dt the changer's first `playing` answers it;
    // the next one is its own move at the track's end.
    std::vector<double> times;
    int playing_since_ours = 0;
    double stray_end = 0;
    for (double until = now_s() + moves * 2.0 + 10; int(times.size()) < moves && now_s() < until;) {
        nlohmann::json f = watch.next("frame", 5);
        if (f.is_null())
            break;
        std::string name = f.value("name", ""), source = f.value("source", "");
        double at = f.value("time", 0.0);
        if (source == "lptbusd" && name == "play_dt") {
            if (playing_since_ours == 2)
                times.push_back(at - stray_end);
            playing_since_ours = 0;
        } else if (source == "line" && name == "playing" && ++playing_since_ours == 2) {
            stray_end = at;
        }
    }
    end_daemon(SIGTERM);
    check(int(times.size()) == moves, "only " + std::to_string(times.size()) + " automatic moves seen");
    double p99 = percentile(times, 0.99);
    printf("stray track, from the changer's frame's end to lptbusd's play_dt: p50 %.1f ms, p99 %.1f ms, max %.1f ms "
           "(%zu moves; goal p99 <= 20 ms, floor 10 ms)\n",
           percentile(times, 0.5) * 1e3, p99 * 1e3, percentile(times, 1.0) * 1e3, times.size());
    check(p99 <= 0.020, "stray-track p99 above 20 ms");
    return failed ? 1 : 0;
}

// A child that edits the queue and a stored playlist as fast as it is
// answered, until the connection ends; its count of answered edits goes to
// `out`.
pid_t editor(unsigned seed, int out) {
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    std::mt19937 rng(seed);
    Mpd mpd;
    unsigned answered = 0;
    for (;;) {
        char song[64];
        snprintf(song, sizeof song, "\"Disc 00%u/Track 0%u\"", unsigned(1 + rng() % 2), unsigned(1 + rng() % 3));
        const std::string edits[] = {std::string("add ") + song, "delete 0", "move 0 1",
                                     std::string("playlistadd mine ") + song, "playlistdelete mine 0"};
        std::string reply = mpd.say(edits[rng() % 5]);
        if (reply.empty() || reply == "\n")
            break;
        answered += reply == "OK\n";
    }
    if (write(out, &answered, sizeof answered) != sizeof answered)
        _exit(1);
    _exit(0);
}

int kills(int count) {
    std::string magazine = dir + "/magazine";
    FILE *m = fopen(magazine.c_str(), "w");
    fprintf(m, "slots 2\n1: 0:02 0:02 0:02\n2: 0:02 0:02 0:02\n");
    fclose(m);
    std::mt19937 rng(29);
    std::vector<double> restarts;
    unsigned answered = 0;
    int torn = 0;
    double start = now_s();
    for (int round = 0; round < count; ++round) {
        restarts.push_back(start_daemon(magazine));
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0)
            return 1;
        pid_t child = editor(unsigned(round), pipe_fds[1]);
        close(pipe_fds[1]);
        usleep(useconds_t(rng() % 500000));
        end_daemon(SIGKILL);
        unsigned n = 0;
        if (read(pipe_fds[0], &n, sizeof n) == sizeof n)
            answered += n;
        close(pipe_fds[0]);
        waitpid(child, nullptr, 0);
        // Every state file reads back whole.
        std::string error, text;
        auto root = lptbus::Store::open(lptbus::StateLocation{dir + "/state", false, {}}, &error);
        auto folder = root ? root->folder("mpd", &error) : nullptr;
        auto player = folder ? folder->folder("player1", &error) : nullptr;
        lptbus::mpd::Queue queue;
        if (!player || player->read_file("queue.json", queue.state_file_limit(), text, &error) !=
                           lptbus::Store::Read::ok || !queue.load_state(text, &error)) {
            ++torn;
            printf("kill %d: the queue's state file: %s\n", round + 1, error.c_str());
        }
    }
    double loop = now_s() - start;
    printf("%d kills while a client edited (%u edits answered), the loop: %.1f s, a restart until the server "
           "lists the discs: p50 %.2f s, max %.2f s; state files torn: %d\n",
           count, answered, loop, percentile(restarts, 0.5), percentile(restarts, 1.0), torn);
    check(torn == 0, "a state file was torn");
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    int n = argc > 2 ? atoi(argv[2]) : 0;
    if ((mode != "stray" && mode != "kills") || (argc > 2 && n < 1)) {
        fprintf(stderr, "usage: mpd_play stray [MOVES] | kills [KILLS]\n");
        return 2;
    }
    const char *tmp = getenv("TMPDIR");
    dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/mpd_play_bench_XXXXXX";
    if (!mkdtemp(&dir[0])) {
        perror("mpd_play: mkdtemp");
        return 1;
    }
    int status = mode == "stray" ? stray(n ? n : 100) : kills(n ? n : 20);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
