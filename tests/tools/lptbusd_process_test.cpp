// lptbusd and lptbusctl as real processes on the simulated port on the
// real clock: the default port with its changer, a shared line with
// buschangers and busmon, many clients, bad input, the end on a signal,
// and lptbusd and lptbusctl under attack: floods, forged frames, unsafe
// folders, rival daemons, a daemon that is stopped or is no lptbusd.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "run.h"
#include "socket_client.h"
#include "state/model.h"
#include "vocab/number.h"

using nlohmann::json;

namespace {

// Every program a test runs or waits for ends within this many seconds or
// is killed: a test of a program that hangs fails in seconds.
constexpr double limit = 20;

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
            if (!s.ended) finish_program(s, SIGKILL, limit);
        system(("rm -rf " + dir_).c_str());
        unsetenv("XDG_RUNTIME_DIR");
    }

    std::vector<std::string> env(std::vector<std::string> more = {}) {
        more.push_back("LPTBUS_SIM_CLOCK=real");
        more.push_back("LPTBUS_SOCKET=" + socket_);
        // The MPD front end has tests of its own; here it would only race
        // other tests for the MPD ports (a test that wants it names its
        // sockets).
        bool mpd_set = false;
        for (auto &m : more) mpd_set = mpd_set || m.rfind("LPTBUS_MPD", 0) == 0;
        if (!mpd_set) more.push_back("LPTBUS_MPD=off");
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
        return run_program_within(limit, LPTBUSCTL_PATH, args, "", env(more));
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

    ProcessResult end = finish_program(d, SIGTERM, limit);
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
        {{"frobnicate"}, 2, "", "lptbusctl: unknown command (frobnicate): status, send, watch, scan or catalogue\nTry 'lptbusctl --help' for more information.\n", 0},
        // Raw bits: play to player 1.
        {{"send", "1001000000000000"}, 0, "player 1: playing disc 1 trk 1 len 04:12\n", "", 0},
        {{"-r", "send", "stop"}, 0, "1001100000000001\n", "", 0},
        // A refusal has a status of its own; no_disc answers a query.
        {{"send", "query_disc", "250"}, 3, "player 1: invalid_disc\n", "lptbusctl: player 1 refused the command (invalid_disc)\n", 0},
        {{"send", "play_dt", "4", "1"}, 3, "player 1: no_disc disc 4\n", "lptbusctl: player 1 refused the command (no_disc)\n", 0},
        {{"send", "query_disc", "4"}, 0, "player 1: no_disc disc 4\n", "", 0},
        {{"send", "stop"}, 0, "player 1: already_did_that\n", "", 0},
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
    finish_program(d, SIGINT, limit);
}

// watch -r prints bit strings only, one frame a line, as busmon does, with
// its options after the command as well as before.
TEST_F(Lptbusd, WatchRawPrintsTheBitsOfEveryFrame) {
    Started &d = daemon({}, {"--no-probe"});
    Started &watch = start(LPTBUSCTL_PATH, {"watch", "-r", "-n", "2"}, env());
    usleep(300000);
    ProcessResult sent = ctl({"send", "stop", "-p", "1"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    ProcessResult w = finish_program(watch, 0, limit);
    EXPECT_EQ(w.status, 0) << w.err;
    // stop, and the stopped changer's already_did_that
    EXPECT_EQ(w.out, "1001000000000001\n1001100000001110\n");
    EXPECT_EQ(w.err, "");
    finish_program(d, SIGTERM, limit);
}

TEST_F(Lptbusd, MalformedInputGetsAnErrorObjectAndTheClientIsStillServed) {
    Started &d = daemon({}, {"--no-probe", "--max-request=1024"});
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
        {"{\"cmd\":\"watch\",\"scans\":\"yes\"}", "\"scans\" must be true or false"},
        {"{\"cmd\":\"scan\",\"player\":0}", "\"player\" must be 1 to 3"},
        {"{\"cmd\":\"scan\",\"slot\":0}", "\"slot\" must be 1 to 201"},
        {"{\"cmd\":\"scan\",\"slot\":202}", "\"slot\" must be 1 to 201"},
        {"{\"cmd\":\"scan\",\"rescan\":1}", "\"rescan\" must be true or false"},
        {"{\"cmd\":\"inventory\",\"player\":4}", "\"player\" must be 1 to 3"},
        {std::string(5000, 'x'), "request too long"},
        // Past --max-request, a request that is right all the same.
        {"{\"cmd\":\"status\",\"id\":\"" + std::string(1100, 'x') + "\"}", "request too long"},
        {"{\"cmd\":\"status\"", "not JSON"},
        {"{\"cmd\":\"status\",\"id\":" + std::string(500, '[') + std::string(500, ']') + "}",
         "a request nested more than 16 levels deep"},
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
    ProcessResult end = finish_program(d, SIGTERM, limit);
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
    finish_program(victim, 0, limit);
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
    ProcessResult end = finish_program(d, SIGTERM, limit);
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
    ProcessResult other = run_program_within(limit, BUSCMD_PATH, {"-p", "1", "stop"}, "", env(on));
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
    ProcessResult monitor = finish_program(mon, SIGTERM, limit);
    ProcessResult end = finish_program(d, SIGTERM, limit);
    EXPECT_EQ(end.status, 0) << end.err;
    finish_program(changers, SIGTERM, limit);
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
    ProcessResult status = run_program_within(limit, LPTBUSCTL_PATH, {"-p", "2", "status"}, "", clock);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "player 2: not found\n");

    ProcessResult second = run_program_within(limit, LPTBUSD_PATH, {"--no-probe"}, "", clock);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "lptbusd: " + path + ": another lptbusd is serving it\n");

    kill(first.pid, SIGKILL);
    finish_program(first, 0, limit);
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << "a killed daemon leaves its socket";
    Started &third = start(LPTBUSD_PATH, {"--no-probe"}, clock);
    bool served = false;
    for (double waited = 0; waited < 10 && !served; waited += 0.02) {
        served = SocketClient(path).connected();
        if (!served) usleep(20000);
    }
    EXPECT_TRUE(served);
    ProcessResult end = finish_program(third, SIGINT, limit);
    EXPECT_EQ(end.status, 0);
    EXPECT_NE(end.err.find("lptbusd: ending on SIGINT, the line idle\n"), std::string::npos) << end.err;
}

