// Programs on one shared simulated line (LPTBUS_PORT=sim:NAME), each a
// real process: the changers as a program of their own, a monitor, senders,
// programs that are killed, and files that are not a line.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>

#include "platform/sim/shared_line.h"
#include "run.h"

namespace sim = lptbus::sim;

namespace {

const char *const play_frame = "1001000000000000";
const char *const playing_reply = "100110000101000000000001000000010000010000010010";  // disc 1 trk 1 len 04:12

// Every test has lines of its own in a runtime directory of its own.
class SharedLine : public testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch_path("xdg");
        mkdir(dir_.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        for (auto &s : started_)
            if (!s.ended) finish_program(s, SIGKILL);
        system(("rm -rf " + dir_).c_str());
        unsetenv("XDG_RUNTIME_DIR");
    }

    std::string new_line() {
        static int counter = 0;
        return "t" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    }
    std::vector<std::string> on(const std::string &line, const std::string &clock = "virtual",
                                std::vector<std::string> more = {}) {
        more.push_back("LPTBUS_PORT=sim:" + line);
        more.push_back("LPTBUS_SIM_CLOCK=" + clock);
        return more;
    }
    Started &start(const std::string &program, const std::vector<std::string> &args,
                   const std::vector<std::string> &env, const std::string &script = "") {
        started_.push_back(start_program(program, args, script, env));
        return started_.back();
    }

    std::vector<sim::LineProgram> programs(const std::string &line) {
        std::vector<sim::LineProgram> list;
        std::string error;
        EXPECT_TRUE(sim::inspect_shared_line(line, &list, &error)) << error;
        return list;
    }
    sim::LineProgram program(const std::string &line, int pid) {
        for (auto &p : programs(line))
            if (p.pid == pid) return p;
        ADD_FAILURE() << "no program " << pid << " on line " << line;
        return sim::LineProgram();
    }
    // Waits (in real time, at most `seconds`) until `ready` holds for the
    // program `pid` on the line.
    template <class Ready>
    bool wait_for(const std::string &line, int pid, Ready ready, double seconds = 20) {
        for (double waited = 0; waited < seconds; waited += 0.01) {
            std::vector<sim::LineProgram> list;
            std::string error;
            if (sim::inspect_shared_line(line, &list, &error))
                for (auto &p : list)
                    if (p.pid == pid && ready(p)) return true;
            usleep(10000);
        }
        return false;
    }
    bool still_on(const std::string &line, int pid) {
        for (auto &p : programs(line))
            if (p.pid == pid && p.attached) return true;
        return false;
    }
    // Waits until the program is on the line, its place set up.
    bool attached(const std::string &line, int pid) {
        return wait_for(line, pid, [](const sim::LineProgram &p) { return p.attached && !p.attaching; });
    }
    // The line time at which a program that has left let go of the line.
    int64_t left_at(const std::string &line, int pid) {
        sim::LineProgram p = program(line, pid);
        EXPECT_FALSE(p.attached);
        return p.records.empty() ? 0 : p.records.back().first;
    }
    // Waits until the program `pid` has looked at the line past `at`.
    bool looked_past(const std::string &line, int pid, int64_t at) {
        return wait_for(line, pid, [at](const sim::LineProgram &p) { return p.reach > at; });
    }
    // The bytes of a line's file while a program is on it (the file goes
    // with the last program to leave).
    std::string file_in_use() {
        std::string line = new_line();
        Started &changers = start(BUSCHANGERS_PATH, {}, on(line));
        EXPECT_TRUE(attached(line, changers.pid));
        std::string bytes = read_file(sim::shared_line_path(line));
        EXPECT_EQ(finish_program(changers, SIGTERM).status, 128 + SIGTERM);
        return bytes;
    }

    std::string dir_;
    std::deque<Started> started_;
};

// The names of the wires declared directly in a trace's scope.
std::string wires(const std::string &header, const std::string &scope) {
    std::istringstream in(header);
    std::string names;
    int depth = -1;
    for (std::string row; std::getline(in, row);) {
        std::istringstream words(row);
        std::string kind, a, b, c, name;
        words >> kind;
        if (kind == "$scope") {
            words >> a >> name;
            if (depth >= 0) ++depth;
            else if (name == scope) depth = 0;
        } else if (kind == "$upscope" && depth >= 0) {
            if (depth-- == 0) break;
        } else if (kind == "$var" && depth == 0) {
            words >> a >> b >> c >> name;
            names += (names.empty() ? "" : " ") + name;
        }
    }
    return names;
}

