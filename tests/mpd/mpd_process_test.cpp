// lptbusd's MPD front end as a real process, driven by real clients from
// Debian's packages: mpc, python-mpd2's asyncio client (the calls of Home
// Assistant's mpd integration) and ncmpc in tmux. The simulated changers
// run on the real clock; what they do on the line is read back with
// lptbusctl.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "clients.h"
#include "installed.h"
#include "kept_inventory.h"
#include "run.h"

using lptbus_test::exists;
using lptbus_test::mpc;
using lptbus_test::Ncmpc;
using lptbus_test::python;
using lptbus_test::tmux;
using lptbus_test::wait_until;

namespace {

// The monotonic clock keeps deadlines and measured delays right when the wall clock is set.
double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Disc 1 has names for all five tracks, disc 2 only for its first and no artist, and the other
// discs are not mentioned. This way the tests also see the fallback names: "Twelve" goes on with
// "Track 2", and disc 5 is plain "Disc 5".
const char *catalogue_text = R"(# Test catalogue
[player.1.disc.1]
artist = "The Simulated"
album = "First Light"
date = 1999
cover = "cover.png"
tracks = ["Opening", "Second Wind", "Third Time", "Four Walls", "Coda"]

[player.1.disc.2]
album = "Twelve"
tracks = ["One"]
)";

class MpdDaemon : public ::testing::Test {
protected:
    std::string dir, sock, ctl_sock, password;
    std::vector<std::string> daemon_args;  // lptbusd's options
    Started daemon;
    bool started = false;
    std::deque<Started> others;  // what the test started besides: ended in TearDown
    std::vector<std::string> line_files;  // of the shared lines: removed in TearDown

    void SetUp() override {
        const char *why = "lptbusd's MPD front end is tested with real clients";
        for (auto &p : {mpc, python, tmux, std::string("ncmpc")})
            LPTBUS_NEEDS_PROGRAM(p, why);
        static const bool python_mpd = lptbus_test::python_imports(python, "mpd");
        LPTBUS_NEEDS(python_mpd, "python3-mpd (" + python + " -c 'import mpd')", why);
        dir = scratch_path(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
        sock = dir + "/mpd1.sock";
        ctl_sock = dir + "/lptbusd.sock";
        ASSERT_EQ(mkdir((dir + "/state").c_str(), 0700), 0);
    }
    void TearDown() override {
        for (auto &o : others)
            if (!o.ended)
                finish_program(o, SIGTERM, 10);
        if (started) {
            ProcessResult r = finish_program(daemon, SIGTERM, 10);
            EXPECT_EQ(r.status, 0) << r.err;
        }
        for (auto &f : line_files)
            unlink(f.c_str());
        if (!dir.empty()) {
            EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
    }

    // The name of a simulated shared line of this test's own.
    std::string shared_line(const std::string &prefix) {
        std::string name = prefix + "-" + std::to_string(getpid());
        const char *runtime = getenv("XDG_RUNTIME_DIR");
        line_files.push_back(runtime ? std::string(runtime) + "/lptbus-" + name + ".line"
                                     : "/tmp/lptbus-" + std::to_string(getuid()) + "-" + name + ".line");
        return name;
    }

    // Runs `args` of a program started in the background (ended in
    // TearDown if the test stops early).
    Started &spawn(const std::string &program, std::vector<std::string> args, const std::string &script = "",
                   std::vector<std::string> env = {}) {
        others.push_back(start_program(program, args, script, env));
        return others.back();
    }
    // Ends the daemon; its standard error, what wait_for_log() read of it
    // included.
    std::string stop() {
        ProcessResult end = finish_program(daemon, SIGTERM, 10);
        started = false;
        EXPECT_EQ(end.status, 0) << end.err;
        std::string err = log + end.err;
        log.clear();
        return err;
    }
    // Waits up to `seconds` for `line` in the daemon's standard error.
    bool wait_for_log(const std::string &line, double seconds) {
        return wait_until(seconds, [&] {
            pollfd p = {daemon.err, POLLIN, 0};
            char buf[4096];
            ssize_t n;
            while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && (n = read(daemon.err, buf, sizeof buf)) > 0)
                log.append(buf, size_t(n));
            return log.find(line) != std::string::npos;
        });
    }
    std::string log;  // the daemon's standard error read by wait_for_log()

    std::vector<std::string> env(std::vector<std::string> extra = {}) {
        std::vector<std::string> e = {"LPTBUS_SIM_CLOCK=real", "LPTBUS_SOCKET=" + ctl_sock, "LPTBUS_MPD_1=" + sock,
                                      "LPTBUS_MPD_2=off", "LPTBUS_MPD_3=off", "LPTBUS_STATE_DIR=" + dir + "/state"};
        for (auto &x : extra)
            e.push_back(x);
        return e;
    }

    // The simulated changers' magazine: the file that `extra` names, else
    // the built-in one.
    static std::shared_ptr<const lptbus::sim::Magazine> magazine_of(const std::vector<std::string> &extra) {
        std::shared_ptr<const lptbus::sim::Magazine> m = lptbus::sim::Magazine::built_in();
        const std::string setting = "LPTBUS_SIM_MAGAZINE=";
        std::string error;
        for (const std::string &e : extra)
            if (e.rfind(setting, 0) == 0 && !lptbus::sim::load_magazine(e.substr(setting.size()).c_str(), &m, &error))
                ADD_FAILURE() << error;
        return m;
    }

    // Starts lptbusd with `catalogue` as its catalogue file (none when
    // null) and waits until player 1's server lists the discs, and its check
    // of the magazine is over; with `discs` 0, only until the server
    // answers.
    void start(std::vector<std::string> extra = {}, const std::string &script = "", int discs = 7,
               const char *catalogue = catalogue_text) {
        std::ofstream(dir + "/cover.png") << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(30000, 'c');
        if (catalogue)
            std::ofstream(dir + "/catalogue.toml") << catalogue;
        extra.push_back("LPTBUS_MPD_CATALOGUE=" + dir + "/catalogue.toml");
        // Player 1's magazine as lptbusd keeps it, scanned in 2023: the scan
        // at start only checks it.
        keep_inventory(dir + "/state", 1, kept_record(*magazine_of(extra), 1700000000));
        daemon = start_program(LPTBUSD_PATH, daemon_args, script, env(extra));
        started = true;
        bool listed = wait_until(10, [&] {
            if (!exists(sock))
                return false;
            ProcessResult r = run_program(mpc, {"-h", password.empty() ? sock : password + "@" + sock, "lsplaylists"});
            return r.status == 0 && std::count(r.out.begin(), r.out.end(), '\n') >= discs;
        });
        ASSERT_TRUE(listed) << "player 1's MPD server did not list its discs in time";
        if (discs == 0)
            return;
        // The check of the magazine at start is over: it has ended (the
        // database's time is no longer the kept one, of 2023) and no
        // other runs (mpc status says "Updating DB" meanwhile).
        bool checked = wait_until(15, [&] {
            std::string host = password.empty() ? sock : password + "@" + sock;
            ProcessResult stats = run_program(mpc, {"-h", host, "stats"});
            ProcessResult status = run_program(mpc, {"-h", host, "status"});
            return stats.status == 0 && stats.out.find("DB Updated:") != std::string::npos &&
                   stats.out.find("2023") == std::string::npos && status.status == 0 &&
                   status.out.find("Updating DB") == std::string::npos;
        });
        ASSERT_TRUE(checked) << "lptbusd did not end its check of player 1's magazine in time";
    }

    ProcessResult client(std::vector<std::string> args) {
        args.insert(args.begin(), {"-h", sock});
        ProcessResult r = run_program(mpc, args);
        EXPECT_FALSE(r.timed_out) << r.err;
        return r;
    }
    // `lptbusctl watch`, started: what goes on the line from now on.
    Started &watch() { return spawn(LPTBUSCTL_PATH, {"watch"}, "", {"LPTBUS_SOCKET=" + ctl_sock}); }
    // What the watch saw of the changer's playing, in order: lptbusd's
    // commands as "> play_dt 2 1", the changer's replies as "playing 1/2",
    // "pause", "stop".
    static std::vector<std::string> plays(Started &watching) {
        ProcessResult r = finish_program(watching, SIGTERM, 10);
        std::vector<std::string> out;
        std::regex sent("sent +player 1: ((play_dt|pause_dt|play|pause|stop)\\b.*)"),
            playing("frame +player 1: playing disc (\\d+) trk (\\d+) .*"), other("frame +player 1: (pause|stop)$");
        std::istringstream in(r.out);
        std::string l;
        std::smatch m;
        while (std::getline(in, l)) {
            if (std::regex_search(l, m, sent))
                out.push_back("> " + m[1].str());
            else if (std::regex_search(l, m, playing))
                out.push_back("playing " + m[1].str() + "/" + m[2].str());
            else if (std::regex_search(l, m, other))
                out.push_back(m[1]);
        }
        return out;
    }
    // The queue's files, as mpc lists them.
    std::string files() { return client({"-f", "%file%", "playlist"}).out; }

    // Puts a disc's songs in the queue.
    void queue_disc(const std::string &folder = "Disc 001") {
        ProcessResult r = client({"add", folder});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // "playing disc 2 track 3" from lptbusctl status, as the line told it.
    std::string line_state() {
        ProcessResult r = run_program(LPTBUSCTL_PATH, {"status"}, "", {"LPTBUS_SOCKET=" + ctl_sock});
        std::smatch m;
        std::string first = r.out.substr(0, r.out.find('\n'));
        if (std::regex_search(first, m, std::regex("player 1: (\\w+ disc \\d+ track \\d+)")))
            return m[1];
        return first;
    }
};

// ".a.a.a...": a key nested a million levels deep (2 MB).
std::string a_million_dots() {
    std::string dots;
    for (int i = 0; i < 1000000; ++i)
        dots += ".a";
    return dots;
}

// mpc prints this line at the end of its status. The volume is n/a because the server reports
// none.
const std::string options_line = "volume: n/a   repeat: off   random: off   single: off   consume: off\n";

// mpc's output with the elapsed time (which runs on the real clock) as
// "T".
std::string elapsed_as_t(const std::string &out) {
    // Only a time followed by a slash is replaced: "0:01/4:12" becomes "T/4:12", and the track's
    // length is still compared.
    return std::regex_replace(out, std::regex("\\d+:\\d\\d/"), "T/");
}

// The reply to one request line on the MPD socket `path`, read within 5 s.
std::string ask(const std::string &path, const std::string &request) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        std::string line = request + "\n";
        if (write(fd, line.data(), line.size()) == ssize_t(line.size())) {
            // The greeting, then the reply up to its OK or ACK line.
            for (double until = now_s() + 5; now_s() < until;) {
                size_t ends = reply.find("\nOK\n", reply.find('\n')), ack = reply.find("ACK [");
                if (ends != std::string::npos || (ack != std::string::npos && reply.find('\n', ack) != std::string::npos))
                    break;
                pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                char buf[65536];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0)
                    break;
                reply.append(buf, size_t(n));
            }
        }
    }
    close(fd);
    return reply.substr(reply.find('\n') + 1);
}