TEST_F(Lptbusd, HelpAndVersionNeedNoPort) {
    ProcessResult v = run_program_within(limit, LPTBUSD_PATH, {"--version"}, "", {"LPTBUS_PORT=/dev/lptbus-none"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("lptbusd (lptbus) ", 0), 0u) << v.out;
    ProcessResult bad = run_program_within(limit, LPTBUSD_PATH, {}, "", {"LPTBUS_PORT=sim", "LPTBUS_SIM_CLOCK=virtual"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "lptbusd: the simulated port must run on the real clock for a daemon (LPTBUS_SIM_CLOCK=virtual)\n");
    ProcessResult h = run_program_within(limit, LPTBUSCTL_PATH, {"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out.rfind("Usage: lptbusctl [OPTION]... status\n", 0), 0u) << h.out;

    // --no-probe turns off all that lptbusd asks of its own accord, the
    // magazine's check too: its help says what lptbusd(8) says.
    ProcessResult dh = run_program_within(limit, LPTBUSD_PATH, {"--help"});
    EXPECT_EQ(dh.status, 0);
    const std::string manual = read_file(LPTBUS_SOURCE_DIR "/docs/lptbusd.8");
    const std::string option = "--no-probe", manual_option = ".B \\-\\-no\\-probe\n";
    size_t h_at = dh.out.find(option), m_at = manual.find(manual_option);
    ASSERT_NE(h_at, std::string::npos) << dh.out;
    ASSERT_NE(m_at, std::string::npos);
    h_at += option.size();
    m_at += manual_option.size();
    // The words, one space apart, from a lower-case letter to the last
    // (the help's entries end without a full stop).
    auto words = [](const std::string &text) {
        std::string out;
        for (char c : text)
            if (c != ' ' && c != '\n') out += out.empty() ? char(tolower(c)) : c;
            else if (!out.empty() && out.back() != ' ') out += ' ';
        return out.substr(0, out.find_last_not_of(" .") + 1);
    };
    EXPECT_EQ(words(dh.out.substr(h_at, dh.out.find("\n      --", h_at) - h_at)),
              words(manual.substr(m_at, manual.find("\n.TP", m_at) - m_at)));

    // The limits' settings, out of range.
    struct {
        std::string program;
        std::vector<std::string> args;
        std::string err;
    } bad_settings[] = {
        {LPTBUSD_PATH, {"--queue-limit=0"}, "lptbusd: bad queue limit (0): 1 to 1000000\n"},
        {LPTBUSD_PATH, {"--client-queue-limit=x"}, "lptbusd: bad client queue limit (x): 1 to 1000000\n"},
        {LPTBUSD_PATH, {"--line-wait=9"}, "lptbusd: bad line wait (9): 10 to 600000 ms\n"},
        {LPTBUSD_PATH, {"--max-clients=-1"}, "lptbusd: bad client count (-1): 1 to 1000000\n"},
        {LPTBUSD_PATH, {"--client-backlog=1048577"}, "lptbusd: bad client backlog (1048577): 1 to 1048576 KiB\n"},
        {LPTBUSD_PATH, {"--silence=3601"}, "lptbusd: bad silence (3601): 0 to 3600 seconds\n"},
        {LPTBUSD_PATH, {"--max-request=255"}, "lptbusd: bad request length (255): 256 to 1048576 bytes\n"},
        {LPTBUSD_PATH, {"--accept-pause=0"}, "lptbusd: bad accept pause (0): 1 to 60000 ms\n"},
        {LPTBUSCTL_PATH, {"-w", "0", "status"}, "lptbusctl: bad wait (0): 1 to 86400 seconds\n"},
    };
    for (auto &b : bad_settings) {
        ProcessResult r = run_program_within(limit, b.program, b.args, "", env());
        std::string name = b.program == LPTBUSD_PATH ? "lptbusd" : "lptbusctl";
        EXPECT_EQ(r.status, 2) << b.args[0];
        EXPECT_EQ(r.out, "") << b.args[0];
        EXPECT_EQ(r.err, b.err + "Try '" + name + " --help' for more information.\n") << b.args[0];
    }
}

}  // namespace

namespace {

// A socket of the test's own in place of lptbusd's: to each client, once
// it has connected, `greeting`; once it has written a line, `answer`.
class FakeDaemon {
public:
    FakeDaemon(const std::string &path, std::string greeting, std::string answer)
        : greeting_(std::move(greeting)), answer_(std::move(answer)) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        listening_ = bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(fd_, 8) == 0;
        serving_ = std::thread([this] { serve(); });
    }
    ~FakeDaemon() {
        ending_ = true;
        serving_.join();
        close(fd_);
    }
    bool listening() const { return listening_; }
    int clients() const { return clients_; }

private:
    void serve() {
        while (!ending_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++clients_;
            (void)!::send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
            char byte;
            for (struct pollfd q = {c, POLLIN, 0}; poll(&q, 1, 5000) > 0 && read(c, &byte, 1) == 1 && byte != '\n';) {
            }
            (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            close(c);
        }
    }

    std::string greeting_, answer_;
    int fd_ = -1;
    bool listening_ = false;
    std::atomic<bool> ending_{false};
    std::atomic<int> clients_{0};
    std::thread serving_;
};

const char greeting_line[] = "{\"class\":\"version\",\"program\":\"lptbusd\",\"proto_major\":1,\"proto_minor\":0}\n";

// Commands pipelined by one client, each answered by a send object; the
// answers by id.
std::map<int, json> sends(SocketClient &c, int first_id, int count, const std::string &request_tail, double seconds) {
    for (int i = 0; i < count; ++i)
        c.send_line("{\"cmd\":\"send\",\"id\":" + std::to_string(first_id + i) + "," + request_tail + "}");
    std::map<int, json> answers;
    double until = now_s() + seconds;
    while (int(answers.size()) < count && now_s() < until) {
        json o = c.next("send", until - now_s());
        if (o.is_null()) break;
        answers[o.value("id", 0)] = o;
    }
    return answers;
}

// A client's share of the queue and all clients' share: the commands past
// them are refused at once; and a client that goes takes its commands
// still waiting with it, so that they hold up nobody after it.
TEST_F(Lptbusd, QueueSharesAndAClientsCommandsGoWithIt) {
    Started &d = daemon({}, {"--no-probe", "--client-queue-limit=4", "--queue-limit=6"});
    auto a = std::make_unique<SocketClient>(socket_), b = std::make_unique<SocketClient>(socket_);
    ASSERT_TRUE(a->connected() && b->connected());
    a->next("version");
    b->next("version");
    // Player 2 is not there: each command takes two tries of 1 s.
    const std::string absent = "\"player\":2,\"command\":\"mode\"";
    // The two past the client's share of 4 come back at once; the first
    // four are still waiting.
    std::map<int, json> refused = sends(*a, 1, 6, absent, 1.5);
    ASSERT_EQ(refused.size(), 2u) << testing::PrintToString(refused);
    for (int id : {5, 6}) {
        EXPECT_EQ(refused[id].value("ok", true), false) << id;
        EXPECT_EQ(refused[id].value("error", ""), "queue full (4 commands of this client)") << id;
        EXPECT_FALSE(refused[id].contains("tries")) << id;
    }
    // Two more of another client fill the queue's 6.
    refused = sends(*b, 11, 3, absent, 1.5);
    ASSERT_EQ(refused.size(), 1u) << testing::PrintToString(refused);
    EXPECT_EQ(refused[13].value("error", ""), "queue full (6 commands of clients)");

    // Both go: of their 6 commands, only the one on the line is finished.
    a.reset();
    b.reset();
    double t0 = now_s();
    ProcessResult r = ctl({"-p", "1", "send", "mode"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "player 1: mode disc 1 track 1 discs_known one_disc\n");
    EXPECT_LT(now_s() - t0, 4.0) << "the commands of clients that have gone held it up";
    finish_program(d, SIGTERM, limit);
}

// A request written just before the client closes is read and done: the
// send goes on the line (the queue is empty), though nobody hears its
// answer.
TEST_F(Lptbusd, ARequestWrittenJustBeforeACloseIsDone) {
    Started &d = daemon({}, {"--no-probe"});
    SocketClient w(socket_);
    w.send_line("{\"cmd\":\"watch\",\"changes\":false}");
    ASSERT_FALSE(w.next("watch").is_null());
    int done = 0;
    for (int i = 0; i < 20; ++i) {
        {
            SocketClient c(socket_);
            ASSERT_TRUE(c.connected());
            c.send_line("{\"cmd\":\"send\",\"player\":1,\"command\":\"mode\"}");
        }
        // The command on the line, then the changer's answer: the queue is
        // empty again for the next.
        bool sent = false;
        for (double until = now_s() + 2; now_s() < until;) {
            json f = w.next("frame", until - now_s());
            if (f.is_null()) break;
            std::string what = f.value("source", "") + " " + f.value("name", "");
            if (what == "lptbusd mode") sent = true;
            if (what == "line mode") break;
        }
        done += sent;
    }
    EXPECT_EQ(done, 20);
    finish_program(d, SIGTERM, limit);
}

// The socket only in a folder that nobody else can change: lptbusd refuses
// any other, and lptbusctl does not talk through one (a socket there may
// be anybody's: here a fake that would show a forged status).
TEST_F(Lptbusd, TheSocketsFolderMustKeepOthersOut) {
    bool root = geteuid() == 0;
    struct Case {
        const char *what;
        std::string folder;  // made by make(), the socket inside it
        std::function<void(const std::string &)> make;
        std::string why;  // what lptbusd and lptbusctl say, after "not a safe folder for the socket: "
    } cases[] = {
        {"open to all", dir_ + "/open", [](const std::string &f) { mkdir(f.c_str(), 0700), chmod(f.c_str(), 0777); },
         dir_ + "/open: writable by others (mode 0777)"},
        {"open to the group", dir_ + "/group", [](const std::string &f) { mkdir(f.c_str(), 0700), chmod(f.c_str(), 0770); },
         dir_ + "/group: writable by others (mode 0770)"},
        {"a symbolic link", dir_ + "/link",
         [this](const std::string &f) { mkdir((dir_ + "/real").c_str(), 0700), (void)!symlink((dir_ + "/real").c_str(), f.c_str()); },
         dir_ + "/link: a symbolic link"},
        {"another user's", root ? dir_ + "/theirs" : std::string("/"),
         [root](const std::string &f) {
             if (root) mkdir(f.c_str(), 0700), (void)!chown(f.c_str(), 65534, 65534);
         },
         root ? dir_ + "/theirs: belongs to another user (uid 65534)" : "/: belongs to another user (uid 0)"},
        {"in a folder open to all", dir_ + "/above/inner",
         [this](const std::string &f) {
             mkdir((dir_ + "/above").c_str(), 0700), chmod((dir_ + "/above").c_str(), 0777), mkdir(f.c_str(), 0700);
         },
         dir_ + "/above: writable by others (mode 0777)"},
    };
    for (const Case &c : cases) {
        c.make(c.folder);
        std::string path = (c.folder == "/" ? "" : c.folder) + "/lptbusd.sock";
        ProcessResult refused = run_program_within(limit, LPTBUSD_PATH, {"--no-probe"}, "", env({"LPTBUS_SOCKET=" + path}));
        EXPECT_EQ(refused.status, 1) << c.what;
        EXPECT_EQ(refused.err, "lptbusd: not a safe folder for the socket: " + c.why + "\n") << c.what;
        struct stat st;
        EXPECT_NE(lstat(path.c_str(), &st), 0) << c.what << ": a socket was made";
        if (c.folder == "/") continue;  // the test cannot make a socket there
        FakeDaemon fake(path, greeting_line,
                        "{\"class\":\"status\",\"players\":[{\"player\":1,\"answers\":true,\"state\":\"playing\"}]}\n");
        ASSERT_TRUE(fake.listening()) << c.what;
        ProcessResult ctl_refused = ctl({"-p", "1", "status"}, {"LPTBUS_SOCKET=" + path});
        EXPECT_EQ(ctl_refused.status, 2) << c.what;
        EXPECT_EQ(ctl_refused.out, "") << c.what;
        EXPECT_EQ(ctl_refused.err, "lptbusctl: not a safe folder for the socket: " + c.why + "\n") << c.what;
        EXPECT_EQ(fake.clients(), 0) << c.what;
    }

    // The same fake in a private folder is believed (so the refusals above
    // are the folder's doing), and a sticky folder above, as /tmp, is safe.
    std::string sticky = dir_ + "/sticky", inner = sticky + "/inner";
    mkdir(sticky.c_str(), 0700);
    chmod(sticky.c_str(), 01777);
    mkdir(inner.c_str(), 0700);
    {
        FakeDaemon fake(inner + "/fake.sock", greeting_line,
                        "{\"class\":\"status\",\"players\":[{\"player\":1,\"answers\":true,\"state\":\"playing\"}]}\n");
        ProcessResult believed = ctl({"status"}, {"LPTBUS_SOCKET=" + inner + "/fake.sock"});
        EXPECT_EQ(believed.status, 0) << believed.err;
        EXPECT_EQ(believed.out, "player 1: playing\n");
    }
    Started &d = start(LPTBUSD_PATH, {"--no-probe"}, env({"LPTBUS_SOCKET=" + inner + "/lptbusd.sock"}));
    bool served = false;
    for (double until = now_s() + 10; !served && now_s() < until; usleep(20000))
        served = SocketClient(inner + "/lptbusd.sock").connected();
    EXPECT_TRUE(served);
    finish_program(d, SIGTERM, limit);
}

// A rival caught between bind and listen (it holds the lock, its socket
// takes no connection yet) is no socket left behind: lptbusd refuses. And
// a daemon that ends removes only the socket it made.
TEST_F(Lptbusd, RivalDaemonsAndTheSocketOfAnother) {
    int lock = open((socket_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    int rival = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    ASSERT_EQ(bind(rival, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ProcessResult second = run_program_within(limit, LPTBUSD_PATH, {"--no-probe"}, "", env());
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "lptbusd: " + socket_ + ": another lptbusd is serving it\n");
    struct stat st;
    EXPECT_EQ(lstat(socket_.c_str(), &st), 0) << "the rival's socket was taken away";
    close(rival);
    close(lock);
    unlink(socket_.c_str());

    // The daemon's socket taken away and another in its place: it stays.
    Started &d = daemon({}, {"--no-probe"});
    ASSERT_EQ(unlink(socket_.c_str()), 0);
    int other = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(other, 1), 0);
    struct stat before;
    ASSERT_EQ(lstat(socket_.c_str(), &before), 0);
    ProcessResult end = finish_program(d, SIGTERM, limit);
    EXPECT_EQ(end.status, 0) << end.err;
    struct stat after;
    ASSERT_EQ(lstat(socket_.c_str(), &after), 0) << "the daemon removed a socket it did not make";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_NE(lstat((socket_ + ".lock").c_str(), &st), 0) << "the lock is left behind";
    close(other);
}

// lptbusctl and a daemon that is stopped, full, or sends strings with
// control bytes: it gives up in time, says what the daemon said, and
// shows no byte raw.
TEST_F(Lptbusd, LptbusctlFacingAStoppedFullOrHostileDaemon) {
    Started &d = daemon({}, {"--no-probe"});
    kill(d.pid, SIGSTOP);
    double t0 = now_s();
    ProcessResult stopped = ctl({"-w", "1", "status"});
    double took = now_s() - t0;
    kill(d.pid, SIGCONT);
    EXPECT_EQ(stopped.status, 2);
    EXPECT_EQ(stopped.out, "");
    EXPECT_EQ(stopped.err, "lptbusctl: no answer from lptbusd at " + socket_ + " in 1 s\n");
    EXPECT_LT(took, 3.0);
    finish_program(d, SIGTERM, limit);

    std::string fake_socket = dir_ + "/fake.sock";
    // Escaped control bytes, and a DEL and a C1 control (U+009B) as they
    // are, which JSON allows.
    std::string esc_status = "{\"class\":\"status\",\"players\":[{\"answers\":true,\"error\":\"bell\\u0007\x7f\","
                             "\"player\":1,\"state\":\"\\u001b[2J\xc2\x9bplaying\"}]}\n";
    struct Case {
        const char *what;
        std::string greeting, answer;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {"too many clients", "{\"class\":\"error\",\"message\":\"too many clients\"}\n", "", {"status"}, 2, "",
         "lptbusctl: lptbusd: too many clients\n"},
        {"no greeting", "{\"class\":\"other\"}\n", "", {"status"}, 2, "", "lptbusctl: " + fake_socket + ": not lptbusd\n"},
        {"control bytes in a status", greeting_line, esc_status, {"status"}, 0,
         "player 1: \\x1b[2J\\xc2\\x9bplaying, last error bell\\x07\\x7f\n", ""},
        {"control bytes in JSON", greeting_line, esc_status, {"-j", "status"}, 0,
         "{\"class\":\"status\",\"players\":[{\"answers\":true,\"error\":\"bell\\u0007\\u007f\",\"player\":1,"
         "\"state\":\"\\u001b[2J\\u009bplaying\"}]}\n",
         ""},
        {"control bytes in an answer and an error", greeting_line,
         "{\"class\":\"send\",\"ok\":false,\"tries\":2,\"error\":\"gone\\u001b]0;x\",\"answers\":[{\"class\":\"frame\","
         "\"bits\":\"1\",\"text\":\"odd\\r\"}]}\n",
         {"send", "mode"}, 1, "odd\\x0d\n", "lptbusctl: gone\\x1b]0;x\n"},
        {"an object of other types", "{\"class\":5}\n", "", {"status"}, 2, "",
         "lptbusctl: lptbusd sent an object that is not lptbusd's\n"},
    };
    for (const Case &c : cases) {
        unlink(fake_socket.c_str());
        FakeDaemon fake(fake_socket, c.greeting, c.answer);
        ASSERT_TRUE(fake.listening()) << c.what;
        ProcessResult r = ctl(c.args, {"LPTBUS_SOCKET=" + fake_socket});
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

}  // namespace

namespace {

// Raw bits that are no command of the player's go unanswered, but say
// nothing of the player: it still answers. The silence after a command it
// knows does.
TEST_F(Lptbusd, OnlyACommandsOwnSilenceCountsAgainstAPlayer) {
    Started &d = daemon();
    wait_for_player_1();
    ProcessResult raw = ctl({"send", "1001000011111111"});
    EXPECT_EQ(raw.status, 1);
    EXPECT_EQ(raw.err, "lptbusctl: no answer from player 1\n");
    ProcessResult status = ctl({"-p", "1", "status"});
    EXPECT_EQ(status.out, "player 1: stopped disc 1 track 1\n");
    ProcessResult end = finish_program(d, SIGTERM, limit);
    EXPECT_EQ(end.err.find("does not answer"), std::string::npos) << end.err;
}

// The answer time-out of each try, the daemon's or the client's, bounds
// the wait from both sides, and there are exactly two tries.
TEST_F(Lptbusd, TwoTriesEachWithItsTimeOut) {
    Started &d = daemon({}, {"--no-probe"});
    SocketClient c(socket_);
    c.send_line("{\"cmd\":\"watch\",\"changes\":false}");
    ASSERT_FALSE(c.next("watch").is_null());
    struct {
        std::string timeout;  // the request's, if any
        double seconds;       // each try's wait
    } cases[] = {{"", 1.0}, {",\"timeout\":300", 0.3}, {",\"timeout\":1700", 1.7}};
    for (auto &k : cases) {
        c.send_line("{\"cmd\":\"send\",\"player\":2,\"command\":\"mode\"" + k.timeout + "}");
        std::vector<double> tries;
        json result;
        for (double until = now_s() + 10; result.is_null() && now_s() < until;) {
            json o = c.object(until - now_s());
            if (o.is_null()) break;
            // The first edge of each try, by lptbusd's clock; the end of the
            // last one's wait when its answer arrives.
            if (o.value("class", "") == "frame" && o.value("source", "") == "lptbusd") tries.push_back(o.value("time", 0.0));
            if (o.value("class", "") == "send") {
                result = o;
                struct timespec wall;
                clock_gettime(CLOCK_REALTIME, &wall);
                tries.push_back(double(wall.tv_sec) + double(wall.tv_nsec) / 1e9);
            }
        }
        ASSERT_EQ(result.value("tries", 0), 2) << k.timeout << result;
        EXPECT_EQ(result.value("error", ""), "no answer from player 2");
        ASSERT_EQ(tries.size(), 3u) << k.timeout << ": two frames and the answer";
        for (int i = 1; i <= 2; ++i) {
            double waited = tries[size_t(i)] - tries[size_t(i - 1)];
            EXPECT_GE(waited, k.seconds) << k.timeout << ", try " << i;
            EXPECT_LT(waited, k.seconds + 0.5) << k.timeout << ", try " << i;
        }
    }
    finish_program(d, SIGTERM, limit);
}

// Frames of a program on a shared line, from its script: `count` frames
// `every` ms apart from `first` ms on.
std::string frames_script(const std::string &bits, int first, int every, int count) {
    std::string script;
    for (int i = 0; i < count; ++i) script += std::to_string(first + i * every) + " frame " + bits + "\n";
    return script;
}

std::string numbers(std::initializer_list<int> ns) {
    std::string s;
    for (int n : ns) s += number_to_bits(int16_t(n));
    return s;
}

class LptbusdSharedLine : public Lptbusd {
protected:
    std::vector<std::string> on() { return {"LPTBUS_PORT=sim:lptbusd" + std::to_string(getpid())}; }
    // buschangers with players 1 (and more), on the line.
    Started &changers(const std::string &players = "1") {
        std::vector<std::string> e = on();
        e.push_back("LPTBUS_SIM_PLAYERS=" + players);
        Started &c = start(BUSCHANGERS_PATH, {}, env(e));
        usleep(200000);
        return c;
    }
    // busmon playing the part of another sender: its script's frames.
    Started &sender(const std::string &script) {
        started_.push_back(start_program(BUSMON_PATH, {}, script, env(on())));
        return started_.back();
    }
};

// A garbled answer from the addressed player is no answer: the command is
// sent again, then fails saying so (here every answer is garbled: another
// sender on the line plays player 2 and cuts its frames short).
TEST_F(LptbusdSharedLine, AGarbledAnswerIsSentAgain) {
    Started &d = daemon(on(), {"--no-probe", "-t", "3000"});
    Started &garbler = sender(frames_script("10011001" "0000000", 300, 250, 80));
    SocketClient c(socket_);
    c.send_line("{\"cmd\":\"watch\",\"changes\":false}");
    ASSERT_FALSE(c.next("watch").is_null());
    usleep(400000);
    c.send_line("{\"cmd\":\"send\",\"player\":2,\"command\":\"mode\"}");
    int garbled_between = 0, own = 0;
    json result;
    for (double until = now_s() + 10; result.is_null() && now_s() < until;) {
        json o = c.object(until - now_s());
        if (o.is_null()) break;
        if (o.value("class", "") == "send") result = o;
        if (o.value("class", "") != "frame") continue;
        if (o.value("source", "") == "lptbusd") ++own;
        else if (own == 1 && o.value("bits", "") == "100110010000000") ++garbled_between;
    }
    EXPECT_EQ(result.value("ok", true), false) << result;
    EXPECT_EQ(result.value("error", ""), "garbled answer from player 2") << result;
    EXPECT_EQ(result.value("tries", 0), 2) << result;
    EXPECT_EQ(own, 2);
    EXPECT_GE(garbled_between, 1);
    EXPECT_EQ(ctl({"-p", "2", "status"}).out, "player 2: not found\n");
    finish_program(garbler, SIGTERM, limit);
    finish_program(d, SIGTERM, limit);
}

// On a shared line every frame of lptbusd's starts at least 10 ms after
// the line's last edge, as its own trace of the line shows: commands that
// follow each other's answers at once, a disc change among them.
TEST_F(LptbusdSharedLine, EachFrameWaitsForTenQuietMilliseconds) {
    Started &c = changers();
    std::string trace = dir_ + "/lptbusd.vcd";
    std::vector<std::string> e = on();
    e.push_back("LPTBUS_TRACE=" + trace);
    Started &d = daemon(e, {"--no-probe"});
    SocketClient client(socket_);
    const char *commands[] = {
        "\"command\":\"mode\"",
        "\"command\":\"query_disc\",\"params\":[1]",
        "\"command\":\"query_disc\",\"params\":[4]",
        "\"command\":\"player_type\"",
        "\"command\":\"query_track\",\"params\":[2,3]",
        "\"command\":\"pause_dt\",\"params\":[2,1]",
        "\"command\":\"stop\"",
        "\"command\":\"pause\"",
        "\"command\":\"mode\"",
    };
    for (const char *command : commands) client.send_line(std::string("{\"cmd\":\"send\",\"player\":1,") + command + "}");
    int answered = 0;
    for (size_t i = 0; i < sizeof commands / sizeof commands[0]; ++i) {
        json answer = client.next("send", 10);
        answered += !answer.is_null() && answer.value("ok", false);
    }
    EXPECT_EQ(answered, 9);
    ProcessResult end = finish_program(d, SIGTERM, limit);
    ASSERT_EQ(end.status, 0) << end.err;
    finish_program(c, SIGTERM, limit);

    // The ids of the line and of lptbusd's own driver, then the edges.
    std::string vcd = read_file(trace);
    std::smatch m;
    std::string line_id, host_id;
    if (std::regex_search(vcd, m, std::regex("\\$var wire 1 (\\S+) line \\$end"))) line_id = m[1];
    if (std::regex_search(vcd, m, std::regex("\\$var wire 1 (\\S+) host \\$end"))) host_id = m[1];
    ASSERT_FALSE(line_id.empty() || host_id.empty()) << vcd.substr(0, 600);
    std::istringstream in(vcd.substr(vcd.find("$enddefinitions")));
    std::string text;
    long long now = 0, line_edge = -1000000, host_edge = -1000000;
    int frames = 0;
    while (std::getline(in, text)) {
        if (text.size() > 1 && text[0] == '#') {
            now = std::stoll(text.substr(1));
            continue;
        }
        if (text.size() < 2 || (text[0] != '0' && text[0] != '1')) continue;
        std::string id = text.substr(1);
        if (id == host_id && text[0] == '1' && now - host_edge > 5000) {
            // A frame of lptbusd's begins: its first edge, and the line's
            // last one before it.
            ++frames;
            EXPECT_GE(now - line_edge, 10000) << "lptbusd's frame at " << now << " us";
        }
        if (id == host_id) host_edge = now;
        if (id == line_id && now != host_edge) line_edge = now;
    }
    EXPECT_EQ(frames, 9);
}

// A flood of frames from another sender leaves no quiet spell: a command
// fails in time, saying so, and the next one after the flood goes out.
TEST_F(LptbusdSharedLine, AFloodFailsACommandInTime) {
    Started &c = changers();
    Started &d = daemon(on(), {"--no-probe", "--line-wait=1000"});
    // A frame to nobody every 20 ms (each some 16 ms long) for 5 s.
    Started &flood = sender(frames_script("10011111", 0, 20, 250));
    usleep(500000);
    double t0 = now_s();
    ProcessResult busy = ctl({"-p", "1", "send", "mode"});
    double took = now_s() - t0;
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.err, "lptbusctl: the line is busy (no 10 ms of quiet in 1000 ms)\n");
    EXPECT_LT(took, 3.0);
    finish_program(flood, SIGTERM, limit);
    ProcessResult after = ctl({"-p", "1", "send", "mode"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, "player 1: mode disc 1 track 1 discs_known one_disc\n");
    EXPECT_EQ(ctl({"-p", "1", "status"}).out.rfind("player 1: stopped", 0), 0u);
    finish_program(d, SIGTERM, limit);
    finish_program(c, SIGTERM, limit);
}

// disc_info frames that nobody asked for (another sender forging them for
// a player that is there and for one that is not) put no discs in the
// magazine: lptbusd asks the player itself, and the player's answers are
// what it keeps.
TEST_F(LptbusdSharedLine, ForgedDiscInfoPutsNoDiscsInTheMagazine) {
    Started &c = changers();
    Started &d = daemon(on(), {"--no-probe"});
    SocketClient w(socket_);
    w.send_line("{\"cmd\":\"watch\",\"changes\":false}");
    ASSERT_FALSE(w.next("watch").is_null());
    // buscmd forges each frame on a quiet line; then lptbusd asks about
    // the disc, and the answer (or the second try's silence) comes.
    std::vector<std::string> asked;
    for (auto forged : std::vector<std::pair<int, int>>{{1, 2}, {1, 4}, {1, 9}, {1, 11}, {1, 30}, {3, 1}}) {
        int player = forged.first, disc = forged.second;
        std::string bits = lptbus::state::reply_bits(player, lptbus::state::Reply::disc_info, numbers({disc, 1, 9, 30, 0, 0}));
        ProcessResult forger = run_program_within(limit, BUSCMD_PATH, {"-t", "50", bits}, "", env(on()));
        ASSERT_EQ(forger.status, 0) << forger.err;
        std::string question = "player " + std::to_string(player) + ": query_disc " + std::to_string(disc);
        int tries = 0;
        for (double until = now_s() + 4; now_s() < until;) {
            json f = w.next("frame", until - now_s());
            if (f.is_null() || (f.value("source", "") == "line" && f.value("player", 0) == player && tries) || tries == 2)
                break;
            if (!f.is_null() && f.value("source", "") == "lptbusd") {
                ++tries;
                asked.push_back(f.value("text", ""));
            }
        }
        EXPECT_GE(tries, 1) << question;
        EXPECT_EQ(asked.empty() ? "" : asked.back(), question);
    }
    // What player 1 holds, as its own answers say (the magazine of
    // docs/changers.md): of the discs asked about, 2 and 9 (4 is empty,
    // 11 and 30 are no discs).
    // Player 3's second try has yet to find nobody there.
    json players;
    for (double until = now_s() + 3; now_s() < until; usleep(100000)) {
        SocketClient s(socket_);
        s.send_line("{\"cmd\":\"status\"}");
        json status = s.next("status");
        players = status.is_null() ? json::array() : status.value("players", json::array());
        if (players.size() == 3 && !players[2].value("answers", true)) break;
    }
    ASSERT_EQ(players.size(), 3u);
    std::string present;
    for (const json &disc : players[0].value("discs", json::array()))
        present += std::to_string(disc.value("disc", 0)) + ":" + disc.value("slot", "") + "/" +
                   std::to_string(disc.value("tracks", 0)) + " ";
    EXPECT_EQ(present, "2:present/12 4:empty/0 9:present/4 ");
    EXPECT_FALSE(players[2].contains("discs")) << players[2];
    EXPECT_FALSE(players[2].value("answers", true));
    finish_program(d, SIGTERM, limit);
    finish_program(c, SIGTERM, limit);
}

// A changer that goes silent while its time code runs is asked its mode
// and marked as not answering; lptbusd says so, and that no player
// answers any more. A daemon that finds no player at start says so too.
TEST_F(LptbusdSharedLine, ASilentChangerIsFoundOut) {
    Started &c = changers();
    Started &d = daemon(on(), {"--no-probe", "--silence=2"});
    SocketClient w(socket_);
    w.send_line("{\"cmd\":\"watch\",\"changes\":false}");
    ASSERT_FALSE(w.next("watch").is_null());
    ProcessResult play = ctl({"send", "play_dt", "1", "2"});
    ASSERT_EQ(play.status, 0) << play.err;
    int times = 0;
    for (double until = now_s() + 5; times < 2 && now_s() < until;) {
        json f = w.next("frame", until - now_s());
        if (f.is_null()) break;
        if (f.value("name", "") == "time") ++times;
    }
    ASSERT_EQ(times, 2) << "no time code";
    kill(c.pid, SIGKILL);
    finish_program(c, 0, limit);
    double t0 = now_s();
    std::string status;
    for (double until = now_s() + 10; now_s() < until; usleep(200000)) {
        status = ctl({"-p", "1", "status"}).out;
        if (status == "player 1: not answering\n") break;
    }
    EXPECT_EQ(status, "player 1: not answering\n");
    // 2 s of silence, then two tries of the mode.
    EXPECT_GE(now_s() - t0, 3.0);
    ProcessResult end = finish_program(d, SIGTERM, limit);
    EXPECT_NE(end.err.find("lptbusd: player 1 answers\nlptbusd: player 1 does not answer\nlptbusd: no player answers\n"),
              std::string::npos)
        << end.err;

    Started &alone = start(LPTBUSD_PATH, {"-t", "200"}, env({"LPTBUS_SIM_PLAYERS="}));
    sleep(3);  // three players asked twice, 200 ms each
    ProcessResult none = finish_program(alone, SIGTERM, limit);
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.err, "lptbusd: serving " + socket_ + " on port sim\nlptbusd: no player answers\n"
                        "lptbusd: ending on SIGTERM, the line idle\n");
}

// Out of descriptors, lptbusd stops taking clients for a while: it says so
// once, and once more when it takes them again.
TEST_F(Lptbusd, APauseForDescriptorsIsLoggedOnce) {
    Started &d = started_.emplace_back(
        start_program("/usr/bin/prlimit", {"--nofile=40:40", LPTBUSD_PATH, "--no-probe"}, "", env()));
    bool served = false;
    for (double until = now_s() + 10; !served && now_s() < until; usleep(20000)) served = SocketClient(socket_).connected();
    ASSERT_TRUE(served);
    // Clients until one is not greeted: it waits in the listen backlog
    // while lptbusd has no descriptor to take it with.
    std::vector<std::unique_ptr<SocketClient>> many;
    for (bool greeted = true; greeted && many.size() < 100;) {
        many.push_back(std::make_unique<SocketClient>(socket_));
        greeted = !many.back()->next("version", 0.5).is_null();
    }
    ASSERT_LT(many.size(), 100u) << "lptbusd never ran out of descriptors";
    sleep(2);  // some ten rounds of the pause
    many.clear();
    SocketClient late(socket_);
    json hello = late.next("version");
    EXPECT_TRUE(!hello.is_null() && hello.value("program", "") == "lptbusd") << hello;
    ProcessResult end = finish_program(d, SIGTERM, limit);
    EXPECT_EQ(end.err, "lptbusd: serving " + socket_ + " on port sim\n"
                       "lptbusd: cannot take more clients for now (Too many open files)\n"
                       "lptbusd: taking clients again\n"
                       "lptbusd: ending on SIGTERM, the line idle\n");
}

// How long until each timer of the process `pid` expires, in seconds: its
// timer descriptors that are armed (it_value in /proc/PID/fdinfo), for
// lptbusd's loop the time of its next timer.
std::vector<double> armed_timers(int pid) {
    std::vector<double> armed;
    std::error_code ec;
    for (auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", ec)) {
        std::string info = read_file(fd.path());
        std::smatch m;
        if (info.find("clockid:") != std::string::npos &&
            std::regex_search(info, m, std::regex("it_value: \\((\\d+), (\\d+)\\)")) && (m[1] != "0" || m[2] != "0"))
            armed.push_back(std::stod(m[1]) + std::stod(m[2]) / 1e9);
    }
    return armed;
}

// At rest (its questions at start answered, the check of the magazine
// done, the changer stopped) lptbusd has no timer set, so
// nothing wakes it however long it rests, and it sends nothing: not even a
// question to the player that answers.
TEST_F(Lptbusd, AtRestNoTimerIsSetAndNothingIsSent) {
    Started &d = daemon({"LPTBUS_MPD_1=" + dir_ + "/mpd1.sock", "LPTBUS_MPD_2=off", "LPTBUS_MPD_3=off"});
    wait_for_player_1();
    std::vector<double> armed = armed_timers(d.pid);
    // (The magazine's check at start asks every slot and track: some 10 s.)
    for (double until = now_s() + 60; !armed.empty() && now_s() < until; armed = armed_timers(d.pid)) usleep(50000);
    ASSERT_TRUE(armed.empty()) << "lptbusd still has a timer set, to expire in " << armed[0] << " s";
    Started &watch = start(LPTBUSCTL_PATH, {"watch", "-r"}, env());
    sleep(3);
    armed = armed_timers(d.pid);
    EXPECT_TRUE(armed.empty()) << "lptbusd set a timer at rest, to expire in " << armed[0] << " s";
    ProcessResult w = finish_program(watch, SIGTERM, limit);
    EXPECT_EQ(w.out, "");
    ProcessResult end = finish_program(d, SIGTERM, limit);
    EXPECT_EQ(end.status, 0) << end.err;
}

// The system service's socket, /run/lptbus/lptbusd.sock (lptbusd's default
// without XDG_RUNTIME_DIR), is open to the service's group and nobody
// else, in a folder of 0750: in a mount namespace of its own, where /run
// is the test's, as root.
TEST_F(Lptbusd, TheSystemSocketIsTheGroups) {
    std::string script =
        "mount -t tmpfs -o mode=0755 lptbus-test /run || exit 99\n"
        "mkdir -m 0750 /run/lptbus\n"
        "env -u XDG_RUNTIME_DIR -u LPTBUS_SOCKET \"$0\" --no-probe 2>/dev/null &\n"
        "for i in $(seq 200); do [ -S /run/lptbus/lptbusd.sock ] && break; sleep 0.05; done\n"
        "stat -c '%a %n' /run/lptbus /run/lptbus/lptbusd.sock\n"
        "env -u XDG_RUNTIME_DIR -u LPTBUS_SOCKET \"$1\" -p 2 status\n"
        "kill -TERM $!; wait $!\n";
    std::vector<std::string> e = {"LPTBUS_SIM_CLOCK=real", "LPTBUS_MPD=off"};
    ProcessResult r = run_program_within(limit, "/usr/bin/unshare",
                                         {"--mount", "--propagation", "private", "sh", "-c", script, LPTBUSD_PATH, LPTBUSCTL_PATH},
                                         "", e);
    if (r.status == 99 || r.err.find("unshare failed") != std::string::npos) {
        if (getenv("CI") && std::string(getenv("CI")) == "true") FAIL() << "cannot run under CI: " << r.err;
        GTEST_SKIP() << "needs root for a mount namespace: " << r.err;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "750 /run/lptbus\n660 /run/lptbus/lptbusd.sock\nplayer 2: not found\n");
}

}  // namespace

namespace {

// The state folder: made private where it is missing; one others may write
// to is refused in one line, and lptbusd serves on, keeping nothing.
TEST_F(Lptbusd, AStateFolderItCannotTrustKeepsNothingButStopsNothing) {
    const std::string state = dir_ + "/state";
    Started &made = daemon({"LPTBUS_STATE_DIR=" + state});
    struct stat st;
    ASSERT_EQ(lstat(state.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ProcessResult first = finish_program(made, SIGTERM, limit);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err.find("state folder"), std::string::npos) << first.err;

    ASSERT_EQ(chmod(state.c_str(), 0777), 0);
    Started &refused = daemon({"LPTBUS_STATE_DIR=" + state});
    ProcessResult sent = ctl({"-p", "1", "send", "play"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    ProcessResult end = finish_program(refused, SIGTERM, limit);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_NE(end.err.find("lptbusd: state folder " + state +
                           ": writable by other users (mode 0777); nothing is kept across a restart\n"),
              std::string::npos)
        << end.err;
}

}  // namespace
