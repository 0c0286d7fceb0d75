// lptbusd's inventory of the magazines as real processes on the simulated
// changers (a small magazine file) on the real clock: kept across a
// restart and whole before any frame, a damaged file set aside, a door
// cycle that starts a scan, a client's command during a scan sent after
// at most the exchange on the line, and lptbusctl's scan and catalogue.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "run.h"
#include "socket_client.h"
#include "state/model.h"

using nlohmann::json;

namespace {

constexpr double limit = 20;

// 5 slots, 3 discs of 6 tracks in all (9:00).
const char *const small_magazine = "slots 5\n1: 1:00 2:00\n3: 3:30\n4: 0:45 0:50 0:55\n";
// The inventory lptbusd makes of it, as its protocol shows it.
const char *const small_discs =
    "[{\"lengths\":[60,120],\"slot\":1,\"total\":180,\"tracks\":2},{\"lengths\":[210],\"slot\":3,\"total\":210,"
    "\"tracks\":1},{\"lengths\":[45,50,55],\"slot\":4,\"total\":150,\"tracks\":3}]";

double wall_s() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

class Inventory : public testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch_path("inventory");
        mkdir(dir_.c_str(), 0700);
        state_ = dir_ + "/state";
        mkdir(state_.c_str(), 0700);
        socket_ = dir_ + "/lptbusd.sock";
        magazine(small_magazine);
    }
    void TearDown() override {
        for (auto &s : started_)
            if (!s.ended) finish_program(s, SIGKILL, limit);
        system(("rm -rf " + dir_).c_str());
    }
    void magazine(const std::string &text) { std::ofstream(dir_ + "/magazine") << text; }

    std::vector<std::string> env(std::vector<std::string> more = {}) {
        for (const char *e : {"LPTBUS_SIM_CLOCK=real", "LPTBUS_MPD=off", "XDG_CONFIG_HOME=/nonexistent"})
            more.push_back(e);
        more.push_back("LPTBUS_SOCKET=" + socket_);
        more.push_back("LPTBUS_STATE_DIR=" + state_);
        more.push_back("LPTBUS_SIM_MAGAZINE=" + dir_ + "/magazine");
        return more;
    }
    // lptbusd, once it serves its socket.
    Started &daemon(std::vector<std::string> args = {}, const std::string &script = "") {
        started_.push_back(start_program(LPTBUSD_PATH, args, script, env()));
        for (double waited = 0; waited < 10; waited += 0.02) {
            SocketClient c(socket_);
            if (c.connected()) break;
            usleep(20000);
        }
        return started_.back();
    }
    ProcessResult ctl(const std::vector<std::string> &args, std::vector<std::string> more = {}) {
        return run_program_within(limit, LPTBUSCTL_PATH, args, "", env(more));
    }
    // The answer to one request.
    json ask(const std::string &request, const std::string &kind) {
        SocketClient c(socket_);
        c.send_line(request);
        return c.next(kind);
    }
    json inventory() { return ask("{\"cmd\":\"inventory\"}", "inventory"); }
    // The discs of an inventory, without when each was learnt.
    static json discs_of(const json &inventory) {
        json discs = inventory.value("discs", json::array());
        for (json &disc : discs) disc.erase("learnt");
        return discs;
    }
    std::string file(const std::string &name) { return read_file(state_ + "/" + name); }

    std::string dir_, state_, socket_;
    std::deque<Started> started_;
};