TEST_F(MpdDaemon, MpcCommandsDoTheirThingOnTheLine) {
    start();
    struct Step {
        std::vector<std::string> args;
        std::string out;  // elapsed time as T
        int status;
        std::string line;  // lptbusctl's player 1 afterwards; empty: not checked
    } steps[] = {
        {{"status"}, options_line, 0, "stopped disc 1 track 1"},
        {{"add", "Disc 001"}, "", 0, "stopped disc 1 track 1"},
        {{"play"}, "The Simulated - Opening\n[playing] #1/5   T/4:12 (0%)\n" + options_line, 0,
         "playing disc 1 track 1"},
        {{"current"}, "The Simulated - Opening\n", 0, ""},
        {{"play", "3"}, "The Simulated - Third Time\n[playing] #3/5   T/2:58 (0%)\n" + options_line, 0,
         "playing disc 1 track 3"},
        {{"pause"}, "The Simulated - Third Time\n[paused]  #3/5   T/2:58 (0%)\n" + options_line, 0,
         "paused disc 1 track 3"},
        {{"toggle"}, "The Simulated - Third Time\n[playing] #3/5   T/2:58 (0%)\n" + options_line, 0,
         "playing disc 1 track 3"},
        {{"next"}, "The Simulated - Four Walls\n[playing] #4/5   T/5:30 (0%)\n" + options_line, 0,
         "playing disc 1 track 4"},
        {{"prev"}, "The Simulated - Third Time\n[playing] #3/5   T/2:58 (0%)\n" + options_line, 0,
         "playing disc 1 track 3"},
        {{"toggle"}, "The Simulated - Third Time\n[paused]  #3/5   T/2:58 (0%)\n" + options_line, 0,
         "paused disc 1 track 3"},
        {{"stop"}, options_line, 0, "stopped disc 1 track 1"},
        {{"-f", "%artist%;%album%;%title%;%track%;%date%;%file%", "playlist"},
         "The Simulated;First Light;Opening;1;1999;Disc 001/Track 01\n"
         "The Simulated;First Light;Second Wind;2;1999;Disc 001/Track 02\n"
         "The Simulated;First Light;Third Time;3;1999;Disc 001/Track 03\n"
         "The Simulated;First Light;Four Walls;4;1999;Disc 001/Track 04\n"
         "The Simulated;First Light;Coda;5;1999;Disc 001/Track 05\n",
         0, ""},
        {{"lsplaylists"},
         "Disc 1: The Simulated - First Light\nDisc 2: Twelve\nDisc 3\nDisc 5\nDisc 6\nDisc 8\nDisc 9\n", 0, ""},
        // load appends the disc's songs, as MPD's load; nothing plays.
        {{"load", "Disc 2: Twelve"}, "loading: Disc 2: Twelve\n", 0, "stopped disc 1 track 1"},
        {{"-f", "%title%", "playlist"},
         "Opening\nSecond Wind\nThird Time\nFour Walls\nCoda\nOne\nTrack 2\nTrack 3\nTrack 4\nTrack 5\nTrack 6\n"
         "Track 7\nTrack 8\nTrack 9\nTrack 10\nTrack 11\nTrack 12\n",
         0, ""},
        {{"play", "6"}, "One\n[playing] #6/17   T/3:21 (0%)\n" + options_line, 0, "playing disc 2 track 1"},
        {{"-f", "[%album%: ]%title%", "current"}, "Twelve: One\n", 0, ""},
        {{"load", "Disc 4"}, "loading: Disc 4\n", 1, "playing disc 2 track 1"},
        // The options are lptbusd's, over the whole queue.
        {{"repeat", "on"},
         "One\n[playing] #6/17   T/3:21 (0%)\nvolume: n/a   repeat: on    random: off   single: off   consume: off\n", 0,
         ""},
        {{"single", "on"},
         "One\n[playing] #6/17   T/3:21 (0%)\nvolume: n/a   repeat: on    random: off   single: on    consume: off\n", 0,
         ""},
        {{"random", "on"},
         "One\n[playing] #6/17   T/3:21 (0%)\nvolume: n/a   repeat: on    random: on    single: on    consume: off\n", 0,
         ""},
        {{"consume", "on"},
         "One\n[playing] #6/17   T/3:21 (0%)\nvolume: n/a   repeat: on    random: on    single: on    consume: on \n", 0,
         "playing disc 2 track 1"},
        {{"repeat", "off"},
         "One\n[playing] #6/17   T/3:21 (0%)\nvolume: n/a   repeat: off   random: on    single: on    consume: on \n", 0,
         ""},
        {{"single", "off"},
         "One\n[playing] #6/17   T/3:21 (0%)\nvolume: n/a   repeat: off   random: on    single: off   consume: on \n", 0,
         ""},
        {{"random", "off"},
         "One\n[playing] #6/17   T/3:21 (0%)\nvolume: n/a   repeat: off   random: off   single: off   consume: on \n", 0,
         ""},
        {{"consume", "off"}, "One\n[playing] #6/17   T/3:21 (0%)\n" + options_line, 0, ""},
        {{"stop"}, options_line, 0, "stopped disc 2 track 1"},
    };
    for (auto &s : steps) {
        std::string shown;
        for (auto &a : s.args)
            shown += a + " ";
        ProcessResult r = client(s.args);
        EXPECT_EQ(elapsed_as_t(r.out), s.out) << "mpc " << shown;
        EXPECT_EQ(r.status, s.status) << "mpc " << shown << r.err;
        if (s.status != 0) {
            EXPECT_EQ(r.err.rfind("MPD error: ", 0), 0u) << shown << r.err;
        } else {
            EXPECT_EQ(r.err, "") << shown;
        }
        if (!s.line.empty()) {
            EXPECT_EQ(line_state(), s.line) << "after mpc " << shown;
        }
    }
}