std::string lines(std::initializer_list<std::string> frames) {
    std::string text;
    for (auto &f : frames) text += f + "\n";
    return text;
}

}  // namespace

TEST_F(SharedLine, ChangersMonitorAndControllerMeetOnTheLine) {
    // In three terminals: the changers, a monitor, then one command.
    for (std::string clock : {"virtual", "real"}) {
        std::string line = new_line();
        std::string trace = dir_ + "/mon.vcd";
        Started &changers = start(BUSCHANGERS_PATH, {}, on(line, clock));
        ASSERT_TRUE(attached(line, changers.pid));
        Started &mon = start(BUSMON_PATH, {}, on(line, clock, {"LPTBUS_TRACE=" + trace}));
        ASSERT_TRUE(attached(line, mon.pid));

        Started cmd_started = start_program(BUSCMD_PATH, {"play"}, "", on(line, clock));
        int cmd_pid = cmd_started.pid;
        ProcessResult cmd = finish_program(cmd_started);
        EXPECT_EQ(cmd.out, "player 0: playing disc 1 trk 1 len 04:12\n") << clock;
        EXPECT_EQ(cmd.err, "");
        EXPECT_EQ(cmd.status, 0);

        // The monitor has seen the command and the answer once its clock is
        // past the moment buscmd left.
        ASSERT_TRUE(looked_past(line, mon.pid, left_at(line, cmd_pid) + 100000000));
        ProcessResult m = finish_program(mon, SIGINT);
        EXPECT_EQ(m.out, lines({play_frame, "", playing_reply, ""})) << clock;
        EXPECT_EQ(m.err, "");
        EXPECT_EQ(m.status, 0);

        // Its trace has a wire for every driver of every program.
        std::string vcd = read_file(trace);
        std::string header = vcd.substr(0, vcd.find("$enddefinitions"));
        EXPECT_EQ(wires(header, "bus"), "line host script") << header;
        EXPECT_EQ(wires(header, "buscmd_" + std::to_string(cmd_pid)), "host") << header;
        EXPECT_EQ(wires(header, "buschangers_" + std::to_string(changers.pid)), "player1") << header;

        ProcessResult c = finish_program(changers, SIGTERM);
        EXPECT_EQ(c.out, "");
        EXPECT_EQ(c.err, "");
        EXPECT_EQ(c.status, 128 + SIGTERM);
    }
}

TEST_F(SharedLine, TheChangersProgramReadsTheMagazine) {
    // buschangers has the magazine; buscmd, without changers of its own,
    // never reads the file it names.
    std::string line = new_line();
    std::string magazine = dir_ + "/magazine";
    std::ofstream(magazine) << "slots 200\n150: 4:12 3:45\n";
    Started &changers = start(BUSCHANGERS_PATH, {}, on(line, "virtual", {"LPTBUS_SIM_MAGAZINE=" + magazine}));
    ASSERT_TRUE(attached(line, changers.pid));
    ProcessResult cmd = run_and_signal(BUSCMD_PATH, {"query_disc", "150"}, "",
                                       on(line, "virtual", {"LPTBUS_SIM_MAGAZINE=" + dir_ + "/none"}), SIGKILL, 30);
    EXPECT_EQ(cmd.out, "player 0: disc_info disc 150 index 1 trk 2 len 07:57 frame 0\n");
    EXPECT_EQ(cmd.err, "");
    EXPECT_EQ(cmd.status, 0);
    EXPECT_EQ(finish_program(changers, SIGTERM, 10).status, 128 + SIGTERM);

    // A bad one ends buschangers before it is on the line.
    std::ofstream(magazine) << "slots 200\n201: 4:12\n";
    ProcessResult bad = run_and_signal(BUSCHANGERS_PATH, {}, "", on(line, "virtual", {"LPTBUS_SIM_MAGAZINE=" + magazine}),
                                       SIGKILL, 30);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "buschangers: " + magazine + ":2: bad slot (201): 1 to 200\n");
    EXPECT_EQ(bad.status, 2);
    struct stat st;
    EXPECT_NE(stat(sim::shared_line_path(line).c_str(), &st), 0);
}

