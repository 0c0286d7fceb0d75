// The library's commands side by side with Debian's mpd holding the same
// discs as tagged FLAC files (real_mpd.py): the same request lines to
// both, and the same replies, but for what must differ (the files'
// ".flac", the times, the audio format, the server's uptime). Needs mpd:
// skipped outside CI without it, failed under CI.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "library_fixture.h"
#include "lptbusd/mpd/playlists.h"
#include "lptbusd/store.h"
#include "real_mpd.h"
#include "run.h"

using namespace lptbus::mpd;

namespace {

// What must differ goes: the extension, the times, the audio format.
std::string comparable(const std::string &reply, bool stats) {
    // Both sides' replies pass through here before they are compared, so a line dropped or
    // rewritten is treated alike on both. Everything not named below stays, errors and the order
    // of lines included: the same songs in another order still fail the test.
    std::string out;
    std::istringstream in(reply);
    std::string l;
    while (std::getline(in, l)) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // A title that happens to contain "Format: " further along is kept.
        if (l.rfind("Last-Modified: ", 0) == 0 || l.rfind("Format: ", 0) == 0)
            continue;
        // These go only for the stats request. MPD's count also answers with a "playtime: " line,
        // and there it must match, so dropping it from every reply would hide a wrong sum.
        if (stats && (l.rfind("uptime: ", 0) == 0 || l.rfind("playtime: ", 0) == 0 || l.rfind("db_update: ", 0) == 0))
            continue;
        // Only an extension that ends the line is cut: "file: Disc 001/Track 02.flac" becomes
        // "file: Disc 001/Track 02", while ".flac" in the middle of a line stays and would show as
        // a difference. getline took the newline off, so it is put back, and the last line gets
        // one even if the reply had none.
        out += std::regex_replace(l, std::regex("\\.flac$"), "") + "\n";
    }
    return out;
}

// Debian's mpd with the tests' discs; false with the reason when it does
// not start.
bool start_real_mpd(RealMpd &real, const std::string &name, std::string *why) {
    std::string dir = scratch_path(name);
    mkdir(dir.c_str(), 0700);
    // Each stream is a temporary that dies at the end of its statement, which flushes and closes
    // the file. A named stream would still hold unwritten text when start is given the path.
    std::ofstream(dir + "/magazine") << test_magazine;
    std::ofstream(dir + "/catalogue.toml") << test_catalogue;
    // The result is kept rather than returned at once, so that the scratch files go on failure
    // too. They are deleted as soon as start returns, so start must be done with both by then.
    bool started = real.start(REAL_MPD, dir + "/magazine", dir + "/catalogue.toml", 120, why);
    std::remove((dir + "/magazine").c_str());
    std::remove((dir + "/catalogue.toml").c_str());
    // rmdir takes only an empty directory, hence after the two files.
    rmdir(dir.c_str());
    return started;
}

// Skipped outside CI without mpd; failed under CI.
#define NEEDS_REAL_MPD()                                                                          \
    do {                                                                                          \
        std::string missing = real_mpd_missing();                                                 \
        if (!missing.empty()) {                                                                   \
            if (const char *ci = std::getenv("CI"); ci && std::string(ci) == "true")              \
                FAIL() << missing << " is not installed (package mpd; see .ci/run)";  \
            GTEST_SKIP() << missing << " is not installed (package mpd)";             \
        }                                                                                         \
    } while (0)