// Home Assistant's actions, each as the integration sends it: play_media
// (clear, add, play), the source (clear, load, play), repeat with single,
// shuffle, seek; the changer plays each time what was chosen.
TEST_F(MpdDaemon, HomeAssistantCallsThroughPythonMpd2) {
    password = "hunter2";
    start({"LPTBUS_MPD_PASSWORD=hunter2"});
    ProcessResult r =
        run_program(python, {HA_SEQUENCE, sock, "", "hunter2"}, "", {"LPTBUSCTL=" LPTBUSCTL_PATH, "LPTBUS_SOCKET=" + ctl_sock});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string same = " playlists=7 repeat=00 random=0, ";
    EXPECT_EQ(r.out,
              "poll: stop - -" + same + "stopped disc 1 track 1\n"
              "play_media Disc 001: play Opening Disc 001/Track 01" + same + "playing disc 1 track 1\n"
              "pause 1: pause Opening Disc 001/Track 01" + same + "paused disc 1 track 1\n"
              "pause 0: play Opening Disc 001/Track 01" + same + "playing disc 1 track 1\n"
              "next: play Second Wind Disc 001/Track 02" + same + "playing disc 1 track 2\n"
              "previous: play Opening Disc 001/Track 01" + same + "playing disc 1 track 1\n"
              "repeat one: play Opening Disc 001/Track 01 playlists=7 repeat=11 random=0, playing disc 1 track 1\n"
              "repeat all: play Opening Disc 001/Track 01 playlists=7 repeat=10 random=0, playing disc 1 track 1\n"
              "repeat off: play Opening Disc 001/Track 01" + same + "playing disc 1 track 1\n"
              "shuffle on: play Opening Disc 001/Track 01 playlists=7 repeat=00 random=1, playing disc 1 track 1\n"
              "shuffle off: play Opening Disc 001/Track 01" + same + "playing disc 1 track 1\n"
              "seek 0: play Opening Disc 001/Track 01" + same + "playing disc 1 track 1\n"
              "play_media Disc 002/Track 03: play Track 3 Disc 002/Track 03" + same + "playing disc 2 track 3\n"
              "stop: stop Track 3 Disc 002/Track 03" + same + "stopped disc 2 track 1\n"
              "select Disc 2: Twelve: play One Disc 002/Track 01" + same + "playing disc 2 track 1\n"
              "stop: stop One Disc 002/Track 01" + same + "stopped disc 2 track 1\n");
    EXPECT_EQ(r.err, "");
    // Without the password nothing but the harmless commands.
    ProcessResult refused = client({"status"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "MPD error: you don't have permission for \"status\"\n");
}

// A phone app's flows, as it sends them: "play album" (clear, find, a
// command list of adds, play 0), "play song" (add, status, play N; or
// playlistfind and play), and a stored playlist.
TEST_F(MpdDaemon, PhoneAppFlowsThroughPythonMpd2) {
    start();
    ProcessResult r = run_program(python, {APP_SEQUENCE, sock}, "", {"LPTBUSCTL=" LPTBUSCTL_PATH, "LPTBUS_SOCKET=" + ctl_sock});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "play album First Light: 5 songs, play #0 Disc 001/Track 01, playing disc 1 track 1\n"
              "play song Disc 002/Track 01: 6 songs, play #5 Disc 002/Track 01, playing disc 2 track 1\n"
              "play song Disc 001/Track 03: 6 songs, play #2 Disc 001/Track 03, playing disc 1 track 3\n"
              "play playlist Disc 2: Twelve: 12 songs, play #0 Disc 002/Track 01, playing disc 2 track 1\n");
    EXPECT_EQ(r.err, "");
}

// ncmpc adds an album from its library screen, reorders the queue and
// plays from it; the changer follows the queue's order.
TEST_F(MpdDaemon, NcmpcAddsAnAlbumReordersTheQueueAndPlaysIt) {
    start();
    Ncmpc ncmpc;
    ASSERT_TRUE(ncmpc.start(dir + "/ncmpc", "--host=" + sock));
    auto titles = [&] { return client({"-f", "%title%", "playlist"}).out; };
    const std::string twelve = "One\nTrack 2\nTrack 3\nTrack 4\nTrack 5\nTrack 6\nTrack 7\nTrack 8\nTrack 9\n"
                               "Track 10\nTrack 11\nTrack 12\n";
    // The library (4): the artists, the empty one first; its albums; `a`
    // adds the album under the cursor.
    ncmpc.keys({"4"});
    ASSERT_TRUE(ncmpc.shows("[The Simulated]")) << ncmpc.screen();
    ncmpc.keys({"Enter"});
    ASSERT_TRUE(ncmpc.shows("[Twelve]")) << ncmpc.screen();
    ncmpc.keys({"Down", "Down", "a"});
    EXPECT_TRUE(wait_until(5, [&] { return titles() == twelve; })) << titles();
    // The queue (2): the first song two places down (ctrl-J), then played.
    ncmpc.keys({"2"});
    ASSERT_TRUE(ncmpc.shows("Track 12")) << ncmpc.screen();
    ncmpc.keys({"C-j", "C-j"});
    EXPECT_TRUE(wait_until(5, [&] { return titles().rfind("Track 2\nTrack 3\nOne\nTrack 4\n", 0) == 0; }))
        << titles();
    ncmpc.keys({"Enter"});
    EXPECT_TRUE(wait_until(5, [&] { return line_state() == "playing disc 2 track 1"; })) << line_state();
    EXPECT_TRUE(ncmpc.shows("Playing: One")) << ncmpc.screen();
    // '>': the queue's next song.
    ncmpc.keys({">"});
    EXPECT_TRUE(wait_until(5, [&] { return line_state() == "playing disc 2 track 4"; })) << line_state();
    EXPECT_TRUE(ncmpc.shows("Playing: Track 4")) << ncmpc.screen();
}

}  // namespace

