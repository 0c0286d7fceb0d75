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
//                  about a second each. On a line of its own, the same for
//                  the disc's end: after the disc's last track the changer
//                  stops (its `stop` frame), and the queue's next song's
//                  play_dt must follow at once (one in ten of the moves).
//   kills [KILLS]  lptbusd killed (SIGKILL) at random moments while a client
//                  edits the queue and a stored playlist, then started again:
//                  the time of the whole loop and of each restart until its
//                  server answers, the edits answered, and whether every
//                  state file (the queue's, the stored playlist) read back
//                  whole; at the end, after a restart, that no temporary
//                  file of a write cut short is left. 20 kills by default.
//   button [PRESSES]  a changer's own button on a shared line (buschangers
//                  the changer, busmon sending the changer's `playing`
//                  frames of another song every 1.5 s): from the frame's end
//                  (lptbusd's watch) to the moment an MPD client, woken from
//                  idle, sees that song as the queue's current one: p50,
//                  p99, max (goal p99 <= 100 ms). 20 presses by default.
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
#include "state/model.h"
#include "tools/socket_client.h"
#include "vocab/number.h"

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

// A program started in the background with lptbus's settings of the
// environment replaced by `env`, its standard output and error to
// /dev/null.
pid_t spawn(const char *program, std::vector<const char *> args, const std::vector<std::string> &env) {
    std::vector<std::string> keep;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "LPTBUS_", 7) != 0)
            keep.push_back(*e);
    keep.insert(keep.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (auto &e : keep)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    args.insert(args.begin(), program);
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execve(program, const_cast<char **>(args.data()), envp.data());
        _exit(127);
    }
    return pid;
}