TEST_F(SharedLine, TwoSendersCollideAsOnTheSingleProgramModel) {
    std::string line = new_line();
    Started &mon = start(BUSMON_PATH, {}, on(line));
    ASSERT_TRUE(attached(line, mon.pid));
    // The monitor stopped holds the line's time: both senders start where
    // it has looked so far and send their frames before they wait for it.
    kill(mon.pid, SIGSTOP);
    Started a = start_program(BUSCMD_PATH, {"-t", "100", "play"}, "", on(line));
    ASSERT_TRUE(attached(line, a.pid));
    Started b = start_program(BUSCMD_PATH, {"-t", "100", "-p", "2", "stop"}, "", on(line));
    ASSERT_TRUE(attached(line, b.pid));
    kill(mon.pid, SIGCONT);
    EXPECT_EQ(finish_program(a).status, 0);
    EXPECT_EQ(finish_program(b).status, 0);
    ASSERT_TRUE(looked_past(line, mon.pid, std::max(left_at(line, a.pid), left_at(line, b.pid))));
    // (The file goes with the last program to leave.)
    std::vector<sim::LineProgram> held = programs(line);
    auto program = [&held](int pid) {
        for (auto &p : held)
            if (p.pid == pid) return p;
        return sim::LineProgram();
    };
    ProcessResult shared = finish_program(mon, SIGINT);
    EXPECT_EQ(shared.status, 0);

    // The two senders' edges as the line's file held them, in the monitor's
    // time: another program's edge shows 1 ns after it happened.
    int64_t origin = program(mon.pid).start;
    std::vector<std::pair<int64_t, int>> edges;  // (time, +1 on / -1 off)
    int64_t first_end = 0, second_start = INT64_MAX;
    for (int pid : {a.pid, b.pid}) {
        auto records = program(pid).records;
        ASSERT_FALSE(records.empty());
        bool on = false;
        for (auto &r : records) {
            bool now = r.second & 1;  // the host
            if (now != on) edges.emplace_back(r.first - origin + 1, now ? 1 : -1);
            on = now;
        }
        int64_t from = records.front().first, to = records.back().first;
        first_end = first_end == 0 ? to : std::min(first_end, to);
        second_start = second_start == INT64_MAX ? from : std::max(second_start, from);
    }
    // The frames overlap.
    ASSERT_LT(second_start, first_end);

    // The wired OR of the two, as pulses of one program's script.
    std::sort(edges.begin(), edges.end());
    std::string script;
    int drivers = 0;
    int64_t rise = 0, last = 0;
    char text[128];
    for (auto &e : edges) {
        if (drivers == 0 && e.second > 0) rise = e.first;
        drivers += e.second;
        if (drivers == 0) {
            snprintf(text, sizeof text, "%lld.%06lld pulse %lld.%03lld\n", (long long)(rise / 1000000),
                     (long long)(rise % 1000000), (long long)((e.first - rise) / 1000), (long long)((e.first - rise) % 1000));
            script += text;
        }
        last = e.first;
    }
    script += std::to_string(last / 1000000 + 500) + " key\n";
    ProcessResult model = run_program(BUSMON_PATH, {}, script, {"LPTBUS_SIM_PLAYERS="});
    EXPECT_EQ(model.status, 0);
    EXPECT_FALSE(model.out.empty());
    EXPECT_EQ(shared.out, model.out) << script;
    // Neither frame came through whole.
    EXPECT_EQ(shared.out.find(play_frame), std::string::npos) << shared.out;
    EXPECT_EQ(shared.out.find("1001000100000001"), std::string::npos) << shared.out;
}

