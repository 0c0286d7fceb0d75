// A changer as an MPD player, in process: lptbusd's core replaced by a
// fake that feeds the real state model the frames the test makes, and a
// session in front as a client's connection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "fake_core.h"
#include "lptbusd/mpd/catalogue.h"
#include "lptbusd/mpd/changer_player.h"
#include "lptbusd/mpd/session.h"

using namespace lptbus::mpd;
using lptbus::state::Command;
using lptbus::state::Reply;

namespace {

struct Changer {
    FakeCore core;
    Catalogue catalogue;
    ChangerPlayer player{core, 1, &catalogue};
    std::vector<std::string> logged;
    SessionConfig config;
    std::unique_ptr<Session> session;

    Changer() {
        core.on_change([this](int n, uint32_t changes) {
            if (n == 1)
                session->notify(player.changed(changes));
        });
        core.on_inventory([this](int n, uint32_t changes) {
            if (n == 1)
                session->notify(player.inventory_changed(changes));
        });
        player.set_log([this](const std::string &line) { logged.push_back(line); });
        session = std::make_unique<Session>(player, config);
        take();
    }
    std::string take() {
        std::string out(session->output());
        session->sent(out.size());
        return out;
    }
    std::string say(const std::string &line) {
        session->receive(line + "\n");
        return take();
    }
    // A field of `status`, "" when it is not there.
    std::string status(const std::string &key) {
        std::string s = say("status");
        size_t at = s.find("\n" + key + ": ");
        if (s.rfind(key + ": ", 0) == 0)
            at = 0;
        else if (at != std::string::npos)
            ++at;
        else
            return "";
        size_t from = at + key.size() + 2;
        return s.substr(from, s.find('\n', from) - from);
    }
};

}  // namespace

// elapsed has the milliseconds of the position; time its whole seconds.
TEST(ChangerPlayer, ElapsedKeepsTheMilliseconds) {
    Changer c;
    c.core.hear(reply(1, Reply::disc_info, {1, 1, 5, 19, 32, 33}));
    c.core.exchange(1, Command::play, 0, 0, {reply(1, Reply::playing, {1, 2, 3, 45})});
    c.core.now += 12345;
    c.core.exchange(1, Command::pause, 0, 0, {reply(1, Reply::pause)});
    EXPECT_EQ(c.status("state"), "pause");
    EXPECT_EQ(c.status("elapsed"), "12.345");
    EXPECT_EQ(c.status("time"), "12:225");
    EXPECT_EQ(c.status("duration"), "225.000");
}

// The changer's last error shows in status until clearerror, or until the
// changer carries out a command or plays something else; not forever.
TEST(ChangerPlayer, AnErrorShowsUntilClearedOrOvercome) {
    Changer c;
    const std::string refused = "the changer answered invalid_disc_or_track";
    auto error = [&] { return c.status("error"); };
    auto fail_once = [&] { c.core.exchange(1, Command::play_dt, 1, 99, {reply(1, Reply::invalid_disc_or_track)}); };
    // Nobody heard yet.
    EXPECT_EQ(error(), "player 1 does not answer");
    c.core.hear(reply(1, Reply::disc_info, {1, 1, 5, 19, 32, 33}));
    c.core.exchange(1, Command::mode, 0, 0, {reply(1, Reply::mode, {0, 0, 0, 1, 1})});
    EXPECT_EQ(error(), "");

    // Another client's command refused: shown, and still shown later.
    fail_once();
    EXPECT_EQ(error(), refused);
    c.core.hear(reply(1, Reply::disc_info, {2, 1, 5, 19, 32, 33}));  // a query answered: no command of the player's
    EXPECT_EQ(error(), refused);
    // clearerror.
    EXPECT_EQ(c.say("clearerror"), "OK\n");
    EXPECT_EQ(error(), "");

    // A command of a client carried out.
    lptbus::daemon::Magazine one;
    one.slots = 10;
    one.discs[1].slot = lptbus::state::Disc::present;
    one.discs[1].tracks = 5;
    c.core.learnt(1, one, 0);
    EXPECT_EQ(c.say("add \"Disc 001\""), "OK\n");
    fail_once();
    EXPECT_EQ(c.say("play"), "");
    ASSERT_TRUE(c.core.answer("play_dt", {reply(1, Reply::playing, {1, 1, 4, 12})}));
    EXPECT_EQ(c.take(), "OK\n");
    EXPECT_EQ(error(), "");

    // The changer plays another track of itself (its buttons).
    fail_once();
    c.core.hear(reply(1, Reply::playing, {1, 2, 3, 45}));
    EXPECT_EQ(error(), "");

    // next past the last song: the player stops, as MPD's does; no error
    // is left.
    c.core.hear(reply(1, Reply::playing, {1, 5, 3, 7}));
    EXPECT_EQ(c.say("next"), "");
    ASSERT_TRUE(c.core.answer("stop", {reply(1, Reply::stop)}));
    EXPECT_EQ(c.take(), "OK\n");
    EXPECT_EQ(c.status("state"), "stop");
    EXPECT_EQ(error(), "");
}

