// The MPD library's queries on the 200 discs of contrib/magazine (2000
// songs, 180 discs named by the catalogue of tests/mpd/many_discs.h), side
// by side in one run:
//   - in process: one connection's session on the library, no socket;
//   - through lptbusd's own MPD socket (TCP on the loopback): a real
//     lptbusd on the simulated changers with the 200 discs, their
//     inventory kept so that its library is whole at once, asking the
//     changers nothing (--no-probe);
//   - Debian's mpd holding the same discs as FLAC files
//     (tests/mpd/real_mpd.py), when it is installed.
// For list album group albumartist, search any x and find album of one
// album: p50 and p99 of each, in rounds of one request to each server so
// that all meet the same load from the rest of the machine; the reply's
// lines, which must be the same for all (but mpd's Format lines), and the
// songs or rows it holds; lptbusd's p99 through its socket over mpd's
// (goal: at most 2).
// Then the queue holding all 2000 songs in each server: playlistinfo,
// plchanges 0 and plchanges after one swap, the same figures.
// Then one command list of 2000 adds through lptbusd's socket: its time
// (and mpd's), how often lptbusd wrote the queue's state file for it and
// the bytes it wrote, and the time another client's ping sent meanwhile
// waited.
// Then memory: lptbusd's resident set (VmRSS) with the library and no MPD
// connection, then with 200 connections open that have each run one of
// the queries; mpd's beside it.
//
// Prints "FAIL: ..." (status 1) for each query whose p99 through
// lptbusd's socket is more than twice mpd's, and when the list of adds
// wrote the queue's file more than once.
//
//   bench/mpd_library [RUNS]
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"

#include "mpd/library_fixture.h"
#include "mpd/many_discs.h"
#include "mpd/real_mpd.h"
#include "tools/kept_inventory.h"

using namespace lptbus::mpd;

namespace {

const char *const magazine_file = LPTBUS_SOURCE_DIR "/contrib/magazine/200-discs.magazine";
constexpr int connections = 200;

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A process's resident set in KiB, from /proc; 0 when it cannot be read.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// lptbusd on the simulated changers with the 200 discs, their inventory
// kept in its state folder, its MPD server for player 1 on the loopback.
class Lptbusd {
public:
    bool start(const std::string &dir, const std::string &catalogue, int port) {
        std::string state = dir + "/state";
        mkdir(state.c_str(), 0700);
        std::shared_ptr<const lptbus::sim::Magazine> magazine;
        std::string error;
        if (!lptbus::sim::load_magazine(magazine_file, &magazine, &error)) {
            std::fprintf(stderr, "mpd_library: %s\n", error.c_str());
            return false;
        }
        keep_inventory(state, 1, kept_record(*magazine, 1700000000));
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e)
            if (std::strncmp(*e, "LPTBUS_", 7) != 0)
                env.push_back(*e);
        for (const std::string &e : std::vector<std::string>{
                 "LPTBUS_SIM_CLOCK=real", "LPTBUS_SIM_MAGAZINE=" + std::string(magazine_file),
              "LPTBUS_SOCKET=" + dir + "/lptbusd.sock", "LPTBUS_STATE_DIR=" + state,
              "LPTBUS_MPD_1=127.0.0.1:" + std::to_string(port), "LPTBUS_MPD_2=off", "LPTBUS_MPD_3=off",
              "LPTBUS_MPD_CATALOGUE=" + catalogue, "LPTBUS_MPD_MAX_CLIENTS=256"})
            env.push_back(e);
        std::string log = dir + "/lptbusd.log";
        std::fflush(stdout);
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char *> envp;
            for (auto &e : env)
                envp.push_back(const_cast<char *>(e.c_str()));
            envp.push_back(nullptr);
            if (!freopen(log.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout))
                _exit(127);
            const char *args[] = {LPTBUSD_PATH, "--no-probe", nullptr};
            execve(args[0], const_cast<char **>(args), envp.data());
            _exit(127);
        }
        return pid_ > 0;
    }
    pid_t pid() const { return pid_; }
    ~Lptbusd() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