TEST(LibraryVsMpd, SameRepliesAsDebiansMpd) {
    // This has to stand directly in the test's body: FAIL and GTEST_SKIP work by returning from
    // the function they are in, so in a helper they would end only the helper and the test would
    // run on. Under CI the FAIL returns before the skip is reached. CI must be exactly "true";
    // with CI=1 the test is skipped.
    NEEDS_REAL_MPD();
    RealMpd real;
    std::string why;
    ASSERT_TRUE(start_real_mpd(real, "library_vs_mpd", &why)) << why;
    // Declared after the server, so destroyed before it: the connection goes first, then the mpd
    // it talks to.
    MpdConnection theirs;
    ASSERT_TRUE(theirs.open(real.port()));

    LibraryClient ours;
    ours.load_test_library();

    // {F} stands for the files' extension: ".flac" for mpd, none for us.
    const std::vector<std::string> requests = {
        // Browsing.
        "lsinfo", "lsinfo \"Disc 001\"", "lsinfo \"Disc 001/Track 02{F}\"", "lsinfo \"Disc 099\"",
        "lsinfo \"Disc 001/\"", "listall", "listall \"Disc 002\"", "listall \"Disc 002/Track 01{F}\"",
        "listallinfo", "listallinfo \"Disc 003\"", "listall \"Disc 09\"",
        // list, with groups and filters.
        "list artist", "list album", "list albumartist", "list genre", "list date", "list title", "list track",
        "list album group albumartist", "list album group albumartist group date",
        "list album group date group albumartist", "list albumartistsort group albumsort",
        "list album artist \"Carla Frey\"", "list album albumartist \"Carla Frey\"", "list album \"Orbital Hum\"",
        "list title album \"Piano Works\"", "list album \"(artist == 'Carla Frey')\"", "list file",
        "list file album \"Low Tide\"", "list genre group date", "list album albumartist \"\"",
        // find and search, old pairs.
        "find album \"Low Tide\"", "find album \"low tide\"", "find album \"Low Tide\" sort -title",
        "find album \"Low Tide\" sort title window 1:3", "find album \"Low Tide\" sort track window 2:",
        "find album \"Low Tide\" window 5", "find artist \"\"", "find albumartist \"Orbital Hum\"",
        "find albumartist \"\"", "find albumartistsort \"Various Artists\"", "find artistsort \"Carla Frey\"",
        "find albumsort \"Piano Works\"", "find title \"Track 2\" sort -date", "find genre \"Folk\" sort album",
        "find base \"Disc 002\"", "find base \"Disc 002/Track 01{F}\"", "find base \"Disc 099\"",
        "find base \"Disc 002/\"", "find modified-since \"2000-01-01T00:00:00Z\" window 0:2",
        "find modified-since \"2200-01-01\"", "find file \"Disc 005/Track 03{F}\"",
        "search title \"or\"", "search title \"OR\"", "search any \"light\"", "search any \"HARBOUR\"",
        "search album \"straße\"", "search album \"STRASSE\"", "search title \"école\"", "search file \"track 01\"",
        "search any \"\" window 0:3", "search artist \"carla\" album \"low\"",
        // Expressions.
        "find \"(album == 'Low Tide')\"", "find \"((album == 'Low Tide') AND (track == '2'))\"",
        "find \"(!(album == 'Low Tide'))\"", "find \"(album != 'Low Tide')\"", "find \"(title contains 'or')\"",
        "find \"(title !contains 'or')\"", "search \"(title contains 'OR')\"", "search \"(album == 'low tide')\"",
        "find \"(album =~ '^N')\"", "search \"(album =~ '^n')\"", "find \"(album !~ 'i')\"",
        "find \"(base 'Disc 002')\"", "find \"((base 'Disc 099') AND (album == 'x'))\"", "find \"(base '')\"",
        "find \"(any == 'Folk')\"", "find \"(any != 'Folk')\" window 0:2", "find \"(albumartist == '')\"",
        "find \"(file contains 'Track 01')\"", "find \"(modified-since '2000')\" window 0:1",
        "find \"( album  ==  \\\"Night Drive\\\" ) \"", "find \"(title == 'Ebb')\" album \"Low Tide\"",
        "find \"(((album == 'x') AND (title == 'y')) AND (track == 'z'))\"",
        "find \"(((album == 'Low Tide') AND (artist == 'Carla Frey'))AND (track == '2'))\"",
        // count.
        "count album \"Low Tide\"", "count group artist", "count group album", "count artist \"Carla Frey\" group album",
        "count \"(genre == 'Folk')\" group date", "count group genre", "count group title",
        // stats, without the times.
        "stats",
        // Errors.
        "find bogus x", "find \"(bogus == 'x')\"", "find album", "find \"(album == 'x'\"", "find \"(album = 'x')\"", "find \"(album starts_with 'Low')\"",
        "find \"(album == x)\"", "find \"(album == 'x') AND\"", "find \"((album == 'x') OR (title == 'y'))\"",
        "find \"(! album == 'x')\"", "find \"(album == 'x\\\\')\"", "find album x window 3:1",
        "find album x window x", "find album x window -2", "find album x sort bogus", "find album x sort",
        "find \"(album =~ '(')\"", "find \"(AudioFormat == 'x')\"", "find \"(AudioFormat != '1:2:3')\"",
        "find modified-since junk", "find \"(modified-since '2020-01-01 ')\"", "list bogus",
        "list album group album", "list album group Bogus", "list title \"Orbital Hum\"", "list file group album",
        "count group bogus", "count album", "list", "find", "update \"../x\"",
        // The tags a client asked for.
        "tagtypes", "tagtypes enable Comment", "tagtypes", "tagtypes enable Bogus", "tagtypes foo Bogus",
        "tagtypes enable", "tagtypes clear x", "tagtypes clear", "tagtypes enable Title Artist", "lsinfo \"Disc 002\"",
        "find album \"Night Drive\"", "listallinfo \"Disc 007\"", "tagtypes all", "find album \"Night Drive\"",
    };
    // One connection and one client serve the whole list, so the order counts. The tagtypes
    // requests at the end change which tags later replies carry: after "tagtypes clear" and
    // "tagtypes enable Title Artist", the lsinfo that follows is asked with just those two, until
    // "tagtypes all". A request added after them is answered under that choice.
    for (const std::string &request : requests) {
        // The braces are escaped because a bare { opens a repeat count in a regex. "listall \"Disc
        // 002/Track 01{F}\"" asks mpd for "Track 01.flac" and the library for "Track 01".
        std::string for_them = std::regex_replace(request, std::regex("\\{F\\}"), ".flac");
        std::string for_us = std::regex_replace(request, std::regex("\\{F\\}"), "");
        bool stats = request == "stats";
        // EXPECT, not ASSERT: one differing reply does not stop the list, and the request is
        // printed to tell which it was.
        EXPECT_EQ(comparable(ours.say(for_us), stats), comparable(theirs.say(for_them), stats)) << request;
    }
}