// play switches a changer that is off on first; stop leaves it be.
// A changer not known to be on that answers `error` is switched on and
// asked once more.
TEST(ChangerPlayer, PlaySwitchesAChangerThatIsOffOn) {
    struct Exchange {
        const char *word;
        std::vector<std::string> replies;
    };
    const std::string playing = reply(1, Reply::playing, {1, 1, 4, 12});
    const std::string off = reply(1, Reply::power_off), on = reply(1, Reply::power_on),
                      error = reply(1, Reply::error), again = reply(1, Reply::already_did_that);
    struct Case {
        const char *what;
        std::vector<std::string> before;  // frames: the changer's state
        const char *status_error;         // status's error line before
        const char *command;
        std::vector<Exchange> line;       // what goes to the changer, answered so
        const char *answer;
        const char *state;                // status's state after
    } cases[] = {
        {"known off: play", {off}, "player 1 is off", "play", {{"power_on", {on}}, {"play_dt", {playing}}}, "OK\n",
         "play"},
        {"known off: play 2", {off}, "player 1 is off", "play 2",
         {{"power_on", {on}}, {"play_dt", {reply(1, Reply::playing, {1, 3, 2, 58})}}}, "OK\n", "play"},
        {"known off, on after all", {off}, "player 1 is off", "play",
         {{"power_on", {again}}, {"play_dt", {playing}}}, "OK\n", "play"},
        {"known off: stop", {off}, "player 1 is off", "stop", {}, "OK\n", "stop"},
        {"known off: the changer refuses power_on", {off}, "player 1 is off", "play", {{"power_on", {error}}},
         "ACK [52@0] {play} power_on: the changer answered error\n", "stop"},
        {"only errors heard: play", {error}, "player 1 is off", "play",
         {{"play_dt", {error}}, {"power_on", {on}}, {"play_dt", {playing}}}, "OK\n", "play"},
        {"only errors heard, on after all", {error}, "player 1 is off", "play",
         {{"play_dt", {error}}, {"power_on", {again}}},
         "ACK [52@0] {play} play_dt: the changer answered error\n", ""},
        {"on: an error stands", {reply(1, Reply::mode, {0, 0, 0, 1, 1})}, "", "play", {{"play_dt", {error}}},
         "ACK [52@0] {play} play_dt: the changer answered error\n", "stop"},
    };
    for (const Case &k : cases) {
        Changer c;
        lptbus::daemon::Magazine one;
        one.slots = 10;
        one.discs[1].slot = lptbus::state::Disc::present;
        one.discs[1].tracks = 5;
        c.core.learnt(1, one, 0);
        c.core.hear(reply(1, Reply::disc_info, {1, 1, 5, 19, 32, 33}));
        c.core.hear(reply(1, Reply::now_at_disc, {1}));
        for (auto &f : k.before)
            c.core.hear(f);
        EXPECT_EQ(c.say("add \"Disc 001\""), "OK\n") << k.what;
        EXPECT_EQ(c.status("error"), k.status_error) << k.what;
        c.core.queue.clear();  // what the player learns meanwhile
        EXPECT_EQ(c.say(k.command), k.line.empty() ? k.answer : "") << k.what;
        for (const Exchange &e : k.line) {
            EXPECT_EQ(c.core.words().size() == 1 ? c.core.words()[0].substr(0, c.core.words()[0].find(' ')) : "?",
                      e.word)
                << k.what << ": " << testing::PrintToString(c.core.words());
            ASSERT_TRUE(c.core.answer(e.word, e.replies)) << k.what << ": " << e.word;
            c.core.queue.erase(std::remove_if(c.core.queue.begin(), c.core.queue.end(),
                                              [](auto &s) { return s.request.word.rfind("query_", 0) == 0 ||
                                                                   s.request.word == "player_type"; }),
                               c.core.queue.end());
        }
        if (!k.line.empty()) {
            EXPECT_EQ(c.take(), k.answer) << k.what;
        }
        EXPECT_EQ(c.core.words(), std::vector<std::string>{}) << k.what;
        if (*k.state) {
            EXPECT_EQ(c.status("state"), k.state) << k.what;
        }
    }
}