// The value of a reply's line `name: value`, or "".
std::string field(const std::string &reply, const std::string &name) {
    size_t at = reply.find(name + ": ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 2;
    return reply.substr(at, reply.find('\n', at) - at);
}

// The bytes a process passed to write() and its kind (wchar in /proc); -1
// when it cannot be read.
long long written_bytes(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string line;
    while (std::getline(io, line))
        if (line.rfind("wchar:", 0) == 0)
            return std::atoll(line.c_str() + 6);
    return -1;
}

// How often `name` was renamed into `folder` (as the state folder's files
// are written) since the last call; the temporaries' events between keep
// inotify from merging the renames into one.
struct Renames {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    explicit Renames(const std::string &folder) { inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO); }
    ~Renames() { close(fd); }
    unsigned of(const char *name) {
        unsigned n = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < got;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
                n += (e->mask & IN_MOVED_TO) && e->len > 0 && std::strcmp(e->name, name) == 0;
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        return n;
    }
};

// A connection to `port` once it answers, within `seconds`.
bool open_within(MpdConnection &c, int port, double seconds) {
    for (double until = monotonic_s() + seconds; monotonic_s() < until; usleep(20000))
        if (c.open(port))
            return true;
    return false;
}

// The reply's lines but mpd's Format lines, and its songs (file lines) or
// rows (lines of the listed tag).
struct Reply {
    size_t lines = 0, items = 0;
};
Reply reply_of(const std::string &reply, const char *item) {
    Reply r;
    size_t length = std::strlen(item);
    for (size_t at = 0; at < reply.size(); at = reply.find('\n', at) + 1) {
        r.lines += reply.compare(at, 8, "Format: ") != 0;
        r.items += reply.compare(at, length, item) == 0;
    }
    return r;
}

struct Figures {
    double p50 = 0, p99 = 0;
    Reply reply;
};

bool failed = false;
void fail(const std::string &what) {
    std::printf("FAIL: %s\n", what.c_str());
    failed = true;
}

// lptbusd's p99 through its socket over mpd's, against the goal.
void ratio(const std::string &request, const std::vector<Figures> &f) {
    double r = f[1].p99 / f[2].p99, in_process = f[0].p99 / f[2].p99;
    std::printf("%-30s p99 lptbusd socket / mpd: %.2f (goal <= 2), in process / mpd: %.2f\n", "", r, in_process);
    if (r > 2)
        fail(request + ": p99 through lptbusd's socket " + std::to_string(r) + " times mpd's (goal at most 2)");
}

using Say = std::function<std::string(const std::string &)>;

// `runs` rounds of `request`, each sent once to each server in turn.
std::vector<Figures> measure(const std::vector<Say> &servers, const std::string &request, const char *item,
                             int runs) {
    std::vector<std::vector<double>> times(servers.size());
    std::vector<Figures> f(servers.size());
    for (int i = 0; i < runs; ++i)
        for (size_t s = 0; s < servers.size(); ++s) {
            double start = monotonic_s();
            std::string reply = servers[s](request);
            times[s].push_back(monotonic_s() - start);
            f[s].reply = reply_of(reply, item);
        }
    for (size_t s = 0; s < servers.size(); ++s) {
        std::sort(times[s].begin(), times[s].end());
        f[s].p50 = times[s][times[s].size() / 2];
        f[s].p99 = times[s][std::min(times[s].size() - 1, times[s].size() * 99 / 100)];
    }
    return f;
}

