// lptbusd and lptbusctl as real processes on the simulated port on the
// real clock: the default port with its changer, a shared line with
// buschangers and busmon, many clients, bad input, the end on a signal.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "run.h"
#include "socket_client.h"

using nlohmann::json;

namespace {

double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

class Lptbusd : public testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch_path("lptbusd");
        mkdir(dir_.c_str(), 0700);
        socket_ = dir_ + "/lptbusd.sock";
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        for (auto &s : started_)
            if (!s.ended) finish_program(s, SIGKILL);
        system(("rm -rf " + dir_).c_str());
        unsetenv("XDG_RUNTIME_DIR");
    }

    std::vector<std::string> env(std::vector<std::string> more = {}) {
        more.push_back("LPTBUS_SIM_CLOCK=real");
        more.push_back("LPTBUS_SOCKET=" + socket_);
        // The MPD front end has tests of its own; here it would only race
        // other tests for the MPD ports.
        more.push_back("LPTBUS_MPD=off");
        return more;
    }
    Started &start(const std::string &program, const std::vector<std::string> &args, const std::vector<std::string> &e) {
        started_.push_back(start_program(program, args, "", e));
        return started_.back();
    }
    // lptbusd, once it serves its socket.
    Started &daemon(std::vector<std::string> more = {}, std::vector<std::string> args = {}) {
        Started &d = start(LPTBUSD_PATH, args, env(more));
        for (double waited = 0; waited < 10; waited += 0.02) {
            SocketClient c(socket_);
            if (c.connected()) return d;
            usleep(20000);
        }
        ADD_FAILURE() << "lptbusd does not serve " << socket_;
        return d;
    }
    ProcessResult ctl(const std::vector<std::string> &args, std::vector<std::string> more = {}) {
        return run_program(LPTBUSCTL_PATH, args, "", env(more));
    }
    // Waits until lptbusd has asked player 1 at start (its answer is in).
    void wait_for_player_1() {
        for (double waited = 0; waited < 10; waited += 0.05) {
            if (ctl({"-p", "1", "status"}).out.find("player 1: stopped") == 0) return;
            usleep(50000);
        }
        ADD_FAILURE() << "player 1 never answered lptbusd";
    }

    std::string dir_, socket_;
    std::deque<Started> started_;
};

int seconds_of(const std::string &mmss) { return std::stoi(mmss.substr(0, 2)) * 60 + std::stoi(mmss.substr(3, 2)); }