// lptbusctl scan, not on a terminal: a line once the slots are asked, one
// at the end. Then kept: after a restart with nothing asked of the
// players, no frame on the line, the inventory is whole, and the
// catalogue is made from it. A check at start, then, finds nothing new.
TEST_F(Inventory, KeptAcrossARestartWholeBeforeAnyFrame) {
    Started &d = daemon({"--no-probe"});
    ProcessResult scan = ctl({"scan"});
    EXPECT_EQ(scan.status, 0) << scan.err;
    EXPECT_EQ(scan.out, "player 1: 5 of 5 slots asked: 3 discs\nplayer 1: 3 discs, 6 tracks, 09:00\n");
    EXPECT_EQ(scan.err, "");
    json before = inventory();
    EXPECT_EQ(discs_of(before), json::parse(small_discs));
    ProcessResult end = finish_program(d, SIGTERM, limit);
    EXPECT_EQ(end.status, 0) << end.err;
    ASSERT_NE(file("inventory-1.json"), "");

    Started &again = daemon({"--no-probe"});
    json status = ask("{\"cmd\":\"status\"}", "status");
    ASSERT_FALSE(status.is_null());
    EXPECT_FALSE(status["players"][0].contains("last_heard")) << "a frame was heard: " << status.dump();
    json kept = inventory();
    EXPECT_EQ(discs_of(kept), json::parse(small_discs));
    EXPECT_EQ(kept.value("empty", json()), json::parse("[2,5]"));
    EXPECT_EQ(kept.value("slots", 0), 5);
    EXPECT_EQ(kept.value("scanned", 0), before.value("scanned", -1));
    EXPECT_FALSE(kept.contains("scan"));

    // The catalogue's names where it gives them, "" elsewhere; a disc it
    // names that is not in the magazine, after. Names beyond ASCII as they
    // are, but for the C1 controls (a NEL here), escaped as TOML does.
    std::ofstream(dir_ + "/catalogue.toml") << "[player.1.disc.1]\nartist = \"A \\\"B\\\"\"\nalbum = \"First\"\n"
                                               "date = 1999\ntracks = [\"One\\u0085\", { title = \"Two\", artist = \"Björk\" }]\n"
                                               "[player.1.disc.2]\nalbum = \"Gone\"\n";
    ProcessResult cat = ctl({"catalogue"}, {"LPTBUS_MPD_CATALOGUE=" + dir_ + "/catalogue.toml"});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.err, "");
    const std::string entry3 = "\n[player.1.disc.3]  # 1 track, 03:30\nartist = \"\"\nalbum = \"\"\ndate = \"\"\n"
                               "genre = \"\"\ntracks = [\n  \"\",  # 1: 03:30\n]\n";
    const std::string entry4 = "\n[player.1.disc.4]  # 3 tracks, 02:30\nartist = \"\"\nalbum = \"\"\ndate = \"\"\n"
                               "genre = \"\"\ntracks = [\n  \"\",  # 1: 00:45\n  \"\",  # 2: 00:50\n  \"\",  # 3: 00:55\n]\n";
    EXPECT_EQ(cat.out,
              "# The discs lptbusd knows in the changers' magazines, as a catalogue to\n"
              "# fill in, with the names that " + dir_ + "/catalogue.toml gives.\n"
              "# Each disc's comment gives its tracks and their lengths (docs/mpd.md,\n"
              "# \"The catalogue\").\n"
              "\n[player.1.disc.1]  # 2 tracks, 03:00\nartist = \"A \\\"B\\\"\"\nalbum = \"First\"\ndate = \"1999\"\n"
              "genre = \"\"\ntracks = [\n  \"One\\u0085\",  # 1: 01:00\n  { title = \"Two\", artist = \"Björk\" },  # 2: 02:00\n]\n" +
                  entry3 + entry4 +
                  "\n[player.1.disc.2]  # not in the magazine\nartist = \"\"\nalbum = \"Gone\"\ndate = \"\"\ngenre = \"\"\n"
                  "tracks = [\n]\n");
    // Read back as a catalogue, it gives the same names.
    std::ofstream(dir_ + "/again.toml") << cat.out;
    ProcessResult again_cat = ctl({"catalogue", "-c", dir_ + "/again.toml"});
    EXPECT_EQ(again_cat.status, 0) << again_cat.err;
    std::string expected = cat.out;
    const std::string first = dir_ + "/catalogue.toml";
    expected.replace(expected.find(first), first.size(), dir_ + "/again.toml");
    EXPECT_EQ(again_cat.out, expected);
    // Without a catalogue, every name is to be given; -p 2 knows no disc.
    ProcessResult bare = ctl({"catalogue"});
    EXPECT_EQ(bare.status, 0) << bare.err;
    EXPECT_EQ(bare.out.substr(0, bare.out.find("\n[")),
              "# The discs lptbusd knows in the changers' magazines, as a catalogue to\n"
              "# fill in: no catalogue was read, every name is still to be given.\n"
              "# Each disc's comment gives its tracks and their lengths (docs/mpd.md,\n"
              "# \"The catalogue\").\n");
    EXPECT_NE(bare.out.find(entry3 + entry4), std::string::npos) << bare.out;
    ProcessResult none = ctl({"-p", "2", "catalogue"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "lptbusctl: no disc is known yet: 'lptbusctl scan' learns them\n");
    ProcessResult broken = ctl({"catalogue", "-c", dir_ + "/magazine"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err.rfind("lptbusctl: " + dir_ + "/magazine:1: ", 0), 0u) << broken.err;
    finish_program(again, SIGTERM, limit);

    // Asking of its own accord, it checks the magazine: the same.
    Started &third = daemon();
    SocketClient w(socket_);
    w.send_line("{\"cmd\":\"watch\",\"frames\":false,\"changes\":false,\"scans\":true}");
    json ended = w.next("scan_end", 10);
    ASSERT_FALSE(ended.is_null());
    EXPECT_TRUE(ended.value("whole", false));
    EXPECT_EQ(ended.value("questions_done", 0), 6);  // player_type and the 5 slots
    json checked = inventory();
    EXPECT_EQ(checked["discs"], kept["discs"]);
    EXPECT_GE(checked.value("scanned", 0), kept.value("scanned", 0));
    finish_program(third, SIGTERM, limit);
}

// A file that cannot be trusted is set aside as it starts, with one line,
// and the magazine is learnt afresh: cut short, of another player, of
// another version, or of another magazine than the changer's (found by
// the scan's first question).
TEST_F(Inventory, ADamagedFileIsSetAsideAndLearntAfresh) {
    // A magazine of one disc, quick to learn again and again.
    magazine("slots 2\n1: 1:00\n");
    const json one = json::parse("[{\"lengths\":[60],\"slot\":1,\"total\":60,\"tracks\":1}]");
    Started &first = daemon({"--no-probe"});
    ASSERT_EQ(ctl({"scan"}).status, 0);
    finish_program(first, SIGTERM, limit);
    const std::string good = file("inventory-1.json");
    ASSERT_NE(good, "");
    auto with = [&](const std::string &from, const std::string &to) {
        std::string s = good;
        size_t at = s.find(from);
        return at == std::string::npos ? "" : s.replace(at, from.size(), to);
    };
    const std::string aside = "; set aside as inventory-1.json.bad, player 1's magazine is learnt afresh\n";
    struct Case {
        std::string what, text, log;
    } cases[] = {
        {"cut short", good.substr(0, good.size() / 2),
         "lptbusd: inventory-1.json: not JSON (cut short or damaged)" + aside},
        {"of player 2", with("\"player\":1", "\"player\":2"), "lptbusd: inventory-1.json: of player 2, not 1" + aside},
        {"an older version", with("\"version\":1", "\"version\":0"),
         "lptbusd: inventory-1.json: version 0, not 1" + aside},
        // 800 KB, within the file's limit: nested so deep that a value
        // made of it would overflow the stack when copied or written.
        {"nested deep", with("\"empty\":[2]", "\"empty\":" + std::string(400000, '[') + std::string(400000, ']')),
         "lptbusd: inventory-1.json: nested more than 16 levels deep" + aside},
        {"another magazine", with("\"player_type\":\"00000010", "\"player_type\":\"00000110"),
         "lptbusd: player 1 holds another magazine (2 slots) than the one known: it is learnt afresh\n"
         "lptbusd: inventory-1.json: of another magazine" + aside},
    };
    for (const Case &k : cases) {
        ASSERT_NE(k.text, "") << k.what;
        std::ofstream(state_ + "/inventory-1.json") << k.text;
        Started &d = daemon({"--no-probe"});
        ProcessResult scan = ctl({"scan"});
        EXPECT_EQ(scan.out, "player 1: 2 of 2 slots asked: 1 disc\nplayer 1: 1 disc, 1 track, 01:00\n") << k.what;
        EXPECT_EQ(discs_of(inventory()), one) << k.what;
        ProcessResult end = finish_program(d, SIGTERM, limit);
        std::string log = end.err;
        for (const char *known : {"lptbusd: serving ", "lptbusd: player 1 answers", "lptbusd: ending on "}) {
            size_t at = log.find(known);
            if (at != std::string::npos) log.erase(at, log.find('\n', at) + 1 - at);
        }
        EXPECT_EQ(log, k.log) << k.what;
        EXPECT_EQ(file("inventory-1.json.bad"), k.text) << k.what;
        EXPECT_NE(file("inventory-1.json").find("\"slots\":2,"), std::string::npos) << k.what;
    }
}

// A door opened and closed starts a scan, even when lptbusd asks nothing
// of its own accord; so do lptbusctl scan of one slot and a rescan, and a
// scan of a player that is not there ends unfinished.
TEST_F(Inventory, ADoorCycleStartsAScan) {
    std::string open = lptbus::state::reply_bits(1, lptbus::state::Reply::door_open);
    std::string close = lptbus::state::reply_bits(1, lptbus::state::Reply::door_close);
    Started &d = daemon({"--no-probe"}, "1500 frame " + open + "\n2000 frame " + close + "\n");
    SocketClient w(socket_);
    w.send_line("{\"cmd\":\"watch\",\"frames\":false,\"changes\":false,\"scans\":true}");
    json ended = w.next("scan_end", 15);
    ASSERT_FALSE(ended.is_null()) << "no scan after the door";
    EXPECT_EQ(ended.value("job", 0), 1);
    EXPECT_TRUE(ended.value("whole", false));
    EXPECT_EQ(inventory().value("discs", json()).size(), 3u);

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"scan", "3"}, 0, "player 1: 1 of 1 slots asked: 1 disc\nplayer 1: 3 discs, 6 tracks, 09:00\n", ""},
        {{"--rescan", "scan"}, 0, "player 1: 5 of 5 slots asked: 3 discs\nplayer 1: 3 discs, 6 tracks, 09:00\n", ""},
        {{"scan", "9"}, 0, "player 1: 3 discs, 6 tracks, 09:00\n", ""},
        {{"-p", "2", "scan"}, 1, "player 2: 0 discs, 0 tracks, 00:00\n",
         "lptbusctl: player 2's scan ended unfinished (0 of 10 slots asked): it did not answer, or refused\n"},
        {{"scan", "202"}, 2, "", "lptbusctl: bad slot (202): 1 to 201\nTry 'lptbusctl --help' for more information.\n"},
        {{"scan", "1", "2"}, 2, "", "lptbusctl: scan takes one slot at most\nTry 'lptbusctl --help' for more information.\n"},
    };
    for (const Case &k : cases) {
        ProcessResult r = ctl(k.args);
        EXPECT_EQ(r.status, k.status) << k.args.back() << r.err;
        EXPECT_EQ(r.out, k.out) << k.args.back();
        EXPECT_EQ(r.err, k.err) << k.args.back();
    }
    finish_program(d, SIGTERM, limit);
}

