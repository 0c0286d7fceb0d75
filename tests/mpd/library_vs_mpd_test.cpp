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
#include "real_mpd.h"
#include "run.h"

using namespace lptbus::mpd;

namespace {

// What must differ goes: the extension, the times, the audio format.
std::string comparable(const std::string &reply, bool stats) {
    std::string out;
    std::istringstream in(reply);
    std::string l;
    while (std::getline(in, l)) {
        if (l.rfind("Last-Modified: ", 0) == 0 || l.rfind("Format: ", 0) == 0)
            continue;
        if (stats && (l.rfind("uptime: ", 0) == 0 || l.rfind("playtime: ", 0) == 0 || l.rfind("db_update: ", 0) == 0))
            continue;
        out += std::regex_replace(l, std::regex("\\.flac$"), "") + "\n";
    }
    return out;
}

TEST(LibraryVsMpd, SameRepliesAsDebiansMpd) {
    std::string missing = real_mpd_missing();
    if (!missing.empty()) {
        if (const char *ci = std::getenv("CI"); ci && std::string(ci) == "true")
            FAIL() << missing << " is not installed (package mpd; see .ci/run)";
        GTEST_SKIP() << missing << " is not installed (package mpd)";
    }
    std::string dir = scratch_path("library_vs_mpd");
    mkdir(dir.c_str(), 0700);
    std::ofstream(dir + "/magazine") << test_magazine;
    std::ofstream(dir + "/catalogue.toml") << test_catalogue;
    std::string why;
    RealMpd real;
    bool started = real.start(REAL_MPD, dir + "/magazine", dir + "/catalogue.toml", 120, &why);
    std::remove((dir + "/magazine").c_str());
    std::remove((dir + "/catalogue.toml").c_str());
    rmdir(dir.c_str());
    ASSERT_TRUE(started) << why;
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
    for (const std::string &request : requests) {
        std::string for_them = std::regex_replace(request, std::regex("\\{F\\}"), ".flac");
        std::string for_us = std::regex_replace(request, std::regex("\\{F\\}"), "");
        bool stats = request == "stats";
        EXPECT_EQ(comparable(ours.say(for_us), stats), comparable(theirs.say(for_them), stats)) << request;
    }
}

}  // namespace