namespace {

// A frame that player 1 itself sends on a shared line (as if its own
// buttons were pressed) plays a song the queue does not hold: it joins the
// queue as its current song, and an `mpc idle` is woken for it. busmon on
// the same line carries the frame in its script and prints it as it ends.
// (How soon the queue shows it is bench/mpd_play's `button` figure.)
TEST_F(MpdDaemon, ChangerOwnFrameWakesMpcIdle) {
    std::string line = shared_line("mpdidle");
    std::vector<std::string> shared = {"LPTBUS_PORT=sim:" + line, "LPTBUS_SIM_CLOCK=real"};
    std::vector<std::string> changers_env = shared;
    changers_env.push_back("LPTBUS_SIM_PLAYERS=1");
    spawn(BUSCHANGERS_PATH, {}, "", changers_env);
    start({"LPTBUS_PORT=sim:" + line, "LPTBUS_SIM_PLAYERS="});
    queue_disc();
    // Until the current disc's track lengths are known, each one learnt
    // changes the queue (and would wake the idle for that).
    bool lengths = wait_until(10, [&] {
        ProcessResult r = client({"-f", "%time%", "playlist"});
        return r.status == 0 && !r.out.empty() && r.out.find("\n\n") == std::string::npos && r.out[0] != '\n';
    });
    ASSERT_TRUE(lengths) << "the disc's track lengths were not learnt in time";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    Started &idle = spawn(mpc, {"-h", sock, "idle"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // "playing disc 2 trk 3 len 4:05" from player 1's reply address.
    const std::string frame = "100110000101000000000010000000110000010000000101";
    Started &monitor = spawn(BUSMON_PATH, {}, "1000 frame " + frame + "\n", shared);

    // Within 10 s (a bound for a hang, not a figure).
    bool frame_seen = false, woken = false;
    std::string monitor_out, idle_out;
    for (double until = now_s() + 10; now_s() < until && !(frame_seen && woken);) {
        pollfd fds[2] = {{monitor.out, POLLIN, 0}, {idle.out, POLLIN, 0}};
        if (poll(fds, 2, 100) <= 0)
            continue;
        char buf[4096];
        if (fds[0].revents) {
            ssize_t n = read(monitor.out, buf, sizeof buf);
            if (n > 0)
                monitor_out.append(buf, size_t(n));
            frame_seen = monitor_out.find('\n') != std::string::npos;
        }
        if (fds[1].revents) {
            ssize_t n = read(idle.out, buf, sizeof buf);
            if (n > 0) {
                idle_out.append(buf, size_t(n));
                woken = true;
            }
        }
    }
    // The song joined the queue.
    EXPECT_EQ(idle_out, "playlist\nplayer\n");
    ASSERT_TRUE(frame_seen && woken) << "busmon: " << monitor_out << " mpc: " << idle_out;
    // The state it woke for is the changer's own: the song at the queue's
    // end (it had no current song), and current.
    ProcessResult r = client({"-f", "%album% %title%", "current"});
    EXPECT_EQ(r.out, "Twelve Track 3\n");
    r = client({"-f", "%file%", "playlist"});
    EXPECT_EQ(r.out, "Disc 001/Track 01\nDisc 001/Track 02\nDisc 001/Track 03\nDisc 001/Track 04\n"
                     "Disc 001/Track 05\nDisc 002/Track 03\n");
    EXPECT_NE(client({"status"}).out.find("[playing] #6/6"), std::string::npos);

    stop();
}

// Short tracks on two discs, for playing a whole queue in seconds.
const char *short_magazine = "slots 2\n1: 0:02 0:02 0:02 0:02\n2: 0:02 0:02 0:02\n";

std::string lines(const std::vector<std::string> &list) {
    std::string out;
    for (auto &l : list)
        out += l + "\n";
    return out;
}

// mpc builds a queue of songs from two discs, with MPD's edits and a
// stored playlist; played, the changer plays exactly the queue's songs in
// order, a song on the other disc after the changer's disc change, and
// the changer's own next track (when it is not the queue's next) cut off
// by the next song's play_dt.
TEST_F(MpdDaemon, MpcBuildsAQueueOfTwoDiscsAndTheChangerPlaysItInOrder) {
    std::ofstream(dir + "/magazine") << short_magazine;
    start({"LPTBUS_SIM_MAGAZINE=" + dir + "/magazine"}, "", 2, nullptr);
    struct Edit {
        std::vector<std::string> args;
        std::string files;  // the queue afterwards, as D/T
    } edits[] = {
        {{"clear"}, ""},
        {{"findadd", "track", "3"}, "1/3 2/3"},
        {{"add", "Disc 001/Track 01"}, "1/3 2/3 1/1"},
        {{"add", "Disc 002"}, "1/3 2/3 1/1 2/1 2/2 2/3"},
        {{"del", "6"}, "1/3 2/3 1/1 2/1 2/2"},
        {{"move", "3", "1"}, "1/1 1/3 2/3 2/1 2/2"},
        {{"save", "two"}, "1/1 1/3 2/3 2/1 2/2"},
        {{"clear"}, ""},
        {{"load", "two"}, "1/1 1/3 2/3 2/1 2/2"},
    };
    auto short_files = [&] {
        return std::regex_replace(std::regex_replace(files(), std::regex("Disc 00(\\d)/Track 0(\\d)\n"), "$1/$2 "),
                                  std::regex(" $"), "");
    };
    for (const Edit &e : edits) {
        ProcessResult r = client(e.args);
        EXPECT_EQ(r.status, 0) << e.args[0] << ": " << r.err;
        EXPECT_EQ(short_files(), e.files) << e.args[0];
    }
    EXPECT_EQ(client({"lsplaylists"}).out, "Disc 1\nDisc 2\ntwo\n");
    // shuffle: the same songs in another order (of five, the same order
    // one time in 120: tried again then).
    const std::string before = short_files();
    for (int i = 0; i < 3 && short_files() == before; ++i)
        EXPECT_EQ(client({"shuffle"}).status, 0);
    const std::string shuffled = short_files();
    EXPECT_NE(shuffled, before);
    auto sorted = [](const std::string &list) {
        std::istringstream in(list);
        std::vector<std::string> songs{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
        std::sort(songs.begin(), songs.end());
        return songs;
    };
    EXPECT_EQ(sorted(shuffled), sorted(before)) << shuffled;
    EXPECT_EQ(client({"clear"}).status, 0);
    EXPECT_EQ(client({"load", "two"}).status, 0);
    EXPECT_EQ(client({"rm", "two"}).status, 0);
    EXPECT_EQ(client({"lsplaylists"}).out, "Disc 1\nDisc 2\n");

    Started &watching = watch();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(client({"-q", "play", "1"}).status, 0);
    // insert: after the current song.
    EXPECT_EQ(client({"insert", "Disc 001/Track 02"}).status, 0);
    EXPECT_EQ(short_files(), "1/1 1/2 1/3 2/3 2/1 2/2");
    EXPECT_TRUE(wait_until(30, [&] { return client({"status"}).out.find("[playing]") == std::string::npos; }));
    EXPECT_TRUE(wait_until(5, [&] { return line_state() == "stopped disc 2 track 1"; })) << line_state();
    EXPECT_EQ(lines(plays(watching)),
              lines({"> play_dt 1 1", "playing 1/1",
                     "playing 1/2",                                // the changer's own: the queue's next
                     "playing 1/3",                                // again
                     "playing 1/4", "> play_dt 2 3", "playing 2/3",  // not: cut off
                     "stop", "> play_dt 2 1", "playing 2/1",       // the disc's end: the next song
                     "playing 2/2",                                // the changer's own, the queue's next
                     "playing 2/3", "> stop", "stop"}));           // past the queue's end
    EXPECT_EQ(client({"status"}).out, options_line);
}

// The songs the changer played whole, from what the watch saw (plays()):
// each `playing` that no command of lptbusd's cut off at once.
std::vector<std::string> played_whole(const std::vector<std::string> &seen) {
    std::vector<std::string> out;
    for (size_t i = 0; i < seen.size(); ++i)
        if (seen[i].rfind("playing ", 0) == 0 && (i + 1 == seen.size() || seen[i + 1].rfind("> ", 0) != 0))
            out.push_back(seen[i].substr(8));
    return out;
}

// mpc random on: the changer plays each of the queue's songs once, in an
// order of the queue's own (a permutation of its songs); the changer's own
// next tracks that are not the queue's next are cut off as in order.
TEST_F(MpdDaemon, MpcRandomPlaysEachSongOnceOnTheLine) {
    std::ofstream(dir + "/magazine") << short_magazine;
    start({"LPTBUS_SIM_MAGAZINE=" + dir + "/magazine"}, "", 2, nullptr);
    for (const char *song : {"Disc 001/Track 01", "Disc 001/Track 03", "Disc 002/Track 01", "Disc 002/Track 03"})
        EXPECT_EQ(client({"add", song}).status, 0) << song;
    EXPECT_EQ(client({"random", "on"}).status, 0);
    Started &watching = watch();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(client({"-q", "play"}).status, 0);
    EXPECT_TRUE(wait_until(30, [&] { return client({"status"}).out.find("[playing]") == std::string::npos; }));
    EXPECT_TRUE(wait_until(5, [&] { return line_state().rfind("stopped", 0) == 0; })) << line_state();
    std::vector<std::string> seen = plays(watching);
    std::vector<std::string> whole = played_whole(seen);
    std::vector<std::string> sorted = whole;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"1/1", "1/3", "2/1", "2/3"})) << lines(seen);
    // The queue itself stays in its order, and stopped after its end.
    EXPECT_EQ(files(), "Disc 001/Track 01\nDisc 001/Track 03\nDisc 002/Track 01\nDisc 002/Track 03\n");
    EXPECT_EQ(client({"status"}).out, "volume: n/a   repeat: off   random: on    single: off   consume: off\n");
}

// lptbusd killed (SIGKILL) at random moments while a client edits the
// queue and a stored playlist as fast as it is answered: after each kill
// the queue and the playlist are whole, with every edit that was answered
// and perhaps the one under way, never a part of one.
TEST_F(MpdDaemon, KilledAtRandomMomentsWhileAClientEditsItLosesNothing) {
    std::ofstream(dir + "/magazine") << short_magazine;
    const std::vector<std::string> settings = {"LPTBUS_SIM_MAGAZINE=" + dir + "/magazine",
                                               "LPTBUS_STATE_DIR=" + dir + "/state"};
    std::vector<std::string> queue, mine;
    // An edit as the server does it (one it refuses changes nothing).
    auto apply = [&](const std::string &line) {
        std::smatch m;
        if (std::regex_match(line, m, std::regex("add \"(.*)\"")))
            queue.push_back(m[1]);
        else if (line == "delete 0" && !queue.empty())
            queue.erase(queue.begin());
        else if (line == "move 0 1" && queue.size() >= 2)
            std::swap(queue[0], queue[1]);
        else if (std::regex_match(line, m, std::regex("playlistadd mine \"(.*)\"")))
            mine.push_back(m[1]);
        else if (line == "playlistdelete mine 0" && !mine.empty())
            mine.erase(mine.begin());
    };
    auto listed = [](const std::string &out) {
        std::vector<std::string> files;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            files.push_back(l.rfind("file: ", 0) == 0 ? l.substr(6) : l);
        return files;
    };
    std::mt19937 rng(29);
    std::string pending;  // the edit under way at the kill, if any
    // Players 2 and 3 are not there: their questions at start are given up
    // on soon.
    daemon_args = {"--timeout=200"};
    int answered = 0, rounds_with_edits = 0;
    for (int round = 0; round <= 20; ++round) {
        SCOPED_TRACE("after kill " + std::to_string(round));
        // The queue is there as soon as the server answers.
        start(settings, "", 0, nullptr);
        if (HasFatalFailure())
            return;
        std::vector<std::string> got_queue = listed(client({"-f", "%file%", "playlist"}).out);
        ProcessResult pl = client({"-f", "%file%", "playlist", "mine"});
        std::vector<std::string> got_mine = pl.status == 0 ? listed(pl.out) : std::vector<std::string>{};
        bool whole = got_queue == queue && got_mine == mine;
        if (!whole && !pending.empty()) {
            apply(pending);
            whole = got_queue == queue && got_mine == mine;
        }
        EXPECT_TRUE(whole) << "pending: " << pending << "\nqueue: " << lines(got_queue) << "expected: " << lines(queue)
                           << "mine: " << lines(got_mine) << "expected: " << lines(mine);
        queue = got_queue;
        mine = got_mine;
        if (round == 20)
            break;
        // The client edits at once; the library comes with the scan of the
        // magazine, and until then its adds are refused. The kill comes
        // once the library is there, at a moment of the seeded run's.
        const std::string log = dir + "/edits";
        Started &editor = spawn(python, {EDIT_LOOP, sock, std::to_string(round), log});
        EXPECT_TRUE(wait_until(10, [&] { return client({"lsplaylists"}).out.find("Disc 2\n") != std::string::npos; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 500));
        kill(daemon.pid, SIGKILL);
        ProcessResult killed = finish_program(daemon, 0, 10);
        started = false;
        EXPECT_EQ(killed.status, 128 + SIGKILL);
        EXPECT_EQ(killed.err.find("not restored"), std::string::npos) << killed.err;
        ProcessResult edits = finish_program(editor, 0, 20);
        EXPECT_EQ(edits.status, 0) << edits.err;
        pending.clear();
        std::istringstream in(read_file(log));
        int done = 0;
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("> ", 0) == 0) {
                pending = l.substr(2);
            } else {
                if (l == "ok")
                    apply(pending), ++done;
                pending.clear();
            }
        }
        answered += done;
        rounds_with_edits += done > 0;
    }
    // Most kills came while edits were being answered.
    EXPECT_GE(rounds_with_edits, 15);
    EXPECT_GE(answered, 200);
    // A clean restart keeps them too; the changer, stopped after it,
    // decides that the queue is stopped, at the song it had.
    EXPECT_EQ(client({"-q", "play", "2"}).status, 0);
    EXPECT_NE(ask(sock, "status").find("\nstate: play\nsong: 1\n"), std::string::npos);
    stop();
    start(settings, "", 0, nullptr);
    EXPECT_EQ(listed(client({"-f", "%file%", "playlist"}).out), queue);
    EXPECT_EQ(listed(client({"-f", "%file%", "playlist", "mine"}).out), mine);
    EXPECT_TRUE(wait_until(5, [&] { return ask(sock, "status").find("\nstate: stop\nsong: 1\n") != std::string::npos; }))
        << ask(sock, "status");
    // The state folder holds the files, and no temporary is left.
    ProcessResult ls = run_program("/bin/ls", {"-A", dir + "/state/mpd/player1", dir + "/state/mpd/player1/playlists"});
    EXPECT_EQ(ls.out, dir + "/state/mpd/player1:\nplaylists\nqueue.json\n\n" + dir +
                          "/state/mpd/player1/playlists:\nmine.m3u\n");
}