// lptbusd on the simulated changer with `magazine` (on the line `port`,
// with `more` settings), its state in dir/state; the time until its MPD
// server answers with the discs listed.
double start_daemon(const std::string &magazine, const std::string &port = "sim",
                    const std::vector<std::string> &more = {}) {
    std::vector<std::string> env = {"LPTBUS_PORT=" + port, "LPTBUS_SIM_CLOCK=real", "LPTBUS_SIM_MAGAZINE=" + magazine,
                                    "LPTBUS_SOCKET=" + dir + "/lptbusd.sock", "LPTBUS_MPD_1=" + mpd_socket(),
                                    "LPTBUS_MPD_2=off", "LPTBUS_MPD_3=off", "LPTBUS_STATE_DIR=" + dir + "/state"};
    env.insert(env.end(), more.begin(), more.end());
    double start = now_s();
    // Players 2 and 3 are not there: their questions at start are given up
    // on soon.
    daemon_pid = spawn(LPTBUSD_PATH, {"--timeout=200"}, env);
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

// p50, p99 and max of `times` as one line, and the goal checked.
void figures(const std::string &what, const std::vector<double> &times, const std::string &count, double goal) {
    double p99 = percentile(times, 0.99);
    printf("%s: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu %s; goal p99 <= %.0f ms)\n", what.c_str(),
           percentile(times, 0.5) * 1e3, p99 * 1e3, percentile(times, 1.0) * 1e3, times.size(), count.c_str(),
           goal * 1e3);
    check(!times.empty() && p99 <= goal, what + ": p99 above " + std::to_string(int(goal * 1e3)) + " ms");
}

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
    // The check of the magazine at start over first: its exchanges, which
    // a command of the queue may have to wait for, are not measured here.
    for (double until = now_s() + 20; now_s() < until && mpd.say("status").find("updating_db:") != std::string::npos;)
        usleep(50000);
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
    // the next one is its own move at the track's end. After the disc's
    // last track it sends `stop` instead.
    std::vector<double> times, ends;
    int playing_since_ours = 0;
    double stray_end = 0, stop_end = 0;
    for (double until = now_s() + moves * 2.0 + 10; int(times.size()) < moves && now_s() < until;) {
        nlohmann::json f = watch.next("frame", 5);
        if (f.is_null())
            break;
        std::string name = f.value("name", ""), source = f.value("source", "");
        double at = f.value("time", 0.0);
        if (source == "lptbusd" && name == "play_dt") {
            if (playing_since_ours == 2)
                times.push_back(at - stray_end);
            else if (playing_since_ours == 1 && stop_end > 0)
                ends.push_back(at - stop_end);
            playing_since_ours = 0;
            stop_end = 0;
        } else if (source == "line" && name == "playing" && ++playing_since_ours == 2) {
            stray_end = at;
        } else if (source == "line" && name == "stop" && playing_since_ours == 1) {
            stop_end = at;
        }
    }
    end_daemon(SIGTERM);
    check(int(times.size()) == moves, "only " + std::to_string(times.size()) + " automatic moves seen");
    figures("stray track, from the changer's frame's end to lptbusd's play_dt", times, "moves", 0.020);
    figures("disc's end, from the changer's stop frame's end to lptbusd's play_dt", ends, "ends", 0.020);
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

// The files of a folder whose names are those of the store's temporaries
// (NAME.tmp.DIGITS).
std::vector<std::string> temporaries(const std::string &folder) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (auto &e : std::filesystem::directory_iterator(folder, ignored))
        if (e.path().filename().string().find(".tmp.") != std::string::npos)
            found.push_back(e.path().string());
    return found;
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
        // Every state file reads back whole: the queue's, and the stored
        // playlist's, whose lines are all songs (a torn one ends within
        // a line).
        std::string error, text;
        auto root = lptbus::Store::open(lptbus::StateLocation{dir + "/state", false, {}}, &error);
        auto folder = root ? root->folder("mpd", &error) : nullptr;
        auto player = folder ? folder->folder("player1", &error) : nullptr;
        auto playlists = player ? player->folder("playlists", &error) : nullptr;
        lptbus::mpd::Queue queue;
        if (!playlists || player->read_file("queue.json", queue.state_file_limit(), text, &error) !=
                              lptbus::Store::Read::ok || !queue.load_state(text, &error)) {
            ++torn;
            printf("kill %d: the queue's state file: %s\n", round + 1, error.c_str());
        }
        switch (playlists ? playlists->read_file("mine.m3u", size_t(8) << 20, text, &error)
                          : lptbus::Store::Read::failed) {
        case lptbus::Store::Read::ok: {
            std::vector<std::string> songs = lptbus::mpd::read_m3u(text, lptbus::mpd::Queue::default_max_length);
            bool whole = (text.empty() || text.back() == '\n') &&
                         std::all_of(songs.begin(), songs.end(), [](const std::string &f) {
                             return f.size() == 17 && f.rfind("Disc 00", 0) == 0 && f.compare(8, 8, "/Track 0") == 0;
                         }) &&
                         size_t(std::count(text.begin(), text.end(), '\n')) == songs.size();
            if (!whole) {
                ++torn;
                printf("kill %d: the stored playlist's file is torn\n", round + 1);
            }
            break;
        }
        case lptbus::Store::Read::missing:
            break;
        case lptbus::Store::Read::failed:
            ++torn;
            printf("kill %d: the stored playlist's file: %s\n", round + 1, error.c_str());
            break;
        }
    }
    double loop = now_s() - start;
    // Started again and ended: no temporary of a write cut short is left.
    start_daemon(magazine);
    end_daemon(SIGTERM);
    std::vector<std::string> left = temporaries(dir + "/state/mpd/player1");
    for (const std::string &t : temporaries(dir + "/state/mpd/player1/playlists"))
        left.push_back(t);
    printf("%d kills while a client edited (%u edits answered), the loop: %.1f s, a restart until the server "
           "lists the discs: p50 %.2f s, max %.2f s; state files torn: %d; temporaries left after a restart: %zu\n",
           count, answered, loop, percentile(restarts, 0.5), percentile(restarts, 1.0), torn, left.size());
    check(torn == 0, "a state file was torn");
    check(left.empty(), "temporaries left: " + (left.empty() ? std::string() : left[0]));
    return failed ? 1 : 0;
}

// The name of a simulated shared line of this run's own, and its file.
std::string line_name() { return "mpdplay-" + std::to_string(getpid()); }
std::string line_file() {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    return runtime ? std::string(runtime) + "/lptbus-" + line_name() + ".line"
                   : "/tmp/lptbus-" + std::to_string(getuid()) + "-" + line_name() + ".line";
}