namespace {

class Covers : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mpd-covers-XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }
    void write(const std::string &name, const std::string &bytes) {
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    }
    std::string dir;
};

}  // namespace

// Only an image by its first bytes is served as a cover, never another
// file the catalogue names or a link leads to; a cover that is missing or
// refused is told in the log once, until the catalogue is read again. A
// cover read once is shared by every request, not copied for each.
TEST_F(Covers, OnlyImagesSharedAndToldOnce) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, 'p');
    write("cover.png", png);
    write("passwd", "root:x:0:0:root:/root:/bin/bash\n");
    ASSERT_EQ(symlink((dir + "/passwd").c_str(), (dir + "/link.jpg").c_str()), 0);
    write("catalogue.toml", "[player.1.disc.1]\ncover = \"cover.png\"\n[player.1.disc.2]\ncover = \"passwd\"\n"
                            "[player.1.disc.3]\ncover = \"link.jpg\"\n[player.1.disc.4]\ncover = \"gone.png\"\n"
                            "[player.1.disc.5]\nalbum = \"No Cover\"\n");
    Changer c;
    std::string error;
    ASSERT_TRUE(c.catalogue.load(dir + "/catalogue.toml", &error)) << error;
    c.player.catalogue_changed();

    Picture first, second;
    Error e;
    ASSERT_TRUE(c.player.picture("Disc 001/Track 01", first, e));
    ASSERT_TRUE(c.player.picture("Disc 001/Track 04", second, e));
    EXPECT_EQ(*first.data, png);
    EXPECT_EQ(first.mime, "image/png");
    EXPECT_EQ(first.data.get(), second.data.get());
    // Through a client: the chunk, and what is refused.
    std::string r = c.say("readpicture \"Disc 001/Track 02\" 0");
    EXPECT_EQ(r.rfind("size: 5008\ntype: image/png\nbinary: 5008\n\x89PNG", 0), 0u) << r.substr(0, 60);
    for (int round = 0; round < 3; ++round) {
        for (int disc : {2, 3, 4, 5}) {
            std::string uri = Library::song_path(static_cast<unsigned>(disc), 1);
            EXPECT_EQ(c.say("albumart " + quote(uri) + " 0"), "ACK [50@0] {albumart} No file exists\n") << uri;
            EXPECT_EQ(c.say("readpicture " + quote(uri) + " 0"), "OK\n") << uri;
        }
    }
    const std::vector<std::string> told = {
        "cover of player 1 disc 2 not served: " + dir + "/passwd: not a JPEG, PNG, GIF or WebP image",
        "cover of player 1 disc 3 not served: " + dir + "/link.jpg: not a JPEG, PNG, GIF or WebP image",
        "cover of player 1 disc 4 not served: " + dir + "/gone.png: No such file or directory",
    };
    EXPECT_EQ(c.logged, told);
    // Read again: told again, once.
    c.player.catalogue_changed();
    c.say("albumart \"Disc 004/Track 01\" 0");
    c.say("albumart \"Disc 004/Track 01\" 0");
    ASSERT_EQ(c.logged.size(), 4u);
    EXPECT_EQ(c.logged.back(), told.back());
}

namespace {

// An inventory of player 1: each disc's slot and track lengths (-1: not
// known), learnt at 1700000000; the last scan's end.
lptbus::daemon::Magazine magazine(std::map<int, std::vector<int>> discs, int64_t scanned = -1) {
    lptbus::daemon::Magazine m;
    m.slots = 20;
    m.scanned = scanned;
    for (auto &d : discs) {
        lptbus::daemon::MagazineDisc disc;
        disc.slot = lptbus::state::Disc::present;
        disc.tracks = int(d.second.size());
        disc.first_track = 1;
        disc.total_seconds = 600;
        disc.track_seconds = d.second;
        disc.learnt = 1700000000;
        m.discs[d.first] = disc;
    }
    return m;
}

using lptbus::daemon::Inventory;

}  // namespace

