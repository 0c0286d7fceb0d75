// lptbusd's MPD library as real clients from Debian's packages browse it
// (mpc, python-mpd2 as a phone app asks, ncmpc's library and search
// screens in tmux), side by side with Debian's mpd holding the same discs
// as tagged FLAC files (real_mpd.py): on the simulated changers' own
// magazine with the example catalogue, and on the 200 discs of
// contrib/magazine with a catalogue made for them (many_discs.h). Where
// the two servers must differ (the discs as stored playlists, the time of
// the last scan, update's scan) the output is checked as it is.
//
// lptbusd starts with the magazine's inventory kept (kept_inventory.h) and
// asks nothing of the changers (--no-probe): the library is whole at once
// and nothing moves under the clients. One test starts from nothing
// instead, with the 200 discs: the library is whole once the scan of the
// discs ends, and after a restart whole at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "clients.h"
#include "installed.h"
#include "kept_inventory.h"
#include "many_discs.h"
#include "platform/sim/magazine.h"
#include "real_mpd.h"
#include "run.h"
#include "socket_client.h"

using lptbus::mpd::RealMpd;
using lptbus_test::exists;
using lptbus_test::mpc;
using lptbus_test::Ncmpc;
using lptbus_test::python;
using lptbus_test::tmux;
using lptbus_test::wait_until;

namespace {

const std::string many_discs_file = LPTBUS_SOURCE_DIR "/contrib/magazine/200-discs.magazine";
constexpr long long kept_scan = 1700000000;  // when the kept inventories were scanned
const std::string kept_scan_shown = "Tue Nov 14 22:13:20 2023";  // as mpc shows it in UTC

// A magazine file's text, as real_mpd.py reads it.
std::string magazine_text(const lptbus::sim::Magazine &m) {
    std::string out = "slots " + std::to_string(m.capacity()) + "\n";
    for (int16_t slot = 1; slot <= m.capacity(); ++slot) {
        if (m.slot(slot).tracks() == 0)
            continue;
        out += std::to_string(slot) + ":";
        for (int16_t seconds : m.slot(slot).lengths) {
            char length[16];
            std::snprintf(length, sizeof length, " %d:%02d", seconds / 60, seconds % 60);
            out += length;
        }
        out += "\n";
    }
    return out;
}

std::shared_ptr<const lptbus::sim::Magazine> read_magazine(const std::string &path) {
    std::shared_ptr<const lptbus::sim::Magazine> m;
    std::string error;
    if (!lptbus::sim::load_magazine(path.c_str(), &m, &error))
        ADD_FAILURE() << error;
    return m;
}

// The 200 discs' catalogue.
std::string many_catalogue(const lptbus::sim::Magazine &m) {
    std::map<unsigned, unsigned> tracks;
    for (int16_t slot = 1; slot <= m.capacity(); ++slot)
        if (m.slot(slot).tracks())
            tracks[unsigned(slot)] = unsigned(m.slot(slot).tracks());
    return lptbus::mpd::many_discs_catalogue(tracks);
}

// The discs as lptbusd's stored playlists, one a line, as mpc shows them.
std::string playlists_of(const lptbus::sim::Magazine &m, const std::function<std::string(int)> &names) {
    std::string out;
    for (int16_t slot = 1; slot <= m.capacity(); ++slot)
        if (m.slot(slot).tracks())
            out += "Disc " + std::to_string(slot) + names(slot) + "\n";
    return out;
}

// A file server's output as lptbusd's reads: without ".flac".
std::string without_flac(const std::string &out) { return std::regex_replace(out, std::regex("\\.flac"), ""); }

// Without the lines that start with one of `prefixes`.
std::string without_lines(const std::string &out, std::initializer_list<const char *> prefixes) {
    std::string kept;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        bool drop = false;
        for (const char *p : prefixes)
            drop = drop || out.compare(at, strlen(p), p) == 0;
        if (!drop)
            kept += out.substr(at, end - at);
        at = end;
    }
    return kept;
}