TEST_F(Lptbusd, DefaultPortPlaysAndStatusShowsThePositionGrow) {
    Started &d = daemon();
    wait_for_player_1();
    ProcessResult sent = ctl({"-p", "1", "send", "play_dt", "2", "3"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out,
              "player 1: goto_disc disc 2\n"
              "player 1: now_at_disc disc 2\n"
              "player 1: playing disc 2 trk 3 len 02:47\n");
    EXPECT_EQ(sent.err, "");

    std::regex playing("player 1: playing disc 2 track 3 (\\d\\d:\\d\\d) of 02:47\n[\\s\\S]*");
    std::smatch first, second;
    std::string out1 = ctl({"status"}).out;
    ASSERT_TRUE(std::regex_match(out1, first, playing)) << out1;
    sleep(2);
    std::string out2 = ctl({"status"}).out;
    ASSERT_TRUE(std::regex_match(out2, second, playing)) << out2;
    int grew = seconds_of(second[1]) - seconds_of(first[1]);
    EXPECT_GE(grew, 1) << out1 << out2;
    EXPECT_LE(grew, 3) << out1 << out2;
    EXPECT_NE(out2.find("player 2: not found\nplayer 3: not found\n"), std::string::npos) << out2;

    ProcessResult end = finish_program(d, SIGTERM);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_NE(end.err.find("lptbusd: player 1 answers\n"), std::string::npos) << end.err;
    EXPECT_NE(end.err.find("lptbusd: ending on SIGTERM, the line idle\n"), std::string::npos) << end.err;
    struct stat st;
    EXPECT_NE(lstat(socket_.c_str(), &st), 0) << "the socket is left behind";
}

TEST_F(Lptbusd, SendStatusesAndErrors) {
    ProcessResult none = ctl({"status"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "lptbusctl: lptbusd is not running at " + socket_ +
                            " (No such file or directory): start it with 'lptbusd &' or 'systemctl --user start lptbusd'\n");
    Started &d = daemon();
    struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
        double min_seconds;
    } cases[] = {
        // Player 2 is not there: two tries of 1 s.
        {{"-p", "2", "send", "mode"}, 1, "", "lptbusctl: no answer from player 2\n", 1.9},
        {{"send", "nonsense"}, 2, "", "lptbusctl: bad command (nonsense)\n", 0},
        {{"send", "play_dt", "2"}, 2, "", "lptbusctl: bad command (play_dt 2)\n", 0},
        {{"send", "play", "x"}, 2, "", "lptbusctl: bad parameter (x): 0 to 255\nTry 'lptbusctl --help' for more information.\n", 0},
        {{"-p", "4", "status"}, 2, "", "lptbusctl: bad player (4): 1 to 3\nTry 'lptbusctl --help' for more information.\n", 0},
        {{"frobnicate"}, 2, "", "lptbusctl: unknown command (frobnicate): status, send or watch\nTry 'lptbusctl --help' for more information.\n", 0},
        // Raw bits: play to player 1.
        {{"send", "1001000000000000"}, 0, "player 1: playing disc 1 trk 1 len 04:12\n", "", 0},
        {{"-r", "send", "stop"}, 0, "1001100000000001\n", "", 0},
    };
    for (auto &c : cases) {
        double t0 = now_s();
        ProcessResult r = ctl(c.args);
        std::string what = c.args.back();
        EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_GE(now_s() - t0, c.min_seconds) << what;
    }
    finish_program(d, SIGINT);
}

// watch -r prints bit strings only, one frame a line, as busmon does, with
// its options after the command as well as before.
TEST_F(Lptbusd, WatchRawPrintsTheBitsOfEveryFrame) {
    Started &d = daemon({}, {"--no-probe"});
    Started &watch = start(LPTBUSCTL_PATH, {"watch", "-r", "-n", "2"}, env());
    usleep(300000);
    ProcessResult sent = ctl({"send", "stop", "-p", "1"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    ProcessResult w = finish_program(watch);
    EXPECT_EQ(w.status, 0) << w.err;
    // stop, and the stopped changer's already_did_that
    EXPECT_EQ(w.out, "1001000000000001\n1001100000001110\n");
    EXPECT_EQ(w.err, "");
    finish_program(d, SIGTERM);
}

TEST_F(Lptbusd, MalformedInputGetsAnErrorObjectAndTheClientIsStillServed) {
    Started &d = daemon({}, {"--no-probe"});
    SocketClient c(socket_);
    ASSERT_TRUE(c.connected());
    json hello = c.object();
    EXPECT_EQ(hello.value("class", ""), "version");
    EXPECT_EQ(hello.value("proto_major", 0), 1);
    struct {
        std::string line, message;
    } cases[] = {
        {"garbage", "not JSON"},
        {"[1,2]", "a request must be an object"},
        {"{\"cmd\":\"fly\"}", "unknown cmd \"fly\""},
        {"{\"cmd\":\"send\",\"command\":\"play\",\"player\":9}", "\"player\" must be 1 to 3"},
        {"{\"cmd\":\"send\",\"command\":\"play_dt\",\"params\":[2,3.5]}", "a parameter must be a number 0 to 255"},
        {"{\"cmd\":\"send\",\"bits\":\"10x1\"}", "\"bits\" must be a bit string"},
        {"{\"cmd\":\"send\",\"bits\":\"1\",\"command\":\"play\"}", "\"bits\" and \"command\" together"},
        {"{\"cmd\":\"watch\",\"enable\":1}", "\"enable\" must be true or false"},
        {std::string(5000, 'x'), "request too long"},
        {"{\"cmd\":\"status\"", "not JSON"},
    };
    for (auto &k : cases) {
        ASSERT_TRUE(c.send_line(k.line));
        json e = c.object();
        EXPECT_EQ(e.value("class", ""), "error") << k.line;
        EXPECT_EQ(e.value("message", ""), k.message) << k.line;
    }
    // An id comes back with the answer, the error included.
    c.send_line("{\"cmd\":\"fly\",\"id\":7}");
    EXPECT_EQ(c.object().value("id", 0), 7);
    c.send_line("{\"cmd\":\"status\",\"id\":\"a\"}");
    json status = c.object();
    EXPECT_EQ(status.value("class", ""), "status");
    EXPECT_EQ(status.value("id", ""), "a");
    EXPECT_EQ(status["players"].size(), 3u);
    ProcessResult end = finish_program(d, SIGTERM);
    EXPECT_EQ(end.status, 0) << end.err;
}

// 256 watchers while the changer plays, one killed mid-stream, one that
// never reads: the others get every frame once and in order.
TEST_F(Lptbusd, ManyWatchersOneKilledOneNotReading) {
    Started &d = daemon({}, {"--no-probe"});
    std::vector<std::unique_ptr<SocketClient>> watchers;
    for (int i = 0; i < 256; ++i) {
        watchers.push_back(std::make_unique<SocketClient>(socket_));
        ASSERT_TRUE(watchers.back()->connected()) << i;
        watchers.back()->send_line("{\"cmd\":\"watch\"}");
    }
    for (auto &w : watchers) ASSERT_EQ(w->next("watch").value("class", ""), "watch");
    // A watcher in a process of its own, killed mid-stream.
    Started &victim = start(LPTBUSCTL_PATH, {"watch"}, env());
    // A client that asks and asks and never reads.
    SocketClient deaf(socket_);
    int small = 4096;
    setsockopt(deaf.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    deaf.send_line("{\"cmd\":\"watch\"}");
    std::string flood;
    for (int i = 0; i < 3000; ++i) flood += "{\"cmd\":\"status\"}\n";
    ASSERT_EQ(::send(deaf.fd(), flood.data(), flood.size(), MSG_NOSIGNAL), ssize_t(flood.size()));

    ProcessResult sent = ctl({"send", "play_dt", "1", "2"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    kill(victim.pid, SIGKILL);
    finish_program(victim);
    sleep(3);  // time frames, a second apart
    EXPECT_EQ(ctl({"send", "stop"}).status, 0);

    // Every watcher has the same frames: consecutive numbers, the play_dt
    // and its answers, the time code, time frames and the stop.
    std::vector<std::string> first;
    for (size_t i = 0; i < watchers.size(); ++i) {
        std::vector<std::string> texts;
        uint64_t last = 0;
        for (;;) {
            json o = watchers[i]->object(texts.empty() ? 5 : 0.5);
            if (o.is_null()) break;
            if (o.value("class", "") != "frame") continue;
            uint64_t seq = o.value("seq", uint64_t(0));
            if (last) {
                ASSERT_EQ(seq, last + 1) << "watcher " << i;
            }
            last = seq;
            texts.push_back(o.value("source", "") + " " + o.value("text", o.value("bits", "")));
            if (texts.back() == "line player 1: stop") break;
        }
        if (i == 0) {
            first = texts;
            ASSERT_GE(texts.size(), 6u);
            EXPECT_EQ(texts.front(), "lptbusd player 1: play_dt 1 2");
            EXPECT_EQ(texts.back(), "line player 1: stop");
            EXPECT_NE(std::find(texts.begin(), texts.end(), "lptbusd player 1: timecode_on"), texts.end());
            EXPECT_GE(std::count_if(texts.begin(), texts.end(),
                                    [](const std::string &t) { return t.rfind("line player 1: time ", 0) == 0; }),
                      2);
        } else {
            ASSERT_EQ(texts, first) << "watcher " << i;
        }
    }
    ProcessResult end = finish_program(d, SIGTERM);
    EXPECT_EQ(end.status, 0);
    EXPECT_NE(end.err.find(" dropped: does not read\n"), std::string::npos) << end.err;
}

// lptbusd on a shared line with buschangers as a program of its own:
// busmon on the line sees every frame lptbusd sends, and lptbusd hears
// what another program sends.
TEST_F(Lptbusd, SharedLineWithBuschangersAndBusmon) {
    std::string line = "lptbusd" + std::to_string(getpid());
    std::vector<std::string> on = {"LPTBUS_PORT=sim:" + line};
    Started &changers = start(BUSCHANGERS_PATH, {}, env({"LPTBUS_PORT=sim:" + line, "LPTBUS_SIM_PLAYERS=1,2"}));
    usleep(200000);
    // No questions at start: buscmd below would meet them on the line.
    Started &d = daemon(on, {"--no-probe"});
    Started &mon = start(BUSMON_PATH, {}, env(on));
    SocketClient w(socket_);
    w.send_line("{\"cmd\":\"watch\",\"changes\":false}");
    w.next("watch");
    usleep(300000);
    // A frame of buscmd on the same line reaches lptbusd's watchers. (It
    // goes first: buscmd does not wait for a quiet line, so it would meet
    // the time frames of a playing changer now and then.)
    ProcessResult other = run_program(BUSCMD_PATH, {"-p", "1", "stop"}, "", env(on));
    EXPECT_EQ(other.status, 0) << other.err;
    ProcessResult sent = ctl({"-p", "2", "send", "play_dt", "3", "1"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_NE(sent.out.find("player 2: playing disc 3 trk 1"), std::string::npos) << sent.out;
    std::vector<std::string> heard;
    for (double until = now_s() + 3; now_s() < until;) {
        json o = w.next("frame", until - now_s());
        if (!o.is_null()) heard.push_back(o.value("source", "") + " " + o.value("bits", ""));
    }
    sleep(1);
    ProcessResult monitor = finish_program(mon, SIGTERM);
    ProcessResult end = finish_program(d, SIGTERM);
    EXPECT_EQ(end.status, 0) << end.err;
    finish_program(changers, SIGTERM);
    // Every frame lptbusd sent, busmon saw, in order. (A try that met a
    // changer's frame on the line is sent again: the frame counts once.)
    std::string seen = monitor.out;
    size_t at = 0;
    int own = 0;
    std::string previous;
    for (const std::string &h : heard) {
        if (h.rfind("lptbusd ", 0) != 0 || h == previous) continue;
        previous = h;
        ++own;
        std::string bits = h.substr(8) + "\n";
        size_t found = seen.find(bits, at);
        EXPECT_NE(found, std::string::npos) << bits << " not in busmon's\n" << seen;
        if (found != std::string::npos) at = found + bits.size();
    }
    EXPECT_GE(own, 1) << testing::PrintToString(heard);
    if (HasFailure()) ADD_FAILURE() << testing::PrintToString(heard) << "\nbusmon:\n" << seen;
    // buscmd's stop to player 1 (its bits), heard from the line.
    EXPECT_NE(std::find(heard.begin(), heard.end(), "line 1001000000000001"), heard.end()) << testing::PrintToString(heard);
}

}  // namespace

namespace {

// Without LPTBUS_SOCKET: the user's runtime directory, private; a second
// daemon on a served socket refuses, a socket left by a killed one is taken.
TEST_F(Lptbusd, SocketPlacesAndModes) {
    std::vector<std::string> clock = {"LPTBUS_SIM_CLOCK=real"};
    std::string path = dir_ + "/lptbus/lptbusd.sock";
    Started &first = start(LPTBUSD_PATH, {"--no-probe"}, clock);
    for (double waited = 0; waited < 10 && !SocketClient(path).connected(); waited += 0.02) usleep(20000);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir_ + "/lptbus").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ProcessResult status = run_program(LPTBUSCTL_PATH, {"-p", "2", "status"}, "", clock);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "player 2: not found\n");

    ProcessResult second = run_program(LPTBUSD_PATH, {"--no-probe"}, "", clock);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "lptbusd: " + path + ": another lptbusd is serving it\n");

    kill(first.pid, SIGKILL);
    finish_program(first);
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << "a killed daemon leaves its socket";
    Started &third = start(LPTBUSD_PATH, {"--no-probe"}, clock);
    bool served = false;
    for (double waited = 0; waited < 10 && !served; waited += 0.02) {
        served = SocketClient(path).connected();
        if (!served) usleep(20000);
    }
    EXPECT_TRUE(served);
    ProcessResult end = finish_program(third, SIGINT);
    EXPECT_EQ(end.status, 0);
    EXPECT_NE(end.err.find("lptbusd: ending on SIGINT, the line idle\n"), std::string::npos) << end.err;
}

TEST_F(Lptbusd, HelpAndVersionNeedNoPort) {
    ProcessResult v = run_program(LPTBUSD_PATH, {"--version"}, "", {"LPTBUS_PORT=/dev/lptbus-none"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("lptbusd (lptbus) ", 0), 0u) << v.out;
    ProcessResult bad = run_program(LPTBUSD_PATH, {}, "", {"LPTBUS_PORT=sim", "LPTBUS_SIM_CLOCK=virtual"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "lptbusd: the simulated port must run on the real clock for a daemon (LPTBUS_SIM_CLOCK=virtual)\n");
    ProcessResult h = run_program(LPTBUSCTL_PATH, {"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out.rfind("Usage: lptbusctl [OPTION]... status\n", 0), 0u) << h.out;
}

}  // namespace