// The changer's `playing` reply of disc 2's track `track`, 4:05 long.
std::string playing_bits(int track) {
    std::string data;
    for (int n : {2, track, 4, 5})
        data += number_to_bits(int16_t(n));
    return lptbus::state::reply_bits(1, lptbus::state::Reply::playing, data);
}

double wall_s() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int button(int presses) {
    std::string magazine = dir + "/magazine";
    FILE *m = fopen(magazine.c_str(), "w");
    fprintf(m, "slots 2\n1: 0:10 0:10\n2: 4:05 4:05 4:05 4:05\n");
    fclose(m);
    const std::string line = "LPTBUS_PORT=sim:" + line_name();
    pid_t changers = spawn(BUSCHANGERS_PATH, {}, {line, "LPTBUS_SIM_CLOCK=real", "LPTBUS_SIM_PLAYERS=1",
                                                  "LPTBUS_SIM_MAGAZINE=" + magazine});
    start_daemon(magazine, "sim:" + line_name(), {"LPTBUS_SIM_PLAYERS="});
    SocketClient watch(dir + "/lptbusd.sock");
    watch.line(5);
    watch.send_line("{\"cmd\":\"watch\"}");
    watch.next("watch", 5);
    Mpd idle;
    idle.send_line("idle player playlist");

    // The presses: disc 2's tracks 3 and 4 in turn, 1.5 s apart.
    std::string script = dir + "/presses";
    FILE *s = fopen(script.c_str(), "w");
    for (int i = 0; i < presses; ++i)
        fprintf(s, "%d frame %s\n", 1000 + 1500 * i, playing_bits(3 + i % 2).c_str());
    fclose(s);
    pid_t monitor = spawn(BUSMON_PATH, {}, {line, "LPTBUS_SIM_CLOCK=real", "LPTBUS_SIM_SCRIPT=" + script});

    std::vector<double> times;
    double pressed = 0;  // the last press's frame's end (lptbusd's time), until the queue shows it
    std::string song;    // its song
    for (double until = now_s() + 1.5 * presses + 10; int(times.size()) < presses && now_s() < until;) {
        struct pollfd fds[2] = {{watch.fd(), POLLIN, 0}, {idle.fd(), POLLIN, 0}};
        if (poll(fds, 2, 100) <= 0)
            continue;
        if (fds[0].revents) {
            nlohmann::json f = watch.next("frame", 1);
            for (int t : {3, 4})
                if (f.is_object() && f.value("source", "") == "line" && f.value("bits", "") == playing_bits(t)) {
                    pressed = f.value("time", 0.0);
                    song = "Disc 002/Track 0" + std::to_string(t);
                }
        }
        if (fds[1].revents) {
            // Woken (or the OK of the idle before): what is current now.
            for (std::string l = idle.line(1); !l.empty() && l != "OK"; l = idle.line(1)) {
            }
            std::string current = idle.say("currentsong");
            if (pressed > 0 && current.find("file: " + song + "\n") != std::string::npos) {
                times.push_back(wall_s() - pressed);
                pressed = 0;
            }
            idle.send_line("idle player playlist");
        }
    }
    kill(monitor, SIGTERM);
    waitpid(monitor, nullptr, 0);
    end_daemon(SIGTERM);
    kill(changers, SIGTERM);
    waitpid(changers, nullptr, 0);
    unlink(line_file().c_str());
    check(int(times.size()) == presses, "only " + std::to_string(times.size()) + " presses seen in the queue");
    figures("a button, from its frame's end to the song current in the queue", times, "presses", 0.100);
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    int n = argc > 2 ? atoi(argv[2]) : 0;
    if ((mode != "stray" && mode != "kills" && mode != "button") || (argc > 2 && n < 1)) {
        fprintf(stderr, "usage: mpd_play stray [MOVES] | kills [KILLS] | button [PRESSES]\n");
        return 2;
    }
    const char *tmp = getenv("TMPDIR");
    dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/mpd_play_bench_XXXXXX";
    if (!mkdtemp(&dir[0])) {
        perror("mpd_play: mkdtemp");
        return 1;
    }
    int status = mode == "stray" ? stray(n ? n : 100) : mode == "kills" ? kills(n ? n : 20) : button(n ? n : 20);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