size_t lines(const std::string &s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

// What the clients are shown: a magazine and its catalogue, the names of
// an artist, an album, a folder and words to look for in it.
struct Shelf {
    std::string what;
    std::shared_ptr<const lptbus::sim::Magazine> magazine;
    std::string magazine_file;  // for lptbusd: "" for the simulated changers' own
    std::string catalogue;
    std::string artist, album, folder, title_part, any_word;
    std::string playlists;  // the discs as lptbusd's stored playlists, as mpc shows them
};

Shelf example_shelf() {
    Shelf s{"the simulated changers' magazine with the example catalogue", lptbus::sim::Magazine::built_in(), "",
            read_file(LPTBUS_SOURCE_DIR "/contrib/lptbusd/catalogue.toml"), "The Harbour Lights", "Low Tide",
            "Disc 002", "PIER", "night", ""};
    s.playlists = playlists_of(*s.magazine, [](int slot) {
        return slot == 1 ? ": The Harbour Lights - Low Tide" : slot == 2 ? ": Various Artists - Night Drive" : "";
    });
    return s;
}

Shelf many_shelf() {
    Shelf s{"200 discs", read_magazine(many_discs_file), many_discs_file, "", "Artist 7", "Greatest Hits",
            "Disc 117", "cAFÉ", "salt", ""};
    if (s.magazine) {
        s.catalogue = many_catalogue(*s.magazine);
        s.playlists = playlists_of(*s.magazine, [](int slot) {
            namespace d = lptbus::mpd::many_discs;
            unsigned s = unsigned(slot);
            return s <= d::last_named ? ": " + d::disc_artist(s) + " - " + d::album(s) : std::string();
        });
    }
    return s;
}

class LibraryClients : public ::testing::Test {
protected:
    std::string dir, state, sock, ctl_sock;
    std::deque<Started> daemons, others;  // ended in TearDown
    RealMpd real;
    std::string real_port;

    void SetUp() override {
        for (auto &p : {mpc, python, tmux, std::string("ncmpc"), std::string("/usr/bin/mpd")})
            LPTBUS_NEEDS_PROGRAM(p, "lptbusd's MPD library is tested with real clients, beside Debian's mpd");
        // mpc shows the time of the last scan in local time.
        setenv("TZ", "UTC", 1);
        dir = scratch_path(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
        state = dir + "/state";
        ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
        sock = dir + "/mpd1.sock";
        ctl_sock = dir + "/lptbusd.sock";
    }
    void TearDown() override {
        for (auto &o : others)
            if (!o.ended)
                finish_program(o, SIGTERM, 10);
        for (auto &d : daemons) {
            if (!d.ended) {
                ProcessResult r = finish_program(d, SIGTERM, 10);
                EXPECT_EQ(r.status, 0) << r.err;
            }
        }
        if (!dir.empty()) {
            EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
    }

    // Debian's mpd on the shelf's discs, and the files lptbusd reads.
    void start_real_mpd(const Shelf &shelf) {
        ASSERT_TRUE(shelf.magazine) << shelf.what;
        std::ofstream(dir + "/magazine") << magazine_text(*shelf.magazine);
        std::ofstream(dir + "/catalogue.toml") << shelf.catalogue;
        std::string why;
        ASSERT_TRUE(real.start(REAL_MPD, dir + "/magazine", dir + "/catalogue.toml", 60, &why)) << why;
        real_port = std::to_string(real.port());
    }
    // lptbusd on the shelf, once its MPD socket is there.
    Started &start_lptbusd(const Shelf &shelf, std::vector<std::string> args, std::vector<std::string> more = {}) {
        std::vector<std::string> env = {"LPTBUS_SIM_CLOCK=real",       "LPTBUS_SOCKET=" + ctl_sock,
                                        "LPTBUS_MPD_1=" + sock,        "LPTBUS_MPD_2=off",
                                        "LPTBUS_MPD_3=off",            "LPTBUS_STATE_DIR=" + state,
                                        "LPTBUS_MPD_CATALOGUE=" + dir + "/catalogue.toml"};
        env.insert(env.end(), more.begin(), more.end());
        if (!shelf.magazine_file.empty())
            env.push_back("LPTBUS_SIM_MAGAZINE=" + shelf.magazine_file);
        unlink(sock.c_str());
        daemons.push_back(start_program(LPTBUSD_PATH, args, "", env));
        EXPECT_TRUE(wait_until(10, [&] { return exists(sock); })) << "lptbusd's MPD server did not open";
        return daemons.back();
    }
    // Both servers on the shelf, lptbusd with its inventory kept.
    void start(const Shelf &shelf) {
        start_real_mpd(shelf);
        if (HasFatalFailure())
            return;
        keep_inventory(state, 1, kept_record(*shelf.magazine, kept_scan));
        start_lptbusd(shelf, {"--no-probe"});
    }

    ProcessResult ours(std::vector<std::string> args) {
        args.insert(args.begin(), {"-h", sock});
        ProcessResult r = run_program_within(20, mpc, args);
        EXPECT_FALSE(r.timed_out) << r.err;
        return r;
    }
    ProcessResult theirs(std::vector<std::string> args) {
        args.insert(args.begin(), {"-h", "127.0.0.1", "-p", real_port});
        ProcessResult r = run_program_within(20, mpc, args);
        EXPECT_FALSE(r.timed_out) << r.err;
        return r;
    }
    // mpc `args` on both servers ("{F}" in an argument stands for the
    // files' extension, ".flac" for mpd): lptbusd's output, which must be
    // the one of mpd less `drop` and its ".flac"s, plus `more`.
    std::string same(const std::vector<std::string> &args, std::initializer_list<const char *> drop = {},
                     const std::string &more = "") {
        std::string shown;
        std::vector<std::string> for_us, for_them;
        for (auto &a : args) {
            shown += " " + a;
            for_us.push_back(std::regex_replace(a, std::regex("\\{F\\}"), ""));
            for_them.push_back(std::regex_replace(a, std::regex("\\{F\\}"), ".flac"));
        }
        ProcessResult a = ours(for_us), b = theirs(for_them);
        EXPECT_EQ(a.status, 0) << "mpc" << shown << ": " << a.err;
        EXPECT_EQ(b.status, 0) << "mpc" << shown << " (mpd): " << b.err;
        EXPECT_EQ(a.err, "") << "mpc" << shown;
        EXPECT_NE(b.out, "") << "mpc" << shown << ": mpd has nothing to compare with";
        EXPECT_EQ(without_lines(a.out, drop), without_flac(without_lines(b.out, drop)) + more) << "mpc" << shown;
        return a.out;
    }

    // mpc's commands of the library views on the shelf.
    void mpc_views(const Shelf &shelf) {
        same({"list", "artist"});
        same({"list", "albumartist"});
        same({"list", "album", "artist", shelf.artist});
        same({"list", "album", "group", "albumartist"});
        same({"list", "genre"});
        same({"list", "date"});
        same({"-f", "%track%. %title%", "find", "album", shelf.album});
        same({"-f", "%file% %artist% - %title% %time%", "find", "album", shelf.album});
        same({"-f", "%file% %title%", "search", "title", shelf.title_part});
        same({"-f", "%file% %album% %title%", "search", "any", shelf.any_word});
        std::string all = same({"listall"});
        EXPECT_EQ(lines(all), size_t(kept_record(*shelf.magazine, 0).tracks()));
        same({"ls"}, {}, shelf.playlists);
        same({"ls", shelf.folder});
        same({"ls", shelf.folder + "/Track 02{F}"});
        same({"-f", "%track% %artist% - %title% %time%", "ls", shelf.folder});
        // The servers' own uptime and play time, and the time of their
        // database, differ.
        std::string stats = same({"stats"}, {"Uptime:", "DB Updated:"});
        EXPECT_NE(stats.find("\nDB Updated:   " + kept_scan_shown + "\n"), std::string::npos) << stats;
    }

    // The phone app's views through python-mpd2 (library_clients.py) on
    // both servers: lptbusd's output, which must be mpd's but for the
    // discs as stored playlists.
    std::string python_views(const Shelf &shelf) {
        ProcessResult a = run_program_within(30, python, {LIBRARY_CLIENTS, sock, shelf.artist, shelf.album});
        ProcessResult b =
            run_program_within(30, python, {LIBRARY_CLIENTS, "127.0.0.1:" + real_port, shelf.artist, shelf.album});
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(a.err, "");
        const char *playlists = "playlists at the root: ";
        EXPECT_EQ(without_lines(a.out, {playlists}), without_lines(b.out, {playlists}));
        EXPECT_NE(a.out.find(playlists + std::to_string(lines(shelf.playlists)) + "\n"), std::string::npos) << a.out;
        EXPECT_NE(a.out.find("every song of listall reached: yes; as many as stats counts: yes\n"), std::string::npos)
            << a.out;
        return a.out;
    }

    // mpc update: of a disc's folder, waiting for its end, which is the
    // time of the database (on the simulated port's time of day, which may
    // lag the wall clock a little); then of everything (a scan of the 200
    // discs takes minutes), the first since the start, which status shows.
    void mpc_update(const Shelf &shelf) {
        time_t before = time(nullptr);
        same({"update", "--wait", shelf.folder});
        time_t after = time(nullptr);
        ProcessResult stats = ours({"stats"});
        bool now = false;
        for (time_t t = before - 1; t <= after; ++t) {
            char shown[64];
            strftime(shown, sizeof shown, "\nDB Updated:   %a %b %e %H:%M:%S %Y\n", gmtime(&t));
            now = now || stats.out.find(shown) != std::string::npos;
        }
        EXPECT_TRUE(now) << stats.out;
        const std::string options = "volume: n/a   repeat: off   random: off   single: off   consume: off\n";
        ProcessResult update = ours({"update"});
        EXPECT_EQ(update.out, "Updating DB (#2) ...\n" + options);
        EXPECT_EQ(update.status, 0) << update.err;
        EXPECT_EQ(ours({"status"}).out, "Updating DB (#2) ...\n" + options);
    }
};

// mpc, on the simulated changers' magazine with the example catalogue:
// the answers of Debian's mpd, and these exactly.
TEST_F(LibraryClients, MpcOnTheExampleCatalogue) {
    Shelf shelf = example_shelf();
    start(shelf);
    if (HasFatalFailure())
        return;
    mpc_views(shelf);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"list", "artist"},
         "\nCarla Frey\nOrbital Hum\nThe Harbour Lights\nThe Harbour Lights with June Amis\nVarious Artists\n"},
        {{"list", "album", "artist", "Carla Frey"}, "Night Drive\n"},
        {{"list", "genre"}, "\nFolk\n"},
        {{"-f", "%track%. %title%", "find", "album", "Low Tide"},
         "1. Slipway\n2. Grey Morning\n3. The Long Pier\n4. Salt and Rope\n5. Evening Ferry\n"},
        {{"-f", "%file%: %title%", "search", "title", "PIER"}, "Disc 001/Track 03: The Long Pier\n"},
        {{"-f", "%artist% - %title%", "search", "any", "orbital"}, "Orbital Hum - Sodium Lamps\n"},
        {{"ls"}, "Disc 001\nDisc 002\nDisc 003\nDisc 005\nDisc 006\nDisc 008\nDisc 009\n" + shelf.playlists},
        {{"ls", "Disc 003"}, "Disc 003/Track 01\nDisc 003/Track 02\nDisc 003/Track 03\n"},
        {{"stats"}, "Artists:      5\nAlbums:       2\nSongs:       43\n\nPlay Time:    0 days, 0:00:00\n"
                    "DB Updated:   " + kept_scan_shown + "\nDB Play Time: 0 days, 3:51:57\n"},
    };
    for (const Case &c : cases) {
        ProcessResult r = ours(c.args);
        EXPECT_EQ(without_lines(r.out, {"Uptime:"}), c.out) << c.args.back();
        EXPECT_EQ(r.status, 0) << r.err;
    }
    mpc_update(shelf);
}