TEST_F(SharedLine, AKilledProgramIsPutOffTheLine) {
    // Killed alone on the line, a program is put off it by the next one to
    // attach.
    std::string line = new_line();
    Started first = start_program(BUSTIME_PATH, {}, "", on(line));
    ASSERT_TRUE(attached(line, first.pid));
    kill(first.pid, SIGKILL);
    finish_program(first);
    EXPECT_TRUE(still_on(line, first.pid));
    Started &changers = start(BUSCHANGERS_PATH, {}, on(line));
    ASSERT_TRUE(attached(line, changers.pid));
    EXPECT_FALSE(still_on(line, first.pid));

    // A program that holds the line active for 100 s is killed once it has
    // begun: the others, held back by it, put it off the line, and see the
    // line let go where it left off.
    Started &mon = start(BUSMON_PATH, {}, on(line));
    ASSERT_TRUE(attached(line, mon.pid));
    Started victim = start_program(BUSTIME_PATH, {}, "10 pulse 100000000\n", on(line));
    ASSERT_TRUE(wait_for(line, victim.pid, [](const sim::LineProgram &p) {
        return !p.records.empty() && (p.records.back().second & 2);  // its script drives
    }));
    kill(victim.pid, SIGKILL);
    finish_program(victim);
    EXPECT_TRUE(wait_for(line, victim.pid, [](const sim::LineProgram &p) { return !p.attached; }));

    Started cmd_started = start_program(BUSCMD_PATH, {"play"}, "", on(line));
    int cmd_pid = cmd_started.pid;
    ProcessResult cmd = finish_program(cmd_started);
    EXPECT_EQ(cmd.out, "player 0: playing disc 1 trk 1 len 04:12\n");
    EXPECT_EQ(cmd.status, 0);
    ASSERT_TRUE(looked_past(line, mon.pid, left_at(line, cmd_pid) + 100000000));
    ProcessResult m = finish_program(mon, SIGINT);
    // The pulse that ended with its driver is received as an empty frame.
    EXPECT_EQ(m.out, lines({"", play_frame, "", playing_reply, ""}));
    EXPECT_EQ(finish_program(changers, SIGTERM).status, 128 + SIGTERM);
}

TEST_F(SharedLine, WhatCannotBeALineIsRefusedInOneLine) {
    // A line's file, as the model for damaged copies.
    std::string good_path = dir_ + "/model";
    std::ofstream(good_path, std::ios::binary) << file_in_use();
    chmod(good_path.c_str(), 0600);
    struct stat st;
    ASSERT_EQ(stat(good_path.c_str(), &st), 0);
    const std::string size = std::to_string(st.st_size);
    auto copy = [&](const std::string &to) { ASSERT_EQ(system(("cp " + good_path + " " + to).c_str()), 0); };

    struct Case {
        std::string what;
        std::function<void(const std::string &path)> make;
        std::string reason;
    } cases[] = {
        {"text",
         [](const std::string &p) {
             std::ofstream(p) << "hello, world\n";
             chmod(p.c_str(), 0600);
         },
         "not a shared line file"},
        {"cut short", [&](const std::string &p) { copy(p); ASSERT_EQ(truncate(p.c_str(), 4096), 0); },
         "truncated (4096 of " + size + " bytes)"},
        {"too long", [&](const std::string &p) { copy(p); std::ofstream(p, std::ios::app) << "more"; },
         "not a shared line file"},
        {"another version",
         [&](const std::string &p) {
             copy(p);
             int fd = open(p.c_str(), O_WRONLY);
             uint32_t version = 99;
             ASSERT_EQ(pwrite(fd, &version, sizeof version, 16), ssize_t(sizeof version));
             close(fd);
         },
         "made by another version of lptbus"},
        {"readable by others", [&](const std::string &p) { copy(p); chmod(p.c_str(), 0644); },
         "open to other users (mode 0644)"},
        {"a link", [&](const std::string &p) { ASSERT_EQ(symlink(good_path.c_str(), p.c_str()), 0); },
         "cannot open (Too many levels of symbolic links)"},
        {"a directory", [](const std::string &p) { mkdir(p.c_str(), 0700); }, "cannot open (Is a directory)"},
    };
    for (auto &c : cases) {
        std::string line = new_line();
        std::string path = sim::shared_line_path(line);
        c.make(path);
        ProcessResult r = run_program(BUSCMD_PATH, {"-t", "-1", "1"}, "", on(line));
        EXPECT_EQ(r.err, "buscmd: shared line " + line + ": " + path + ": " + c.reason + "\n") << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.status, 2) << c.what;
    }

    // Another user's file, where this user may hand one over.
    if (geteuid() == 0) {
        std::string line = new_line();
        std::string path = sim::shared_line_path(line);
        copy(path);
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        ProcessResult r = run_program(BUSCMD_PATH, {"-t", "-1", "1"}, "", on(line));
        EXPECT_EQ(r.err, "buscmd: shared line " + line + ": " + path + ": belongs to another user\n");
        EXPECT_EQ(r.status, 2);
    }

    for (std::string name : {std::string(), std::string("a/b"), std::string(".hidden"), std::string(65, 'x')}) {
        ProcessResult r = run_program(BUSCMD_PATH, {"-t", "-1", "1"}, "", {"LPTBUS_PORT=sim:" + name});
        EXPECT_EQ(r.err, "buscmd: bad shared line name in LPTBUS_PORT (sim:" + name +
                             "): up to 64 letters, digits, '.', '_' and '-', not starting with '.'\n");
        EXPECT_EQ(r.status, 2);
    }

    ProcessResult r = run_program(BUSCHANGERS_PATH, {}, "", {});
    EXPECT_EQ(r.err, "buschangers: LPTBUS_PORT must name a shared simulated line (sim:NAME)\n");
    EXPECT_EQ(r.status, 2);
}

