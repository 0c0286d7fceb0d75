// lptbusd's MPD front end as a real process, driven by real clients from
// Debian's packages: mpc, python-mpd2's asyncio client (the calls of Home
// Assistant's mpd integration) and ncmpc in tmux. The simulated changers
// run on the real clock; what they do on the line is read back with
// lptbusctl.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "installed.h"
#include "run.h"

namespace {

const std::string mpc = "/usr/bin/mpc";
const std::string python = "/usr/bin/python3";  // Debian's, which has python3-mpd
const std::string tmux = "/usr/bin/tmux";

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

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
    Started daemon;
    bool started = false;

    void SetUp() override {
        for (auto &p : {mpc, python, tmux, std::string("ncmpc")})
            LPTBUS_NEEDS_PROGRAM(p, "lptbusd's MPD front end is tested with real clients");
        dir = scratch_path(::testing::UnitTest::GetInstance()->current_test_info()->name());
        mkdir(dir.c_str(), 0700);
        sock = dir + "/mpd1.sock";
        ctl_sock = dir + "/lptbusd.sock";
    }
    void TearDown() override {
        if (started) {
            ProcessResult r = finish_program(daemon, SIGTERM);
            EXPECT_EQ(r.status, 0) << r.err;
        }
    }

    std::vector<std::string> env(std::vector<std::string> extra = {}) {
        std::vector<std::string> e = {"LPTBUS_SIM_CLOCK=real", "LPTBUS_SOCKET=" + ctl_sock, "LPTBUS_MPD_1=" + sock,
                                      "LPTBUS_MPD_2=off", "LPTBUS_MPD_3=off"};
        for (auto &x : extra)
            e.push_back(x);
        return e;
    }