// A phone app's album view, an artist's albums, an album's tracks and a
// walk of the folders, through python-mpd2, on the example catalogue: as
// mpd's, and these.
TEST_F(LibraryClients, PythonMpd2OnTheExampleCatalogue) {
    Shelf shelf = example_shelf();
    start(shelf);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(python_views(shelf),
              "commands: list yes, find yes, lsinfo yes, listall yes\n"
              "stats: artists 5, albums 2, songs 43, db_playtime 13917, db_update given\n"
              "album view grouped by albumartist, albumartistsort, musicbrainz_albumid, date\n"
              "   |  |  |  | \n"
              "  Low Tide | The Harbour Lights | The Harbour Lights |  | 1998\n"
              "  Night Drive | Various Artists | Various Artists |  | 2003-10-06\n"
              "albums of artist The Harbour Lights: Low Tide\n"
              "albums of albumartist The Harbour Lights: Low Tide\n"
              "tracks of Low Tide:\n"
              "  1. The Harbour Lights - Slipway (252) Disc 001/Track 01\n"
              "  2. The Harbour Lights - Grey Morning (225) Disc 001/Track 02\n"
              "  3. The Harbour Lights - The Long Pier (178) Disc 001/Track 03\n"
              "  4. The Harbour Lights with June Amis - Salt and Rope (330) Disc 001/Track 04\n"
              "  5. The Harbour Lights - Evening Ferry (187) Disc 001/Track 05\n"
              "walk: 7 folders, 43 songs; every song of listall reached: yes; as many as stats counts: yes\n"
              "playlists at the root: 7\n");
}