// The options are lptbusd's, on the line: repeat with single plays the
// song again, consume takes each song heard from the queue, crop keeps the
// current song alone, random and the rest show in status.
TEST_F(MpdDaemon, MpcOptionsAndCropOnTheLine) {
    std::ofstream(dir + "/magazine") << short_magazine;
    start({"LPTBUS_SIM_MAGAZINE=" + dir + "/magazine"}, "", 2, nullptr);
    queue_disc();
    for (const char *option : {"repeat", "single"})
        EXPECT_EQ(client({option, "on"}).status, 0) << option;
    Started &watching = watch();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(client({"-q", "play", "2"}).status, 0);
    // Once again, and once more.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_EQ(client({"single", "off"}).status, 0);
    EXPECT_EQ(client({"consume", "on"}).status, 0);
    ProcessResult r = client({"-f", "%file%", "current"});
    EXPECT_EQ(r.out, "Disc 001/Track 02\n");
    // The song ends: gone from the queue, the changer's next track is the
    // queue's next.
    EXPECT_TRUE(wait_until(4, [&] { return files() == "Disc 001/Track 01\nDisc 001/Track 03\nDisc 001/Track 04\n"; }))
        << files();
    EXPECT_EQ(client({"crop"}).status, 0);
    EXPECT_EQ(files(), "Disc 001/Track 03\n");
    std::string shown = client({"random", "on"}).out;
    EXPECT_EQ(shown.substr(shown.rfind("volume:")),
              "volume: n/a   repeat: on    random: on    single: off   consume: on \n");
    EXPECT_EQ(client({"-q", "stop"}).status, 0);
    std::vector<std::string> seen = plays(watching);
    const std::vector<std::string> first = {"> play_dt 1 2", "playing 1/2", "playing 1/3", "> play_dt 1 2",
                                            "playing 1/2", "playing 1/3", "> play_dt 1 2", "playing 1/2",
                                            "playing 1/3"};
    ASSERT_GE(seen.size(), first.size()) << lines(seen);
    EXPECT_EQ(lines(std::vector<std::string>(seen.begin(), seen.begin() + first.size())), lines(first));
    EXPECT_EQ(seen.back(), "stop") << lines(seen);
}

}  // namespace