// A scan that ends unfinished starts again by itself once the player is
// heard again: switched off, the changer refuses every question; switched
// on, it answers them.
TEST_F(Inventory, AnUnfinishedScanStartsAgainWhenThePlayerIsOn) {
    Started &d = daemon();
    SocketClient w(socket_);
    w.send_line("{\"cmd\":\"watch\",\"frames\":false,\"changes\":false,\"scans\":true}");
    json checked = w.next("scan_end", 10);  // the check at start
    ASSERT_TRUE(checked.value("whole", false)) << checked.dump();
    ProcessResult off = ctl({"send", "power_off"});
    EXPECT_EQ(off.status, 0) << off.err;
    ProcessResult scan = ctl({"scan"});
    EXPECT_EQ(scan.status, 1);
    EXPECT_EQ(scan.err,
              "lptbusctl: player 1's scan ended unfinished (0 of 5 slots asked): it did not answer, or refused\n");
    json unfinished = w.next("scan_end", 10);
    EXPECT_FALSE(unfinished.value("whole", true)) << unfinished.dump();
    ProcessResult on = ctl({"send", "power_on"});
    EXPECT_EQ(on.status, 0) << on.err;
    json again = w.next("scan_end", 10);
    ASSERT_FALSE(again.is_null()) << "no scan once the changer was on again";
    EXPECT_TRUE(again.value("whole", false)) << again.dump();
    EXPECT_EQ(again.value("job", 0), unfinished.value("job", 0) + 1);
    EXPECT_EQ(discs_of(inventory()), json::parse(small_discs));
    finish_program(d, SIGTERM, limit);
}