// The same on the 200 discs: as mpd's.
TEST_F(LibraryClients, PythonMpd2OnTwoHundredDiscs) {
    Shelf shelf = many_shelf();
    start(shelf);
    if (HasFatalFailure())
        return;
    std::string out = python_views(shelf);
    EXPECT_NE(out.find("walk: 200 folders, 2000 songs;"), std::string::npos) << out;
}

// mpc on the 200 discs: the answers of Debian's mpd.
TEST_F(LibraryClients, MpcOnTwoHundredDiscs) {
    Shelf shelf = many_shelf();
    start(shelf);
    if (HasFatalFailure())
        return;
    mpc_views(shelf);
    mpc_update(shelf);
}

// The 200 discs from nothing: lptbusd scans the magazine at start, at the
// bus's pace. Once the scan of the discs ends, which idle tells as a change
// of the database (some 38 s: 4 s of asking players 2 and 3, which are not
// there, 1 s of the lengths of the disc in the drive, then 33 s of the 200
// slots), the library is whole: every disc and song with the catalogue's
// tags, as mpd's; their lengths come after. After a restart the library is
// whole at once, before any frame is sent, and stays whole through the
// check of the magazine that a start makes.
TEST_F(LibraryClients, TwoHundredDiscsWholeOnceTheDiscScanEndsThenAtOnceAfterARestart) {
    Shelf shelf = many_shelf();
    start_real_mpd(shelf);
    if (HasFatalFailure())
        return;
    Started &first = start_lptbusd(shelf, {});
    others.push_back(start_program(mpc, {"-h", sock, "idle", "database"}));
    ProcessResult woke = finish_program(others.back(), 0, 60);
    ASSERT_FALSE(woke.timed_out) << "the scan of the discs did not end within 60 s";
    EXPECT_EQ(woke.out, "database\n");
    // Every song with its tags; the servers' times and the lengths differ.
    auto whole = [&] {
        same({"listall"});
        same({"-f", "%file%: %artist%; %albumartist%; %album%; %title%; %track%; %date%; %genre%", "search", "any",
              ""});
        same({"list", "album", "group", "albumartist"});
        same({"stats"}, {"Uptime:", "DB Updated:", "DB Play Time:"});
    };
    whole();
    EXPECT_EQ(ours({"status"}).out.substr(0, 20), "Updating DB (#1) ...") << "the lengths are still asked";
    ProcessResult end = finish_program(first, SIGTERM, 10);
    EXPECT_EQ(end.status, 0) << end.err;
    ASSERT_TRUE(exists(state + "/inventory-1.json"));

    // A restart that asks the changers nothing: the library is whole with
    // no frame heard.
    Started &second = start_lptbusd(shelf, {"--no-probe"});
    whole();
    {
        SocketClient control(ctl_sock);
        ASSERT_TRUE(control.send_line("{\"cmd\":\"status\"}"));
        nlohmann::json status = control.next("status", 5);
        ASSERT_FALSE(status.is_null());
        EXPECT_FALSE(status["players"][0].contains("last_heard")) << "a frame was heard: " << status.dump();
    }
    end = finish_program(second, SIGTERM, 10);
    EXPECT_EQ(end.status, 0) << end.err;

    // A restart as every start is, which asks the changers and checks the
    // magazine in the background: whole at once, and still whole after.
    start_lptbusd(shelf, {});
    whole();
    EXPECT_TRUE(wait_until(10, [&] { return ours({"status"}).out.find("Updating DB") != std::string::npos; }))
        << "no check of the magazine after the restart";
    whole();
}