    // Starts lptbusd and waits until player 1's server lists the discs.
    void start(std::vector<std::string> extra = {}, const std::string &script = "", int discs = 7) {
        std::ofstream(dir + "/cover.png") << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(30000, 'c');
        std::ofstream(dir + "/catalogue.toml") << catalogue_text;
        extra.push_back("LPTBUS_MPD_CATALOGUE=" + dir + "/catalogue.toml");
        daemon = start_program(LPTBUSD_PATH, {}, script, env(extra));
        started = true;
        double until = now_s() + 10;
        while (now_s() < until) {
            if (exists(sock)) {
                ProcessResult r = run_program(mpc, {"-h", password.empty() ? sock : password + "@" + sock, "lsplaylists"});
                if (r.status == 0 && std::count(r.out.begin(), r.out.end(), '\n') >= discs)
                    return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "player 1's MPD server did not list its discs in time";
    }

    ProcessResult client(std::vector<std::string> args) {
        args.insert(args.begin(), {"-h", sock});
        return run_program(mpc, args);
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

const std::string options_line = "volume: n/a   repeat: off   random: off   single: off   consume: off\n";

// mpc's output with the elapsed time (which runs on the real clock) as
// "T".
std::string elapsed_as_t(const std::string &out) {
    return std::regex_replace(out, std::regex("\\d+:\\d\\d/"), "T/");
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
         "The Simulated;First Light;Opening;1;1999;changer://1/1/1\n"
         "The Simulated;First Light;Second Wind;2;1999;changer://1/1/2\n"
         "The Simulated;First Light;Third Time;3;1999;changer://1/1/3\n"
         "The Simulated;First Light;Four Walls;4;1999;changer://1/1/4\n"
         "The Simulated;First Light;Coda;5;1999;changer://1/1/5\n",
         0, ""},
        {{"lsplaylists"},
         "Disc 1: The Simulated - First Light\nDisc 2: Twelve\nDisc 3\nDisc 5\nDisc 6\nDisc 8\nDisc 9\n", 0, ""},
        {{"load", "Disc 2: Twelve"}, "loading: Disc 2: Twelve\n", 0, "playing disc 2 track 1"},
        {{"-f", "[%album%: ]%title%", "current"}, "Twelve: One\n", 0, ""},
        {{"-f", "%title%", "playlist"},
         "One\nTrack 2\nTrack 3\nTrack 4\nTrack 5\nTrack 6\nTrack 7\nTrack 8\nTrack 9\nTrack 10\nTrack 11\nTrack 12\n",
         0, ""},
        {{"load", "Disc 5"}, "loading: Disc 5\n", 0, "playing disc 5 track 1"},
        {{"-f", "%album% %title%", "current"}, "Disc 5 Track 1\n", 0, ""},
        {{"load", "Disc 4"}, "loading: Disc 4\n", 1, "playing disc 5 track 1"},
        // The changer's repeat and shuffle are set on the changer: asking
        // for what it already does is fine, anything else is refused.
        {{"repeat", "off"}, "Track 1\n[playing] #1/8   T/4:01 (0%)\n" + options_line, 0, ""},
        {{"repeat"}, "", 1, ""},
        {{"random", "off"}, "Track 1\n[playing] #1/8   T/4:01 (0%)\n" + options_line, 0, ""},
        {{"random", "on"}, "", 1, ""},
        {{"stop"}, options_line, 0, "stopped disc 5 track 1"},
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

TEST_F(MpdDaemon, HomeAssistantCallsThroughPythonMpd2) {
    password = "hunter2";
    start({"LPTBUS_MPD_PASSWORD=hunter2"});
    ProcessResult r = run_program(python, {HA_SEQUENCE, sock, "", "hunter2"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "poll: stop Opening changer://1/1/1 playlists=7\n"
              "play: play Opening changer://1/1/1 playlists=7\n"
              "pause 1: pause Opening changer://1/1/1 playlists=7\n"
              "pause 0: play Opening changer://1/1/1 playlists=7\n"
              "next: play Second Wind changer://1/1/2 playlists=7\n"
              "previous: play Opening changer://1/1/1 playlists=7\n"
              "stop: stop Opening changer://1/1/1 playlists=7\n"
              "select Disc 2: Twelve: play One changer://1/2/1 playlists=7\n"
              "stop: stop One changer://1/2/1 playlists=7\n");
    EXPECT_EQ(r.err, "");
    // Without the password nothing but the harmless commands.
    ProcessResult refused = client({"status"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "MPD error: you don't have permission for \"status\"\n");
}

TEST_F(MpdDaemon, NcmpcQueueShowsTheCatalogueAndKeysMoveTheChanger) {
    start();
    std::string tsock = dir + "/tmux.sock";
    auto tm = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-S", tsock});
        return run_program(tmux, args, "", {});
    };
    ProcessResult r = tm({"new-session", "-d", "-x", "100", "-y", "20", "env TERM=xterm ncmpc --host=" + sock});
    ASSERT_EQ(r.status, 0) << r.err;
    auto screen = [&] { return tm({"capture-pane", "-p"}).out; };
    auto wait_for = [&](const std::string &what) {
        for (double until = now_s() + 5; now_s() < until;) {
            if (screen().find(what) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    EXPECT_TRUE(wait_for("Coda")) << screen();
    std::string s = screen();
    for (auto title : {"Opening", "Second Wind", "Third Time", "Four Walls", "Coda"})
        EXPECT_NE(s.find(title), std::string::npos) << title << "\n" << s;
    // Down twice and Enter plays the third track; '>' goes to the next.
    tm({"send-keys", "Down", "Down", "Enter"});
    bool third = false, fourth = false;
    for (double until = now_s() + 5; now_s() < until && !third; std::this_thread::sleep_for(std::chrono::milliseconds(50)))
        third = line_state() == "playing disc 1 track 3";
    EXPECT_TRUE(third) << line_state();
    tm({"send-keys", ">"});
    for (double until = now_s() + 5; now_s() < until && !fourth; std::this_thread::sleep_for(std::chrono::milliseconds(50)))
        fourth = line_state() == "playing disc 1 track 4";
    EXPECT_TRUE(fourth) << line_state();
    EXPECT_TRUE(wait_for("Playing: The Simulated - Four Walls")) << screen();
    tm({"kill-server"});
}

}  // namespace

namespace {

// A frame that player 1 itself sends on a shared line (as if its own
// buttons were pressed) wakes an `mpc idle` at once. busmon on the same
// line carries the frame in its script and prints it as it ends: the time
// its line reaches the test stands for the frame's end.
TEST_F(MpdDaemon, ChangerOwnFrameWakesMpcIdle) {
    std::string line = "mpdidle-" + std::to_string(getpid());
    std::vector<std::string> shared = {"LPTBUS_PORT=sim:" + line, "LPTBUS_SIM_CLOCK=real"};
    std::vector<std::string> changers_env = shared;
    changers_env.push_back("LPTBUS_SIM_PLAYERS=1");
    Started changers = start_program(BUSCHANGERS_PATH, {}, "", changers_env);
    start({"LPTBUS_PORT=sim:" + line, "LPTBUS_SIM_PLAYERS="});
    // Until the current disc's track lengths are known, each one learnt
    // changes the queue (and would wake the idle for that).
    for (double until = now_s() + 10; now_s() < until;) {
        ProcessResult r = client({"-f", "%time%", "playlist"});
        if (r.status == 0 && !r.out.empty() && r.out.find("\n\n") == std::string::npos && r.out[0] != '\n')
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    Started idle = start_program(mpc, {"-h", sock, "idle"}, "", {});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // "playing disc 2 trk 3 len 4:05" from player 1's reply address.
    const std::string frame = "100110000101000000000010000000110000010000000101";
    Started monitor = start_program(BUSMON_PATH, {}, "1000 frame " + frame + "\n", shared);

    double frame_seen = 0, woken = 0;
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
            if (!frame_seen && monitor_out.find('\n') != std::string::npos)
                frame_seen = now_s();
        }
        if (fds[1].revents) {
            ssize_t n = read(idle.out, buf, sizeof buf);
            if (n > 0) {
                idle_out.append(buf, size_t(n));
                if (!woken)
                    woken = now_s();
            }
        }
    }
    // Disc 2 replaces disc 1: the queue changed too.
    EXPECT_EQ(idle_out, "playlist\nplayer\n");
    ASSERT_TRUE(frame_seen && woken) << "busmon: " << monitor_out << " mpc: " << idle_out;
    EXPECT_LT(woken - frame_seen, 0.100) << "mpc idle woke " << (woken - frame_seen) * 1000 << " ms after the frame";
    // The state it woke for is the changer's own.
    ProcessResult r = client({"-f", "%album% %title%", "current"});
    EXPECT_EQ(r.out, "Twelve Track 3\n");

    finish_program(monitor, SIGTERM);
    finish_program(idle, SIGTERM);
    ProcessResult end = finish_program(daemon, SIGTERM);
    started = false;
    EXPECT_EQ(end.status, 0) << end.err;
    finish_program(changers, SIGTERM);
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    unlink((runtime ? std::string(runtime) + "/lptbus-" + line + ".line"
                    : "/tmp/lptbus-" + std::to_string(getuid()) + "-" + line + ".line")
               .c_str());
}

}  // namespace

namespace {

// SIGHUP reads the catalogue again; a file with a mistake is refused and
// the one before stays. Idle clients hear of the new names.
TEST_F(MpdDaemon, SighupReadsTheCatalogueAgain) {
    start();
    EXPECT_EQ(client({"-f", "%title%", "playlist"}).out.substr(0, 8), "Opening\n");
    std::ofstream(dir + "/catalogue.toml") << "[player.1.disc.1]\nalbum = \"Renamed\"\ntracks = [\"New Opening\"]\n";
    Started idle = start_program(mpc, {"-h", sock, "idle", "playlist"}, "", {});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(daemon.pid, SIGHUP);
    ProcessResult woke = finish_program(idle);
    EXPECT_EQ(woke.out, "playlist\n");
    EXPECT_EQ(client({"-f", "%album%: %title%", "playlist"}).out.substr(0, 30), "Renamed: New Opening\nRenamed: ");
    EXPECT_EQ(client({"lsplaylists"}).out.substr(0, 17), "Disc 1: Renamed\nD");

    std::ofstream(dir + "/catalogue.toml") << "[player.1.disc.1]\nalbm = \"Typo\"\n";
    kill(daemon.pid, SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(client({"-f", "%album%: %title%", "playlist"}).out.substr(0, 30), "Renamed: New Opening\nRenamed: ");
    ProcessResult end = finish_program(daemon, SIGTERM);
    started = false;
    EXPECT_EQ(end.status, 0);
    EXPECT_NE(end.err.find("lptbusd: MPD catalogue " + dir + "/catalogue.toml read again\n"), std::string::npos)
        << end.err;
    EXPECT_NE(end.err.find("lptbusd: catalogue not read again, the one before stays: "), std::string::npos)
        << end.err;
    EXPECT_NE(end.err.find("catalogue.toml:2: unknown key 'albm'"), std::string::npos) << end.err;
}

}  // namespace