namespace {

// SIGHUP reads the catalogue again; a file with a mistake, or nested too
// deep for any catalogue, is refused and the one before stays. Idle clients
// hear of the new names.
TEST_F(MpdDaemon, SighupReadsTheCatalogueAgain) {
    start();
    queue_disc();
    EXPECT_EQ(client({"-f", "%title%", "playlist"}).out.substr(0, 8), "Opening\n");
    std::ofstream(dir + "/catalogue.toml") << "[player.1.disc.1]\nalbum = \"Renamed\"\ntracks = [\"New Opening\"]\n";
    Started &idle = spawn(mpc, {"-h", sock, "idle", "playlist"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(daemon.pid, SIGHUP);
    ProcessResult woke = finish_program(idle, 0, 10);
    EXPECT_FALSE(woke.timed_out) << "mpc idle was not woken";
    EXPECT_EQ(woke.out, "playlist\n");
    EXPECT_EQ(client({"-f", "%album%: %title%", "playlist"}).out.substr(0, 30), "Renamed: New Opening\nRenamed: ");
    EXPECT_EQ(client({"lsplaylists"}).out.substr(0, 17), "Disc 1: Renamed\nD");

    // Each bad file is refused (once the log says so, the SIGHUP has been
    // handled), and the catalogue before stays.
    const std::string path = dir + "/catalogue.toml";
    struct {
        std::string text, why;
    } bad_files[] = {
        {"[player.1.disc.1]\nalbm = \"Typo\"\n", ":2: unknown key 'albm' (artist, album, date, genre, cover, tracks)"},
        {"a" + a_million_dots() + " = 1\n", ":1: nested more than 32 levels deep"},
    };
    for (auto &bad : bad_files) {
        std::ofstream(path) << bad.text;
        kill(daemon.pid, SIGHUP);
        EXPECT_TRUE(wait_for_log("lptbusd: catalogue not read again, the one before stays: " + path + bad.why + "\n", 10))
            << log;
        EXPECT_EQ(client({"-f", "%album%: %title%", "playlist"}).out.substr(0, 30), "Renamed: New Opening\nRenamed: ");
    }
    std::string err = stop();
    EXPECT_NE(err.find("lptbusd: MPD catalogue " + path + " read again\n"), std::string::npos) << err;
}

// A catalogue that cannot be read at start does not stop the daemon: the
// bus is served, the MPD clients see slot numbers, the log says why in one
// line, and SIGHUP reads the file once it is right (or once it exists).
TEST_F(MpdDaemon, ACatalogueThatCannotBeReadAtStartWaitsForSighup) {
    const std::string deep = "[a" + a_million_dots() + "]\n";
    struct Case {
        const char *what;
        std::string text;  // "": no file
        std::string why;   // after the path
    } cases[] = {
        {"a typing error", "[player.1.disc.1]\nalbm = \"Typo\"\n",
         ":2: unknown key 'albm' (artist, album, date, genre, cover, tracks)"},
        {"nested a million levels", deep, ":1: nested more than 32 levels deep"},
        {"missing", "", ": No such file or directory"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string path = dir + "/catalogue.toml";
        unlink(path.c_str());
        start({}, "", 7, k.text.empty() ? nullptr : k.text.c_str());
        if (HasFatalFailure())
            return;
        queue_disc();
        EXPECT_EQ(client({"-f", "%album%: %title%", "current"}).out, "");
        EXPECT_EQ(client({"-f", "%title%", "playlist"}).out.substr(0, 8), "Track 1\n");
        EXPECT_EQ(line_state(), "stopped disc 1 track 1");
        std::ofstream(path) << catalogue_text;
        kill(daemon.pid, SIGHUP);
        EXPECT_TRUE(wait_until(5, [&] { return client({"-f", "%title%", "playlist"}).out.substr(0, 8) == "Opening\n"; }));
        std::string err = stop();
        EXPECT_NE(err.find("lptbusd: MPD catalogue not read, going on without it: " + path + k.why + "\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("lptbusd: MPD catalogue " + path + " read\n"), std::string::npos) << err;
    }
}

// Each configured server opens at start, before its changer answers:
// status says the changer does not answer, and a changer switched on later
// plays at once.
TEST_F(MpdDaemon, ServersOpenBeforeTheChangersAnswer) {
    std::string line = shared_line("mpdlate");
    daemon = start_program(LPTBUSD_PATH, {}, "", env({"LPTBUS_PORT=sim:" + line, "LPTBUS_SIM_PLAYERS="}));
    started = true;
    ASSERT_TRUE(wait_until(10, [&] { return exists(sock); })) << "no MPD server";
    ProcessResult r = client({"status"});
    EXPECT_EQ(r.out, options_line + "ERROR: player 1 does not answer\n");
    EXPECT_EQ(r.status, 0) << r.err;

    spawn(BUSCHANGERS_PATH, {}, "", {"LPTBUS_PORT=sim:" + line, "LPTBUS_SIM_CLOCK=real", "LPTBUS_SIM_PLAYERS=1"});
    // Its library comes with its discs.
    EXPECT_TRUE(wait_until(10, [&] { return client({"add", "Disc 001"}).status == 0; }));
    r = client({"play"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wait_until(5, [&] { return line_state() == "playing disc 1 track 1"; })) << line_state();
    EXPECT_EQ(client({"status"}).out.find("ERROR"), std::string::npos);
}

// A paused changer is still paused after lptbusd restarts, though the mode
// it is asked at start says only "not playing": lptbusd kept the pause in
// its state folder. One that another sender stopped meanwhile (the
// changer goes back to track 1) shows as stopped.
TEST_F(MpdDaemon, APauseOutlivesARestart) {
    std::string line = shared_line("mpdpause");
    const std::vector<std::string> on_line = {"LPTBUS_PORT=sim:" + line, "LPTBUS_SIM_PLAYERS=",
                                              "LPTBUS_STATE_DIR=" + dir + "/state"};
    spawn(BUSCHANGERS_PATH, {}, "", {"LPTBUS_PORT=sim:" + line, "LPTBUS_SIM_CLOCK=real", "LPTBUS_SIM_PLAYERS=1"});
    start(on_line);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(client({"add", "Disc 001"}).status, 0);
    EXPECT_EQ(client({"play", "3"}).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // some time frames: a position
    EXPECT_EQ(client({"pause"}).status, 0);
    auto ctl_status = [&] {
        std::string out = run_program(LPTBUSCTL_PATH, {"status"}, "", {"LPTBUS_SOCKET=" + ctl_sock}).out;
        return out.substr(0, out.find('\n') + 1);
    };
    std::string ctl_before = ctl_status(), mpc_before = client({"status"}).out;
    EXPECT_TRUE(std::regex_match(ctl_before, std::regex("player 1: paused disc 1 track 3 00:0[1-9] of 02:58\n")))
        << ctl_before;
    EXPECT_TRUE(std::regex_match(mpc_before, std::regex("The Simulated - Third Time\n\\[paused\\]  #3/5   0:0[1-9]/2:58 "
                                                        "\\(\\d%\\)\n" + options_line)))
        << mpc_before;

    stop();
    start(on_line);
    ASSERT_FALSE(HasFatalFailure());
    // Paused where it was (the track's length, which its `playing` frame
    // told before the restart, is not known yet).
    const std::string paused_at = ctl_before.substr(0, ctl_before.find(" of "));
    EXPECT_TRUE(wait_until(10, [&] { return ctl_status().rfind(paused_at, 0) == 0; })) << ctl_status();
    EXPECT_EQ(client({"status"}).out, mpc_before);

    // Stopped while lptbusd was away; and what it kept is damaged: told,
    // and written anew.
    std::string err = stop();
    EXPECT_EQ(err.find("paused.json"), std::string::npos) << err;
    // (already_did_that: a try before was taken, its answer not heard.)
    ProcessResult stopped;
    EXPECT_TRUE(wait_until(10, [&] {
        stopped = run_program(BUSCMD_PATH, {"-t", "500", "stop"}, "", {"LPTBUS_PORT=sim:" + line, "LPTBUS_SIM_CLOCK=real"});
        return stopped.out == "player 0: stop\n" || stopped.out == "player 0: already_did_that\n";
    })) << stopped.out << stopped.err;
    const std::string kept = dir + "/state/paused.json";
    std::ofstream(kept) << "{\"paused\":[{\"player\":9}]}";
    start(on_line);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(line_state(), "stopped disc 1 track 1");
    EXPECT_EQ(client({"status"}).out, options_line);
    EXPECT_EQ(read_file(kept), "{\"paused\":[]}\n");
    err = stop();
    EXPECT_NE(err.find("lptbusd: " + kept + ": not a list of pauses; no pause is kept from before the start\n"),
              std::string::npos)
        << err;
}

// An error of the changer shows in mpc's status until mpc clearerror, or
// until the changer carries out a command.
TEST_F(MpdDaemon, ClearerrorAndASuccessEndAnError) {
    start();
    queue_disc();
    auto refuse = [&] {
        ProcessResult r = run_program(LPTBUSCTL_PATH, {"send", "play_dt", "1", "99"}, "", {"LPTBUS_SOCKET=" + ctl_sock});
        EXPECT_NE(r.out.find("invalid_disc_or_track"), std::string::npos) << r.out << r.err;
    };
    const std::string error = "ERROR: the changer answered invalid_disc_or_track\n";
    refuse();
    EXPECT_EQ(client({"status"}).out, options_line + error);
    EXPECT_EQ(client({"status"}).out, options_line + error);
    ProcessResult r = client({"clearerror"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(client({"status"}).out, options_line);
    refuse();
    EXPECT_EQ(client({"status"}).out, options_line + error);
    r = client({"play"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
    EXPECT_EQ(line_state(), "playing disc 1 track 1");
}

// A changer that is off: status says so, play switches it on and plays.
TEST_F(MpdDaemon, PlaySwitchesAChangerThatIsOffOn) {
    start();
    queue_disc();
    ProcessResult off = run_program(LPTBUSCTL_PATH, {"send", "power_off"}, "", {"LPTBUS_SOCKET=" + ctl_sock});
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(client({"status"}).out, options_line + "ERROR: player 1 is off\n");
    ProcessResult r = client({"play"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(elapsed_as_t(r.out), "The Simulated - Opening\n[playing] #1/5   T/4:12 (0%)\n" + options_line);
    EXPECT_EQ(line_state(), "playing disc 1 track 1");
}

// The private choice: a Unix socket of the JSON socket's mode. A web
// page's POST of "play" gets nothing done, and is told in the log.
TEST_F(MpdDaemon, AWebPagesPostGetsNothingDone) {
    start();
    struct stat st;
    ASSERT_EQ(stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ProcessResult r = run_program(python, {INTRUDERS, "post", sock});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "post: no HTTP answer: OK MPD 0.23.0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(wait_until(1, [&] { return line_state() != "stopped disc 1 track 1"; })) << line_state();
    std::string err = stop();
    EXPECT_NE(err.find("lptbusd: MPD server for player 1: closed a connection from uid " + std::to_string(getuid()) +
                       " that spoke HTTP\n"),
              std::string::npos)
        << err;
}

// Password guesses are answered ever more slowly, and told in the log.
TEST_F(MpdDaemon, PasswordGuessesAreSlowedAndTold) {
    password = "hunter2";
    start({"LPTBUS_MPD_PASSWORD=hunter2", "LPTBUS_MPD_PASSWORD_DELAY=200"});
    ProcessResult r = run_program(python, {INTRUDERS, "guess", sock, "hunter2", "200", "guess1", "guess2", "guess3"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "password guess1: [3@0] {password} incorrect password (waited at least 0.2 s)\n"
              "password guess2: [3@0] {password} incorrect password (waited at least 0.4 s)\n"
              "password guess3: [3@0] {password} incorrect password (waited at least 0.8 s)\n"
              "password hunter2: state stop\n");
    EXPECT_EQ(r.err, "");
    std::string err = stop();
    EXPECT_NE(err.find("lptbusd: MPD server for player 1: wrong password from uid " + std::to_string(getuid()) + "\n"),
              std::string::npos)
        << err;
}

}  // namespace

namespace {

// Every setting the MPD front end reads is in lptbusd(8) and in
// docs/mpd.md, and lptbusd --help points to them.
// A setting out of its range stops lptbusd at start, in one line naming it
// and its range.
TEST(MpdSettings, OutOfRangeStopsTheStart) {
    struct {
        std::string setting, range;
    } cases[] = {
        {"LPTBUS_MPD_MAX_CLIENTS=0", "1 to 100000"},
        {"LPTBUS_MPD_MAX_LINE=1023", "1024 to 16777216"},
        {"LPTBUS_MPD_MAX_COMMAND_LIST=x", "1024 to 1073741824"},
        {"LPTBUS_MPD_MAX_LIST_COMMANDS=16777217", "1 to 16777216"},
        {"LPTBUS_MPD_MAX_OUTPUT=65535", "65536 to 1073741824"},
        {"LPTBUS_MPD_MAX_OUTPUT_ALL=4194303", "4194304 to 17179869184"},  // at least MAX_OUTPUT
        {"LPTBUS_MPD_MAX_INPUT=65536", "65537 to 1073741824"},            // more than MAX_LINE
        {"LPTBUS_MPD_PASSWORD_DELAY=60001", "0 to 60000"},
        {"LPTBUS_MPD_MAX_CATALOGUE=1023", "1024 to 1073741824"},
        {"LPTBUS_MPD_MAX_CATALOGUE_DEPTH=6", "7 to 256"},
        {"LPTBUS_MPD_MAX_CATALOGUE_DEPTH=257", "7 to 256"},
        {"LPTBUS_MPD_MAX_COVER=1023", "1024 to 1073741824"},
    };
    const std::string dir = scratch_path("settings");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string sock = dir + "/lptbusd.sock";
    for (auto &k : cases) {
        size_t eq = k.setting.find('=');
        ProcessResult r = run_program_within(10, LPTBUSD_PATH, {}, "",
                                             {"LPTBUS_SIM_CLOCK=real", "LPTBUS_SOCKET=" + sock, "LPTBUS_MPD_1=off",
                                              "LPTBUS_MPD_2=off", "LPTBUS_MPD_3=off", k.setting});
        EXPECT_EQ(r.status, 1) << k.setting;
        EXPECT_EQ(r.err, "lptbusd: " + k.setting.substr(0, eq) + " must be " + k.range + " (" + k.setting.substr(eq + 1) +
                             ")\n");
    }
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(MpdSettings, EachIsInTheManualAndTheGuide) {
    const std::string source = read_file(LPTBUS_SOURCE_DIR "/lptbusd/mpd/front_end.cpp");
    const std::string manual = read_file(LPTBUS_SOURCE_DIR "/docs/lptbusd.8");
    const std::string guide = read_file(LPTBUS_SOURCE_DIR "/docs/mpd.md");
    ASSERT_FALSE(source.empty());
    std::set<std::string> names = {"LPTBUS_MPD_1", "LPTBUS_MPD_2", "LPTBUS_MPD_3"};
    std::regex setting("\"(LPTBUS_MPD(_[A-Z0-9_]*[A-Z0-9])?)");
    for (auto it = std::sregex_iterator(source.begin(), source.end(), setting); it != std::sregex_iterator(); ++it)
        names.insert((*it)[1]);
    EXPECT_GE(names.size(), 13u);  // the addresses, the password, its wait, the catalogue and the bounds
    for (const std::string &name : names) {
        EXPECT_NE(manual.find(name), std::string::npos) << name << " is not in lptbusd(8)";
        EXPECT_NE(guide.find(name), std::string::npos) << name << " is not in docs/mpd.md";
    }
    for (const char *topic : {"SIGHUP", "6600", "catalogue", "Unix socket"}) {
        EXPECT_NE(manual.find(topic), std::string::npos) << topic;
    }
    ProcessResult help = run_program(LPTBUSD_PATH, {"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *topic : {"127.0.0.1:6600", "LPTBUS_MPD_1", "LPTBUS_MPD=off", "LPTBUS_MPD_PASSWORD",
                              "LPTBUS_MPD_CATALOGUE", "SIGHUP", "LPTBUS_MPD_MAX_*", "lptbusd(8)"})
        EXPECT_NE(help.out.find(topic), std::string::npos) << topic << "\n" << help.out;
}

}  // namespace

namespace {

// The catalogue's bounds as set: a file past them is not read.
TEST_F(MpdDaemon, TheCataloguesBoundsAsSet) {
    const std::string path = dir + "/catalogue.toml";
    struct {
        std::string setting, text, why;
    } cases[] = {
        {"LPTBUS_MPD_MAX_CATALOGUE=1024", std::string(catalogue_text) + std::string(2000, '#') + "\n",
         ": larger than 1024 bytes"},
        {"LPTBUS_MPD_MAX_CATALOGUE_DEPTH=7", "[a.b.c.d.e.f.g]\n", ":1: nested more than 7 levels deep"},
    };
    for (auto &k : cases) {
        std::ofstream(path) << k.text;
        daemon = start_program(LPTBUSD_PATH, {}, "", env({k.setting, "LPTBUS_MPD_CATALOGUE=" + path}));
        started = true;
        EXPECT_TRUE(wait_for_log("lptbusd: MPD catalogue not read, going on without it: " + path + k.why + "\n", 10))
            << k.setting << "\n"
            << log;
        stop();
    }
}

// A cover larger than LPTBUS_MPD_MAX_COVER is not served, and the log says
// why once.
TEST_F(MpdDaemon, ACoverPastItsBoundIsNotServed) {
    start({"LPTBUS_MPD_MAX_COVER=30007"});  // the cover is 30008 bytes
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(ask(sock, "albumart \"Disc 001\" 0"), "ACK [50@0] {albumart} No file exists\n");
    std::string err = stop();
    const std::string line = "lptbusd: cover of player 1 disc 1 not served: " + dir + "/cover.png: larger than 30007 bytes\n";
    size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
}

// albumart and readpicture take a library song's path or its folder, as
// clients ask for a folder's cover.
TEST_F(MpdDaemon, CoverOfALibrarySongOrFolder) {
    start();
    for (const char *request : {"albumart \"Disc 001\" 0", "albumart \"Disc 001/\" 0", "albumart \"Disc 001//\" 0",
                                "albumart \"Disc 001/Track 03\" 0", "albumart \"Disc 001//Track 03\" 0"}) {
        std::string r = ask(sock, request);
        EXPECT_EQ(r.substr(0, 27), "size: 30008\nbinary: 8192\n\x89P") << request;
    }
    EXPECT_EQ(ask(sock, "readpicture \"Disc 001/Track 01\" 30000").substr(0, 42),
              "size: 30008\ntype: image/png\nbinary: 8\ncccc");
    EXPECT_EQ(ask(sock, "albumart \"Disc 002\" 0"), "ACK [50@0] {albumart} No file exists\n");
    EXPECT_EQ(ask(sock, "albumart \"Disc 1\" 0"), "ACK [50@0] {albumart} No such file\n");
    // update starts a scan: the first, at start, was number 1.
    EXPECT_EQ(ask(sock, "update"), "updating_db: 2\nOK\n");
}

}  // namespace