// The library is the discs of the player's inventory, named by the
// catalogue. Outside a scan a disc found wakes idle's database, a track's
// length learnt does not; during one, the database is told at the end of
// its discs phase and at its end. The discs' playlists carry Last-Modified.
TEST_F(Covers, TheLibraryIsTheInventory) {
    write("catalogue.toml", "[player.1.disc.1]\nartist = \"The Band\"\nalbum = \"First\"\ntracks = [\"Hello\", \"Bye\"]\n");
    Changer c;
    std::string error;
    ASSERT_TRUE(c.catalogue.load(dir + "/catalogue.toml", &error)) << error;
    c.player.catalogue_changed();
    EXPECT_EQ(c.say("lsinfo"), "OK\n");
    c.session->receive("idle database playlist\n");
    c.core.learnt(1, magazine({{1, {-1, -1}}}), Inventory::discs_changed);
    EXPECT_EQ(c.take(), "changed: database\nOK\n");
    c.core.learnt(1, magazine({{1, {-1, 185}}, {12, {-1}}}), Inventory::discs_changed | Inventory::lengths_changed);
    EXPECT_EQ(c.say("idle database"), "changed: database\nOK\n");
    c.core.learnt(1, magazine({{1, {-1, 185}}, {12, {240}}}), Inventory::lengths_changed);
    c.session->receive("idle database\n");
    EXPECT_EQ(c.take(), "");
    c.say("noidle");

    std::string root = c.say("lsinfo");
    EXPECT_NE(root.find("directory: Disc 001\nLast-Modified: 2023-11-14T22:13:20Z\n"), std::string::npos) << root;
    EXPECT_NE(root.find("directory: Disc 012\nLast-Modified: "), std::string::npos) << root;
    EXPECT_NE(root.find("playlist: Disc 1: The Band - First\nLast-Modified: 2023-11-14T22:13:20Z\n"),
              std::string::npos)
        << root;
    // As MPD lists songs without an Album: under the empty value.
    EXPECT_EQ(c.say("list album"), "Album: \nAlbum: First\nOK\n");
    std::string found = c.say("find title Bye");
    EXPECT_EQ(found.rfind("file: Disc 001/Track 02\n", 0), 0u) << found;
    EXPECT_NE(found.find("Time: 185\n"), std::string::npos) << found;
    std::string unnamed = c.say("lsinfo \"Disc 012\"");
    EXPECT_NE(unnamed.find("file: Disc 012/Track 01\n"), std::string::npos) << unnamed;
    EXPECT_NE(unnamed.find("Title: Track 1\nTrack: 1\nTime: 240\n"), std::string::npos) << unnamed;
    EXPECT_EQ(unnamed.find("Album:"), std::string::npos) << unnamed;
    std::string stats = c.say("stats");
    EXPECT_NE(stats.find("albums: 1\nsongs: 3\ndb_playtime: 425\nOK\n"), std::string::npos) << stats;

    // A scan: its number, in status while it runs; update and rescan of
    // all, of a folder or song, or of a path that names no slot.
    EXPECT_EQ(c.say("update"), "updating_db: 1\nOK\n");
    EXPECT_EQ(c.status("updating_db"), "1");
    EXPECT_EQ(c.say("rescan \"Disc 003/Track 02\""), "updating_db: 2\nOK\n");
    EXPECT_EQ(c.say("update \"nowhere\""), "updating_db: 3\nOK\n");
    EXPECT_EQ(c.status("updating_db"), "1");
    EXPECT_EQ(c.core.scans, (std::vector<std::string>{"update 0", "rescan 3", "update -1"}));
    c.session->receive("idle update database\n");
    c.core.tell_inventory(1, Inventory::scan_started);
    EXPECT_EQ(c.take(), "changed: update\nOK\n");
    c.session->receive("idle update database\n");
    c.core.learnt(1, magazine({{1, {-1, 185}}, {12, {240}}, {13, {-1}}}, 1700000100), Inventory::discs_changed);
    EXPECT_EQ(c.take(), "");
    c.core.tell_inventory(1, Inventory::phase_ended);
    EXPECT_EQ(c.take(), "changed: database\nOK\n");
    c.session->receive("idle update database\n");
    c.core.learnt(1, magazine({{1, {-1, 185}}, {12, {240}}, {13, {300}}}, 1700000200), Inventory::lengths_changed);
    EXPECT_EQ(c.take(), "");
    c.core.tell_inventory(1, Inventory::scan_ended);
    EXPECT_EQ(c.take(), "changed: database\nchanged: update\nOK\n");
    EXPECT_NE(c.say("stats").find("db_playtime: 725\ndb_update: 1700000200\nOK\n"), std::string::npos);
}