// While a scan keeps the line busy, a client's command goes out after at
// most the one question of the scan that lptbusd sent meanwhile.
TEST_F(Inventory, AClientsCommandGoesAheadOfTheScan) {
    std::string forty = "slots 40\n";
    for (int slot = 1; slot <= 40; ++slot) forty += std::to_string(slot) + ": 1:00 2:00 3:00\n";
    magazine(forty);
    Started &d = daemon({"--no-probe"});
    SocketClient w(socket_);
    w.send_line("{\"cmd\":\"watch\",\"frames\":true,\"changes\":false,\"scans\":true}");
    ASSERT_FALSE(w.next("watch").is_null());
    SocketClient c(socket_);
    c.send_line("{\"cmd\":\"scan\"}");
    ASSERT_EQ(c.next("scan").value("job", 0), 1);
    ASSERT_FALSE(w.next("scan_progress", 5).is_null());
    std::vector<double> frames;  // first edges of lptbusd's own frames
    int sent = 0;
    for (int n = 0; n < 12; ++n) {
        // What came so far is read, then the command asked.
        for (json o = w.object(0); !o.is_null(); o = w.object(0))
            if (o.value("class", "") == "frame" && o.value("source", "") == "lptbusd") frames.push_back(o.value("time", 0.0));
        double asked = wall_s();
        c.send_line("{\"cmd\":\"send\",\"command\":\"mode\",\"id\":" + std::to_string(n) + "}");
        json result = c.next("send", 5);
        ASSERT_TRUE(result.value("ok", false)) << result.dump();
        double own = result.value("sent", 0.0);
        for (json o = w.object(0.5); !o.is_null(); o = w.object(0.2)) {
            if (o.value("class", "") == "frame" && o.value("source", "") == "lptbusd") frames.push_back(o.value("time", 0.0));
            if (!frames.empty() && frames.back() >= own) break;
        }
        int between = 0;
        for (double f : frames) between += f > asked && f < own;
        EXPECT_LE(between, 1) << "command " << n << ": " << between << " frames of the scan went first";
        ++sent;
        usleep(100000 * (n % 3));
    }
    EXPECT_EQ(sent, 12);
    json progress = ask("{\"cmd\":\"inventory\"}", "inventory");
    EXPECT_TRUE(progress.contains("scan")) << "the scan ended before the commands: " << progress.dump();
    finish_program(d, SIGTERM, limit);
}

}  // namespace