// The queue's and the stored playlists' commands side by side: the same
// edits of the same songs, and the same replies (ids, positions,
// priorities, errors), but for the playing, which is the changer's, and the
// queue's version: MPD's moves on once for each song an edit touches,
// lptbusd's once for each edit.
TEST(LibraryVsMpd, TheQueueAndStoredPlaylistsAsDebiansMpd) {
    NEEDS_REAL_MPD();
    RealMpd real;
    std::string why;
    ASSERT_TRUE(start_real_mpd(real, "queue_vs_mpd", &why)) << why;
    MpdConnection theirs;
    ASSERT_TRUE(theirs.open(real.port()));

    // The library's stored playlists need a folder of their own, under another name than the
    // scratch folder start_real_mpd makes and removes.
    std::string dir = scratch_path("queue_vs_mpd_state");
    std::string error;
    // Declared before the client, so it outlives the PlaylistStore built on it below.
    auto folder = lptbus::Store::open(lptbus::StateLocation{dir, false, {}}, &error);
    ASSERT_TRUE(folder) << error;
    LibraryClient ours;
    ours.load_test_library();
    // The script names ids outright, such as "deleteid 5" and "moveid 7 0", so both sides must
    // number their songs alike from the first add.
    ours.player.songs = Queue(Queue::default_max_length, 1);
    ours.player.own = std::make_unique<PlaylistStore>(*folder);
    // Both start from an empty queue. These two replies are not compared.
    theirs.say("clear");
    ours.say("clear");

    // This is one long script, not separate cases: each edit works on the queue and playlists the
    // earlier ones left. An add put in near the top shifts the positions and ids that later lines
    // name. Likewise "rename ours new" comes while "new" exists and has to be refused, since the
    // "load ours" lines further down need "ours" still there.
    const std::vector<std::string> requests = {
        "status",
        // add, addid and the songs' lines.
        "add \"Disc 001/Track 02{F}\"", "add \"Disc 002\"", "add \"Disc 002\" 1", "addid \"Disc 003/Track 01{F}\"",
        "addid \"Disc 003/Track 02{F}\" 0", "addid \"Disc 003\"", "add \"Disc 099\"", "add \"nowhere/x{F}\"",
        "addid \"Disc 001/Track 01{F}\" 99", "addid \"Disc 001/Track 01{F}\" +1", "add \"Disc 001/Track 01{F}\" x",
        "playlistinfo", "playlistinfo 2", "playlistinfo 1:3", "playlistinfo 4:", "playlistinfo 99", "playlistinfo -1",
        "playlistinfo x", "playlistid 3", "playlistid 99", "playlist", "status",
        // findadd and searchadd, at positions.
        "findadd album \"Low Tide\" position 0", "searchadd title \"TRACK\" position 2",
        "findadd \"(artist == 'Carla Frey')\"", "findadd album \"Nothing\"", "findadd bogus x",
        "playlistinfo", "status",
        // delete, move, swap and prio, with their ranges and errors.
        "delete 0", "delete 2:4", "delete 99", "delete 3:99", "deleteid 5", "deleteid 999", "move 0 3", "move 1:3 0",
        "move 0:2 99", "move 2: 0", "moveid 7 0", "moveid 999 0", "swap 0 2", "swap 0 99", "swapid 7 8",
        "prio 9 1:3", "prio 300 1", "prio 5 0 4", "prio 1 99", "prioid 4 7 8", "prioid 3 999", "playlistinfo",
        "plchanges 0", "plchangesposid 0", "plchanges 0 2:5", "plchangesposid 0 1:", "plchanges x",
        "plchanges -1", "plchangesposid -1 1:", "plchangesposid 4294967296", "plchangesposid 99999999999",
        "plchanges 3x", "plchanges \"\"",
        // Numbers as MPD reads them, and what it refuses before it plays.
        "play -2", "play x", "play 99999999999", "play 99", "playid -2", "playid 999", "playid 1x",
        "seek 0 -5", "seek 0 abc", "seek 0 \"\"", "seekid 1 -5", "seek -1 0", "seek x 0", "seek 99 0",
        "seekcur x", "deleteid -1", "swap -1 0", "swapid 1 -1", "prio -1 0", "prio 256 0", "moveid -1 0",
        "playlistid -1", "deleteid +x",
        // Finding in the queue.
        "playlistfind album \"Low Tide\"", "playlistsearch title \"track\"", "playlistfind \"(track == '2')\"",
        "playlistfind file \"Disc 002/Track 01{F}\"", "playlistsearch bogus x", "playlistfind album",
        // Stored playlists.
        "save mine", "save mine", "save \"\"", "save \"a/b\"", "listplaylist mine", "listplaylistinfo mine",
        "playlistadd mine \"Disc 005\"", "playlistadd mine \"Disc 007/Track 01{F}\" 0", "playlistadd new \"Disc 012\"",
        "playlistadd mine \"Disc 099\"", "playlistdelete mine 1", "playlistdelete mine 1:3", "playlistdelete mine 99",
        "playlistmove mine 0 2", "playlistmove mine 0 99", "listplaylist mine", "rename mine ours",
        "rename ours new", "rename gone x", "listplaylist mine", "listplaylists", "playlistclear new",
        "listplaylist new", "rm new", "rm new", "listplaylists",
        // load: whole, a range, at a position.
        "clear", "load ours", "load ours 1:3", "load ours 2: 0", "load ours 0:1 +0", "load gone", "playlistinfo",
        "status", "clear", "playlistinfo", "status",
    };
    for (const std::string &request : requests) {
        std::string for_them = std::regex_replace(request, std::regex("\\{F\\}"), ".flac");
        std::string for_us = std::regex_replace(request, std::regex("\\{F\\}"), "");
        // Takes out the queue's version from status. "$1" puts back the newline before it, so
        // "volume: 50\nplaylist: 12\nplaylistlength: 4\n" becomes "volume: 50\nplaylistlength:
        // 4\n". The digits matter: listplaylists answers with "playlist: ours", which must stay
        // and be compared, so a stored playlist in this script must not have a name of digits
        // alone.
        auto versionless = [](const std::string &reply) {
            return std::regex_replace(reply, std::regex("(^|\n)playlist: \\d+\n"), "$1");
        };
        // comparable runs first and ends every line with a newline, which the version's pattern
        // needs. It also drops the Last-Modified lines of listplaylists, as the two sides save at
        // different moments. After a first mismatch the two states may have parted, so look at the
        // earliest failure before the later ones.
        EXPECT_EQ(versionless(comparable(ours.say(for_us), false)), versionless(comparable(theirs.say(for_them), false)))
            << request;
    }
    std::string ignored;
    // "ours" is the playlist left at the end of the script: "mine" was renamed to it and "new" was
    // removed. Failed EXPECTs still get here, and if the script went astray the file may not
    // exist, so the outcome is not checked.
    folder->remove_file("ours.m3u", &ignored);
}

}  // namespace