// A song's line in ncmpc's lists, 100 columns wide.
std::string ncmpc_row(const std::string &song, const std::string &time) {
    return song + std::string(100 - song.size() - time.size(), ' ') + time + "\n";
}

// Keys for ncmpc (none: the last ones), and what its screen then shows.
struct NcmpcStep {
    std::vector<std::string> keys;
    std::string shown;
};

// The steps on ncmpc on lptbusd and on ncmpc on mpd: after each, both
// show what they should, and the same screen.
void ncmpc_side_by_side(const std::string &dir, const std::string &sock, const std::string &port,
                        const std::vector<NcmpcStep> &steps) {
    Ncmpc ours, theirs;
    ASSERT_TRUE(ours.start(dir + "/ours", "--host=" + sock));
    ASSERT_TRUE(theirs.start(dir + "/theirs", "--host=127.0.0.1 --port=" + port));
    for (const NcmpcStep &step : steps) {
        if (!step.keys.empty()) {
            ours.keys(step.keys);
            theirs.keys(step.keys);
        }
        EXPECT_TRUE(ours.shows(step.shown)) << "not shown:\n" << step.shown << "but:\n" << ours.screen();
        EXPECT_TRUE(theirs.shows(step.shown)) << "mpd's: " << theirs.screen();
        EXPECT_TRUE(wait_until(5, [&] { return ours.screen() == theirs.screen(); }))
            << "not mpd's screen:\n" << ours.screen() << "mpd's:\n" << theirs.screen();
    }
}