// Opens `connections` connections to `port` and has each run one of
// `requests`; how many did.
int open_many(int port, const std::vector<std::string> &requests, std::vector<std::unique_ptr<MpdConnection>> &open) {
    int ran = 0;
    for (int i = 0; i < connections; ++i) {
        auto c = std::make_unique<MpdConnection>();
        if (!c->open(port))
            continue;
        std::string reply = c->say(requests[size_t(i) % requests.size()]);
        ran += reply.size() >= 3 && reply.compare(reply.size() - 3, 3, "OK\n") == 0;
        open.push_back(std::move(c));
    }
    return ran;
}

}  // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    if (runs < 1)
        runs = 1;
    signal(SIGPIPE, SIG_IGN);
    const std::string magazine = read_all(magazine_file);
    std::map<unsigned, unsigned> tracks;
    for (auto &d : parse_magazine(magazine))
        tracks[d.first] = unsigned(d.second.size());
    const std::string catalogue = many_discs_catalogue(tracks);

    LibraryClient in_process;
    auto names = catalogue_from(catalogue);
    fill_library(in_process.player.music, magazine, names.get(), 1700000000, 1700000100);
    const Library::Stats &stats = in_process.player.music.stats();
    std::printf("library: %lu songs, %lu albums, %lu artists\n", stats.songs, stats.albums, stats.artists);

    char dir_template[] = "/tmp/mpd_library_bench_XXXXXX";
    if (!mkdtemp(dir_template)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = dir_template;
    std::ofstream(dir + "/magazine") << magazine;
    std::ofstream(dir + "/catalogue.toml") << catalogue;
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            if (std::system(("rm -rf '" + dir + "'").c_str()) != 0)
                std::fprintf(stderr, "mpd_library: %s not removed\n", dir.c_str());
        }
    } cleanup{dir};

    // lptbusd, whose library is whole as soon as its socket answers.
    Lptbusd daemon;
    int daemon_port = free_port();
    MpdConnection ours;
    double start = monotonic_s();
    if (!daemon.start(dir, dir + "/catalogue.toml", daemon_port) || !open_within(ours, daemon_port, 10)) {
        std::fprintf(stderr, "mpd_library: lptbusd's MPD server did not answer (%s/lptbusd.log)\n", dir.c_str());
        return 1;
    }
    std::printf("lptbusd: its MPD server answered %.2f s after its start, with %s songs\n", monotonic_s() - start,
                field(ours.say("stats"), "songs").c_str());

    std::string missing = real_mpd_missing(), why;
    RealMpd real;
    MpdConnection theirs;
    bool with_mpd = missing.empty();
    if (with_mpd) {
        start = monotonic_s();
        if (!real.start(REAL_MPD, dir + "/magazine", dir + "/catalogue.toml", 300, &why) || !theirs.open(real.port())) {
            std::fprintf(stderr, "mpd_library: %s\n", why.c_str());
            return 1;
        }
        std::printf("mpd: the FLAC files made and read in %.1f s\n", monotonic_s() - start);
    } else {
        std::printf("mpd: not measured (%s is not installed)\n", missing.c_str());
    }

    std::vector<Say> servers = {[&](const std::string &r) { return in_process.say(r); },
                                [&](const std::string &r) { return ours.say(r); }};
    if (with_mpd)
        servers.push_back([&](const std::string &r) { return theirs.say(r); });
    const char *const shown[] = {"lptbus in process", "lptbusd socket", "mpd"};
    struct Query {
        std::string request;
        const char *item, *items;  // the line of each item of the reply, what they are
    };
    const Query queries[] = {{"list album group albumartist", "Album: ", "rows"},
                             {"search any x", "file: ", "songs"},
                             {"find album \"" + many_discs::album(17) + "\"", "file: ", "songs"}};
    std::printf("%d rounds of each, one request to each server in every round\n", runs);
    for (const Query &q : queries) {
        std::vector<Figures> f = measure(servers, q.request, q.item, runs);
        for (size_t s = 0; s < f.size(); ++s)
            std::printf("%-30s %-17s p50 %7.3f ms  p99 %7.3f ms  %5zu lines, %4zu %s%s\n", s ? "" : q.request.c_str(),
                        shown[s], f[s].p50 * 1e3, f[s].p99 * 1e3, f[s].reply.lines, f[s].reply.items, q.items,
                        f[s].reply.lines == f[0].reply.lines && f[s].reply.items ? "" : "  (NOT THE SAME REPLY)");
        if (with_mpd)
            ratio(q.request, f);
    }

    // Then the queue holding all 2000 songs, the same in each server:
    // playlistinfo, plchanges 0 (what a new client reads) and plchanges
    // after one swap (what a client that watches reads), each server asked
    // from the version it gave before the swap.
    std::vector<Say> since_swap;
    for (const Say &say : servers) {
        say("clear");
        say("add \"\"");
        std::string before = field(say("status"), "playlist");
        say("swap 0 1999");
        since_swap.push_back([say, before](const std::string &) { return say("plchanges " + before); });
    }
    const Query queue_queries[] = {{"playlistinfo", "file: ", "songs"}, {"plchanges 0", "file: ", "songs"}};
    for (int q = 0; q < 3; ++q) {
        const char *request = q < 2 ? queue_queries[q].request.c_str() : "plchanges (one swap)";
        std::vector<Figures> f = measure(q < 2 ? servers : since_swap, request, "file: ", runs);
        for (size_t s = 0; s < f.size(); ++s)
            std::printf("%-30s %-17s p50 %7.3f ms  p99 %7.3f ms  %5zu lines, %4zu songs%s\n", s ? "" : request,
                        shown[s], f[s].p50 * 1e3, f[s].p99 * 1e3, f[s].reply.lines, f[s].reply.items,
                        f[s].reply.lines == f[0].reply.lines ? "" : "  (NOT THE SAME REPLY)");
        if (with_mpd)
            ratio(request, f);
    }

    // One command list of 2000 adds, each song of the library, and a ping
    // of another client sent while it runs.
    std::string adds, their_adds;
    for (const IndexedSong &song : in_process.player.music.songs()) {
        adds += "add \"" + song.song.file + "\"\n";
        their_adds += "add \"" + song.song.file + ".flac\"\n";
    }
    ours.say("clear");
    Renames renames(dir + "/state/mpd/player1");
    renames.of("queue.json");
    MpdConnection other;
    long long bytes_before = written_bytes(daemon.pid());
    double list_time = 0, ping_time = 0;
    std::string list_reply;
    if (other.open(daemon_port)) {
        std::thread list([&] {
            double at = monotonic_s();
            list_reply = ours.say("command_list_begin\n" + adds + "command_list_end");
            list_time = monotonic_s() - at;
        });
        usleep(1000);
        double at = monotonic_s();
        other.say("ping");
        ping_time = monotonic_s() - at;
        list.join();
    }
    long long bytes = written_bytes(daemon.pid()) - bytes_before;
    unsigned writes = renames.of("queue.json");
    std::printf("a command list of %zu adds: lptbusd %.1f ms, %s; the queue's file written %u time%s, %lld bytes "
                "written by lptbusd; another client's ping meanwhile %.1f ms\n",
                in_process.player.music.songs().size(), list_time * 1e3, list_reply == "OK\n" ? "OK" : "NOT OK", writes,
                writes == 1 ? "" : "s", bytes, ping_time * 1e3);
    if (with_mpd) {
        theirs.say("clear");
        double at = monotonic_s();
        std::string reply = theirs.say("command_list_begin\n" + their_adds + "command_list_end");
        std::printf("%-30s mpd %.1f ms, %s\n", "", (monotonic_s() - at) * 1e3, reply == "OK\n" ? "OK" : "NOT OK");
    }
    if (list_reply != "OK\n" || writes != 1)
        fail("the command list of adds answered " + list_reply.substr(0, list_reply.find('\n')) +
             ", the queue's file written " + std::to_string(writes) + " times (goal: once)");

    // Memory, with the library: no MPD connection but the one measured
    // with, then 200 more that have each run a query.
    std::vector<std::string> requests;
    for (const Query &q : queries)
        requests.push_back(q.request);
    struct Memory {
        const char *name;
        pid_t pid;
        int port;
    };
    std::vector<Memory> processes = {{"lptbusd", daemon.pid(), daemon_port}};
    if (with_mpd)
        processes.push_back({"mpd", real.mpd_pid(), real.port()});
    for (const Memory &m : processes) {
        long before = resident_kib(m.pid);
        std::vector<std::unique_ptr<MpdConnection>> open;
        int ran = open_many(m.port, requests, open);
        long after = resident_kib(m.pid);
        std::printf("memory: %-7s VmRSS %6.1f MiB with the library, %6.1f MiB with %zu more MPD connections open "
                    "(%d ran a query): %.1f KiB a connection\n",
                    m.name, before / 1024.0, after / 1024.0, open.size(), ran,
                    open.empty() ? 0.0 : double(after - before) / double(open.size()));
    }
    return failed ? 1 : 0;
}