TEST_F(SharedLine, DamagedPlacesNeverCrashOrHang) {
    // Random bytes anywhere past the header of a line left behind: the next
    // program either takes the line afresh or says it is damaged.
    std::string good = file_in_use();
    std::string line = new_line();
    std::string path = sim::shared_line_path(line);
    std::mt19937 random(12345);
    int refused = 0;
    for (int round = 0; round < 8; ++round) {
        // One byte in a hundred, past the magic and the version, anywhere.
        std::string damaged = good;
        for (size_t i = 24; i < damaged.size(); ++i)
            if (random() % 100 == 0) damaged[i] = char(random());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
        chmod(path.c_str(), 0600);
        ProcessResult r = run_and_signal(BUSCMD_PATH, {"-t", "100", "1"}, "", on(line), SIGKILL, 30);
        EXPECT_TRUE(r.status == 0 || (r.status == 2 && r.err.find("damaged") != std::string::npos)) << r.status << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), r.status == 0 ? 0 : 1) << r.err;
        refused += r.status == 2;
    }
    // Both ways were taken.
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, 8);
}

TEST_F(SharedLine, AllProgramsOnALineRunOnOneClock) {
    std::string line = new_line();
    Started &changers = start(BUSCHANGERS_PATH, {}, on(line));
    ASSERT_TRUE(attached(line, changers.pid));
    ProcessResult r = run_program(BUSCMD_PATH, {"-t", "-1", "1"}, "", on(line, "real"));
    EXPECT_EQ(r.err, "buscmd: shared line " + line + ": " + sim::shared_line_path(line) +
                         ": runs on the virtual clock (LPTBUS_SIM_CLOCK=virtual)\n");
    EXPECT_EQ(r.status, 2);
    // Once nobody is on it, it starts afresh on the clock of the next.
    finish_program(changers, SIGTERM);
    EXPECT_EQ(run_program(BUSCMD_PATH, {"-t", "-1", "1"}, "", on(line, "real")).status, 0);
}