// ncmpc's library screen (4) on the example catalogue: the artists; an
// artist of one album opens on its songs, as with mpd. Its search screen
// (5) finds a title from part of it, in any case.
TEST_F(LibraryClients, NcmpcOnTheExampleCatalogue) {
    start(example_shelf());
    if (HasFatalFailure())
        return;
    ncmpc_side_by_side(dir, sock, real_port, {
        {{"4"}, "[]\n[Carla Frey]\n[Orbital Hum]\n[The Harbour Lights]\n[The Harbour Lights with June Amis]\n"
                "[Various Artists]\n"},
        {{"/", "Harbour Lights", "Enter", "Enter"},
         "[..]\n" + ncmpc_row("The Harbour Lights - Slipway", "4:12") +
             ncmpc_row("The Harbour Lights - Grey Morning", "3:45") +
             ncmpc_row("The Harbour Lights - The Long Pier", "2:58") +
             ncmpc_row("The Harbour Lights - Evening Ferry", "3:07")},
        {{"5"}, "m : Change search mode [Title]"},
        {{"5", "LONG p", "Enter"}, "5:Search 'LONG p' [Title]"},
        {{}, ncmpc_row("The Harbour Lights - The Long Pier", "2:58")},
    });
}

// The same on the 200 discs: an artist's albums, an album's tracks.
TEST_F(LibraryClients, NcmpcOnTwoHundredDiscs) {
    start(many_shelf());
    if (HasFatalFailure())
        return;
    ncmpc_side_by_side(dir, sock, real_port, {
        {{"4"}, "[]\n[Artist 0]\n[Artist 1]\n[Artist 10]\n[Artist 11]\n"},
        {{"/", "Artist 7", "Enter", "Enter"},
         "[..]\n[Album 100 Night]\n[Album 107 Box]\n[Album 150 Salt]\n[Album 157 Pier]\n[Album 50 Mix]\n"
         "[Album 57 Fox]\n[Greatest Hits]\n[All]\n"},
        {{"/", "Greatest", "Enter", "Enter"},
         "[..]\n" + ncmpc_row("Artist 7 - Exit Rope 1", "4:47") + ncmpc_row("Artist 7 - Fox Lamps 2", "1:56") +
             ncmpc_row("Artist 7 - Tide Drive 3", "4:09") + ncmpc_row("Artist 7 - Box Morning 4", "2:37") +
             ncmpc_row("Artist 7 - Morning Express 5", "6:04")},
        {{"5"}, "m : Change search mode [Title]"},
        {{"5", "exit rope 1", "Enter"}, "5:Search 'exit rope 1' [Title]"},
        {{}, ncmpc_row("Artist 7 - Exit Rope 1", "4:47") + ncmpc_row("Artist 23 - Exit Rope 1", "4:45")},
    });
}

}  // namespace