namespace {

// CPU time the process has used so far, in seconds.
double cpu_seconds(int pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state ... cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Waits for the program to end by itself, at most `seconds`; then kills it.
ProcessResult finish_within(Started &started, double seconds) {
    for (double waited = 0; waited < seconds; waited += 0.01) {
        std::string text = read_file("/proc/" + std::to_string(started.pid) + "/stat");
        size_t paren = text.rfind(')');
        if (paren == std::string::npos || text.compare(paren + 2, 1, "Z") == 0) return finish_program(started);
        usleep(10000);
    }
    return finish_program(started, SIGKILL);
}

// What a started program prints on standard output until that holds
// `wanted`, or for at most `seconds`.
std::string output_until(Started &started, const std::string &wanted, double seconds) {
    std::string out;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int left_ms = int(seconds * 1000) - int((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
        if (out.find(wanted) != std::string::npos || left_ms <= 0) return out;
        struct pollfd fd = {started.out, POLLIN, 0};
        if (poll(&fd, 1, left_ms) <= 0) continue;
        char buf[4096];
        ssize_t n = read(started.out, buf, sizeof buf);
        if (n <= 0) return out;
        out.append(buf, size_t(n));
    }
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST_F(SharedLine, AProgramHeldUpPutsNobodyBehindForGood) {
    // On the real clock a command takes its time-out (0.3 s) and little
    // more. Once a program that held the others up goes on, or is put off
    // the line, they are back in step with the wall clock within a second.
    std::string line = new_line();
    Started &changers = start(BUSCHANGERS_PATH, {}, on(line, "real"));
    ASSERT_TRUE(attached(line, changers.pid));
    Started &mon = start(BUSMON_PATH, {}, on(line, "real"));
    ASSERT_TRUE(attached(line, mon.pid));
    auto command = [&](const char *after) {
        ProcessResult r = run_program(BUSCMD_PATH, {"-t", "300", "stop"}, "", on(line, "real"));
        EXPECT_EQ(r.status, 0) << after;
        EXPECT_EQ(r.out.compare(0, 10, "player 0: "), 0) << after << ": " << r.out;
        // (Held back for good, it takes as long as the others were held up:
        // 4 s, or 16 times a quarter of a second.)
        EXPECT_LT(r.wall_seconds, 2.5) << after;
    };
    command("at rest");

    kill(mon.pid, SIGSTOP);
    sleep(4);
    kill(mon.pid, SIGCONT);
    sleep(1);
    command("after the monitor was stopped for 4 s");

    // Each program killed holds the others up until they find it dead.
    for (int i = 0; i < 16; ++i) {
        Started victim = start_program(BUSTIME_PATH, {}, "", on(line, "real"));
        ASSERT_TRUE(attached(line, victim.pid));
        kill(victim.pid, SIGKILL);
        finish_program(victim);
        ASSERT_TRUE(wait_for(line, victim.pid, [](const sim::LineProgram &p) { return !p.attached; }));
    }
    sleep(1);
    command("after 16 programs were killed on the line");
    EXPECT_EQ(finish_program(mon, SIGINT).status, 0);
}

TEST_F(SharedLine, AMonitorWhoseReaderStallsHoldsNobodyBack) {
    // A monitor writes to a pipe that nobody reads: its script's frames
    // fill the pipe at once. The line's time goes on all the same, the
    // commands get their answers, and the monitor drops what its buffer
    // cannot hold, whole frames only.
    std::string line = new_line();
    Started &changers = start(BUSCHANGERS_PATH, {}, on(line));
    ASSERT_TRUE(attached(line, changers.pid));
    std::string bits;
    for (int i = 0; i < 24; ++i) bits += "10";
    std::string script;
    for (int i = 0; i < 100; ++i) script += std::to_string(10 + 150 * i) + " frame " + bits + "\n";
    Started &mon = start(BUSMON_PATH, {}, on(line), script);
    ASSERT_GT(fcntl(mon.out, F_SETPIPE_SZ, 4096), 0);
    ASSERT_TRUE(attached(line, mon.pid));
    ASSERT_TRUE(looked_past(line, mon.pid, program(line, mon.pid).start + 16000 * 1000000LL));
    for (int i = 0; i < 10; ++i) {
        ProcessResult r = run_and_signal(BUSCMD_PATH, {"-t", "300", "play"}, "", on(line), SIGKILL, 20);
        ASSERT_EQ(r.status, 0) << "command " << i;
        EXPECT_EQ(r.out.compare(0, 10, "player 0: "), 0) << "command " << i << ": " << r.out;
    }
    ProcessResult m = finish_program(mon, SIGTERM);
    EXPECT_EQ(m.status, 128 + SIGTERM);
    EXPECT_EQ(m.err, "");
    std::istringstream out(m.out);
    int frames = 0;
    for (std::string row; std::getline(out, row);) {
        if (row.empty()) continue;
        ++frames;
        EXPECT_TRUE(row == play_frame || (row.size() == 48 && row.find_first_not_of("01") == std::string::npos)) << row;
    }
    EXPECT_GT(frames, 0);
    EXPECT_LT(frames, 100);
}

TEST_F(SharedLine, AFileCutShortOrChangedUnderTheProgramsEndsThemInOneLine) {
    struct Case {
        std::string what;
        std::function<void(const std::string &path)> spoil;
        std::string reason;
    } cases[] = {
        {"cut short", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 4096), 0); }, "cut short while in use"},
        {"emptied", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }, "cut short while in use"},
        {"random bytes over the places",
         [](const std::string &p) {
             std::string bytes = read_file(p);
             std::mt19937 random(4321);
             for (size_t i = 128; i < bytes.size(); ++i) bytes[i] = char(random());
             int fd = open(p.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
             close(fd);
         },
         "changed while in use"},
    };
    for (auto &c : cases) {
        std::string line = new_line();
        std::string path = sim::shared_line_path(line);
        Started &changers = start(BUSCHANGERS_PATH, {}, on(line, "real"));
        ASSERT_TRUE(attached(line, changers.pid));
        Started &mon = start(BUSMON_PATH, {}, on(line, "real"));
        ASSERT_TRUE(attached(line, mon.pid));
        c.spoil(path);
        for (Started *s : {&changers, &mon}) {
            std::string name = s == &changers ? "buschangers" : "busmon";
            ProcessResult got = finish_within(*s, 10);
            EXPECT_EQ(got.err, name + ": shared line " + line + ": " + path + ": " + c.reason + "\n") << c.what;
            EXPECT_EQ(got.out, "") << c.what;
            EXPECT_EQ(got.status, 1) << c.what;
        }
    }
}

TEST_F(SharedLine, ChangersAloneOnTheVirtualClockSleep) {
    // After a command the changers have things to do later, but alone on
    // the virtual clock time stands still: they wait, asleep, for the next
    // program.
    std::string line = new_line();
    Started &changers = start(BUSCHANGERS_PATH, {}, on(line));
    ASSERT_TRUE(attached(line, changers.pid));
    EXPECT_EQ(run_program(BUSCMD_PATH, {"-t", "100", "play"}, "", on(line)).out,
              "player 0: playing disc 1 trk 1 len 04:12\n");
    double before = cpu_seconds(changers.pid);
    sleep(2);
    EXPECT_LT(cpu_seconds(changers.pid) - before, 0.2);
    // And they go on with the next one.
    EXPECT_EQ(run_program(BUSCMD_PATH, {"-t", "100", "stop"}, "", on(line)).status, 0);
}

TEST_F(SharedLine, ATraceIsNeverTheLinesFile) {
    std::string line = new_line();
    std::string path = sim::shared_line_path(line);
    Started &changers = start(BUSCHANGERS_PATH, {}, on(line));
    ASSERT_TRUE(attached(line, changers.pid));
    std::string hard_link = dir_ + "/link";
    ASSERT_EQ(link(path.c_str(), hard_link.c_str()), 0);
    for (const std::string &trace : {path, hard_link}) {
        ProcessResult r = run_program(BUSCMD_PATH, {"-t", "100", "play"}, "", on(line, "virtual", {"LPTBUS_TRACE=" + trace}));
        EXPECT_EQ(r.err, "buscmd: LPTBUS_TRACE names the shared line's file (" + trace + ")\n");
        EXPECT_EQ(r.status, 2);
    }
    // The line is whole, and the program refused has left it.
    EXPECT_EQ(run_program(BUSCMD_PATH, {"-t", "100", "play"}, "", on(line)).out,
              "player 0: playing disc 1 trk 1 len 04:12\n");
    EXPECT_EQ(finish_program(changers, SIGTERM).status, 128 + SIGTERM);
}

TEST_F(SharedLine, TheFileIsPrivateWhateverTheUmask) {
    std::string line = new_line();
    mode_t old = umask(0377);
    Started &changers = start(BUSCHANGERS_PATH, {}, on(line));
    umask(old);
    ASSERT_TRUE(attached(line, changers.pid));
    struct stat st;
    ASSERT_EQ(stat(sim::shared_line_path(line).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(run_program(BUSCMD_PATH, {"-t", "100", "play"}, "", on(line)).status, 0);
}

TEST_F(SharedLine, TheLastProgramToLeaveRemovesTheFile) {
    std::string line = new_line();
    std::string path = sim::shared_line_path(line);
    // Alone.
    EXPECT_EQ(run_program(BUSCMD_PATH, {"-t", "-1", "1"}, "", on(line)).status, 0);
    EXPECT_FALSE(exists(path));
    // The first of two leaves it to the other.
    Started &changers = start(BUSCHANGERS_PATH, {}, on(line));
    ASSERT_TRUE(attached(line, changers.pid));
    EXPECT_EQ(run_program(BUSCMD_PATH, {"-t", "100", "play"}, "", on(line)).status, 0);
    EXPECT_TRUE(exists(path));
    EXPECT_EQ(finish_program(changers, SIGTERM).status, 128 + SIGTERM);
    EXPECT_FALSE(exists(path));
    // A program killed cannot: the next one to leave does.
    Started victim = start_program(BUSTIME_PATH, {}, "", on(line));
    ASSERT_TRUE(attached(line, victim.pid));
    kill(victim.pid, SIGKILL);
    finish_program(victim);
    EXPECT_TRUE(exists(path));
    EXPECT_EQ(run_program(BUSCMD_PATH, {"-t", "-1", "1"}, "", on(line)).status, 0);
    EXPECT_FALSE(exists(path));
    // Programs that come and go at once all meet on one line, and leave
    // nothing behind.
    std::vector<Started> many;
    for (int i = 0; i < 6; ++i) many.push_back(start_program(BUSCMD_PATH, {"-t", "-1", "1"}, "", on(line)));
    for (auto &s : many) EXPECT_EQ(finish_program(s).status, 0);
    EXPECT_FALSE(exists(path));
}

TEST_F(SharedLine, ATraceThatCannotBeWrittenIsToldWhateverEndsTheProgram) {
    // buschangers ends only by a signal.
    std::string line = new_line();
    Started &changers = start(BUSCHANGERS_PATH, {}, on(line, "virtual", {"LPTBUS_TRACE=/dev/full"}));
    ASSERT_TRUE(attached(line, changers.pid));
    EXPECT_EQ(run_program(BUSCMD_PATH, {"-t", "100", "play"}, "", on(line)).status, 0);
    ProcessResult c = finish_program(changers, SIGTERM);
    EXPECT_EQ(c.err, "buschangers: cannot write trace /dev/full (No space left on device)\n");
    EXPECT_EQ(c.status, 128 + SIGTERM);
    // A monitor ended by a signal, on a line or not, once it runs: it has
    // printed the script's frame.
    for (auto env : {on(new_line(), "virtual", {"LPTBUS_TRACE=/dev/full"}),
                     std::vector<std::string>{"LPTBUS_TRACE=/dev/full"}}) {
        Started &mon = start(BUSMON_PATH, {}, env, "10 frame 10010000\n");
        std::string out = output_until(mon, "10010000\n\n", 20);
        ProcessResult m = finish_program(mon, SIGHUP, 10);
        EXPECT_EQ(out + m.out, "10010000\n\n");
        EXPECT_EQ(m.err, "busmon: cannot write trace /dev/full (No space left on device)\n");
        EXPECT_EQ(m.status, 128 + SIGHUP);
    }
}

TEST_F(SharedLine, ARefusedSettingLeavesTheTraceAlone) {
    std::string line = new_line();
    Started &changers = start(BUSCHANGERS_PATH, {}, on(line));
    ASSERT_TRUE(attached(line, changers.pid));
    std::string trace = dir_ + "/kept.vcd";
    std::string other = new_line();
    if (geteuid() == 0) {
        // Another user's line.
        std::ofstream(sim::shared_line_path(other)) << "";
        ASSERT_EQ(chown(sim::shared_line_path(other).c_str(), 65534, 65534), 0);
    }
    struct Case {
        std::string what;
        std::vector<std::string> env;
        std::string script;
    } cases[] = {
        {"a bad line name", {"LPTBUS_PORT=sim:a/b"}, ""},
        {"a missing script", {"LPTBUS_PORT=sim:" + line, "LPTBUS_SIM_SCRIPT=" + dir_ + "/none"}, ""},
        {"a bad script", on(line), "1 frame 2\n"},
        {"bad players", on(line, "virtual", {"LPTBUS_SIM_PLAYERS=9"}), ""},
        {"a bad magazine", on(line, "virtual", {"LPTBUS_SIM_PLAYERS=1", "LPTBUS_SIM_MAGAZINE=" + dir_ + "/none"}), ""},
        {"the other clock", on(line, "real"), ""},
        {"another user's line", on(other), ""},
    };
    for (auto &c : cases) {
        if (c.what == "another user's line" && geteuid() != 0) continue;
        std::ofstream(trace) << "kept\n";
        c.env.push_back("LPTBUS_TRACE=" + trace);
        ProcessResult r = run_program(BUSCMD_PATH, {"-t", "100", "play"}, c.script, c.env);
        EXPECT_EQ(r.status, 2) << c.what << ": " << r.err;
        EXPECT_EQ(read_file(trace), "kept\n") << c.what;
    }
    EXPECT_EQ(finish_program(changers, SIGTERM).status, 128 + SIGTERM);
}
