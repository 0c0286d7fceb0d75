// The MPD library in process: the commands' exact replies against a fake
// player holding the tests' discs (library_fixture.h), MPD's two filter
// syntaxes, their bounds, and what the client's tag types leave out.
#include <gtest/gtest.h>

#include <sstream>

#include "library_fixture.h"

using namespace lptbus::mpd;

namespace {

// The songs a reply lists, "1/2" for "Disc 001/Track 02", or its ACK line.
std::string found(const std::string &reply) {
    // A refusal comes back whole, less its final newline, so one column of a table can hold either
    // the songs expected or the exact ACK line.
    if (reply.rfind("ACK ", 0) == 0)
        return reply.substr(0, reply.size() - 1);
    // Stays empty when the reply lists no song, so "" in a table means an accepted request without
    // a match. A refusal cannot pass for that, since it has already returned its ACK line.
    std::string out;
    // Songs are taken in the order of the reply, so comparing the result also checks the order,
    // which the sorting and window tests rely on.
    std::istringstream in(reply);
    std::string line;
    // Tag lines, directory lines and the closing OK are read here too, but none of them fits the
    // pattern below and they add nothing.
    while (std::getline(in, line)) {
        unsigned disc, track;
        // %u reads decimal digits whatever the leading zeros, so "Disc 012/Track 05" gives 12 and
        // 5 and is shown as "12/5". Both numbers must be read for the line to count as a song.
        if (std::sscanf(line.c_str(), "file: Disc %u/Track %u", &disc, &track) == 2)
            out += (out.empty() ? "" : " ") + std::to_string(disc) + "/" + std::to_string(track);
    }
    return out;
}

// The first track of slot 1 as a song listing gives it. Its length 3:05 in the magazine text is 3
// * 60 + 5 = 185 seconds, shown whole as Time and with three decimals as duration.
const std::string song_1_1 =
    "file: Disc 001/Track 01\nLast-Modified: 2023-11-14T22:13:20Z\nArtist: The Harbour Lights\n"
    "AlbumArtist: The Harbour Lights\nAlbum: Low Tide\nTitle: Slipway\nTrack: 1\nDate: 1998\nGenre: Folk\n"
    "Time: 185\nduration: 185.000\n";
// A track of a compilation: Artist is the track's own, AlbumArtist the disc's. There is no Genre
// line because the catalogue gives this disc none; a missing tag is left out rather than sent
// empty. The length 3:30 is 210 seconds.
const std::string song_2_2 =
    "file: Disc 002/Track 02\nLast-Modified: 2023-11-14T22:13:20Z\nArtist: Carla Frey\n"
    "AlbumArtist: Various Artists\nAlbum: Night Drive\nTitle: Exit 14\nTrack: 2\nDate: 2003-10-06\n"
    "Time: 210\nduration: 210.000\n";

// Checks the names built from slot and track numbers, and the way back from a path to its slot.
// Disc numbers are padded to three digits and track numbers to two, and a larger number keeps all
// its digits, as track 100 does.
TEST(LibraryPaths, OneFolderPerSlot) {
    EXPECT_EQ(Library::folder_name(12), "Disc 012");
    EXPECT_EQ(Library::folder_name(201), "Disc 201");
    EXPECT_EQ(Library::song_path(12, 5), "Disc 012/Track 05");
    EXPECT_EQ(Library::song_path(1, 100), "Disc 001/Track 100");
    // What albumart and readpicture are given: a song, or its folder.
    struct Case {
        // Extra slashes after the folder are accepted here, while lsinfo refuses "Disc 001/" in
        // the browsing test below. The two lookups differ on purpose in these expectations, so
        // keep them apart when changing path handling.
        const char *path;
        // 0 means that the path names no slot. The table puts the highest slot at 201: "Disc 202"
        // and "Disc 000" both give 0. So do a number without exactly three digits, another case of
        // "disc", and anything below the track.
        unsigned slot;
    } cases[] = {
        {"Disc 012/Track 05", 12}, {"Disc 012", 12},      {"Disc 012/", 12},         {"Disc 012//", 12},
        {"Disc 012//Track 05", 12}, {"Disc 201", 201},     {"Disc 202", 0},           {"Disc 000", 0},
        {"Disc 12", 0},             {"Disc 0012", 0},      {"disc 012", 0},           {"Disc 01x", 0},
        {"Disc 012/Track 05/x", 0}, {"", 0},               {"/Disc 012", 0},          {"changer://1/12/5", 0},
    };
    // The path is printed on failure because many rows expect the same number.
    for (auto &c : cases)
        EXPECT_EQ(Library::slot_of(c.path), c.slot) << c.path;
}

// Follows the catalogue's names into the songs' tags, from a fully named disc through a partly
// named one to a disc with no names, and ends with a library whose length and scan time are partly
// unknown.
TEST(LibraryDisc, SongsTaggedFromTheCatalogue) {
    LibraryClient c;
    // Must come before the first request: the session answers from the player's library, which
    // this fills.
    c.load_test_library();
    // Named, with a compilation's track artist.
    std::string disc1 = c.say("lsinfo \"Disc 001\"");
    // The folder's listing holds five songs, so only its beginning is compared with the first one.
    EXPECT_EQ(disc1.substr(0, song_1_1.size()), song_1_1);
    // The fourth track has an artist of its own. It must change Artist alone: AlbumArtist stays
    // the disc's, so the album is not split in views grouped by album artist.
    EXPECT_NE(disc1.find("Artist: The Harbour Lights with June Amis\nAlbumArtist: The Harbour Lights\n"
                         "Album: Low Tide\nTitle: Salt and Rope\nTrack: 4\n"),
              std::string::npos);
    // Named without titles for every track: "Track N" for the rest.
    EXPECT_EQ(c.say("lsinfo \"Disc 005/Track 03\""),
              "file: Disc 005/Track 03\nLast-Modified: 2023-11-14T22:13:20Z\nArtist: Anna Kessler\n"
              "AlbumArtist: Anna Kessler\nAlbum: Piano Works\nTitle: Track 3\nTrack: 3\nDate: 1977\n"
              "Genre: Classical\nTime: 144\nduration: 144.000\nOK\n");
    // Not in the catalogue: no Artist, no Album (so stats and album views
    // do not count it), its title made up.
    EXPECT_EQ(c.say("lsinfo \"Disc 003/Track 02\""),
              "file: Disc 003/Track 02\nLast-Modified: 2023-11-14T22:13:20Z\nTitle: Track 2\nTrack: 2\n"
              "Time: 61\nduration: 61.000\nOK\n");
    // A length not known yet, and a disc not known to have been scanned:
    // no Time, no Last-Modified.
    c.player.music.assign({library_disc(nullptr, 1, 9, {-1, 75}, -1)}, -1);
    // Of the lengths {-1, 75} the negative one is unknown, so track 1 has neither Time nor
    // duration while track 2 has both. The scan time of -1 removes Last-Modified from both songs.
    EXPECT_EQ(c.say("lsinfo \"Disc 009\""),
              "file: Disc 009/Track 01\nTitle: Track 1\nTrack: 1\n"
              "file: Disc 009/Track 02\nTitle: Track 2\nTrack: 2\nTime: 75\nduration: 75.000\nOK\n");
    // The folder lacks Last-Modified for the same reason. No playlist line follows, because the
    // fixture empties the player's list of them at the start.
    EXPECT_EQ(c.say("lsinfo"), "directory: Disc 009\nOK\n");
}

// Compares the three browsing commands on the root, a folder and a single song. lsinfo shows one
// level, listall names everything below the path, and listallinfo adds the tags and times to the
// same list.
TEST(LibraryBrowse, LsinfoListallListallinfo) {
    LibraryClient c;
    c.load_test_library();
    // The second playlist has no time, so its entry must come without a Last-Modified line.
    c.player.playlists_of_discs = {{"Favourites", "2024-02-03T04:05:06Z"}, {"Road trip", ""}};
    // Slots 4, 6 and 8 to 11 are empty in the test magazine and get no folder, so the folders'
    // numbers have gaps.
    const std::string folders[] = {"Disc 001", "Disc 002", "Disc 003", "Disc 005", "Disc 007", "Disc 012"};
    std::string root;
    for (auto &f : folders)
        root += "directory: " + f + "\nLast-Modified: 2023-11-14T22:13:20Z\n";
    // Stored playlists follow the folders, and only in the root.
    root += "playlist: Favourites\nLast-Modified: 2024-02-03T04:05:06Z\nplaylist: Road trip\nOK\n";
    EXPECT_EQ(c.say("lsinfo"), root);
    // An absent argument, an empty one and "/" all mean the root, and must give the same bytes.
    EXPECT_EQ(c.say("lsinfo \"\""), root);
    EXPECT_EQ(c.say("lsinfo /"), root);
    // listall gives bare names, without the Last-Modified lines that listallinfo and lsinfo add.
    EXPECT_EQ(c.say("listall \"Disc 002\""),
              "directory: Disc 002\nfile: Disc 002/Track 01\nfile: Disc 002/Track 02\nOK\n");
    // A path to a song lists that song alone, without a line for its folder.
    EXPECT_EQ(c.say("listall \"Disc 002/Track 02\""), "file: Disc 002/Track 02\nOK\n");
    EXPECT_EQ(c.say("listallinfo \"Disc 002/Track 02\""), song_2_2 + "OK\n");
    std::string info = c.say("listallinfo \"Disc 002\"");
    // rfind with position 0 can match only at the very beginning, so a result of 0 says that the
    // reply starts with this text.
    EXPECT_EQ(info.rfind("directory: Disc 002\nLast-Modified: 2023-11-14T22:13:20Z\nfile: Disc 002/Track 01\n", 0),
              0u);
    // The 3 is the length of "OK\n": the comparison starts exactly where the last song's block
    // must start and runs to the end of the reply.
    EXPECT_EQ(info.substr(info.size() - song_2_2.size() - 3), song_2_2 + "OK\n");
    // Everything, each folder before its songs, with no stored playlist.
    std::string all = c.say("listall");
    EXPECT_EQ(all.rfind("directory: Disc 001\nfile: Disc 001/Track 01\n", 0), 0u);
    // Disc 012 comes straight after Disc 007, which shows that the empty slots between them leave
    // nothing in the listing.
    EXPECT_NE(all.find("file: Disc 007/Track 01\ndirectory: Disc 012\nfile: Disc 012/Track 01\n"
                       "file: Disc 012/Track 02\nOK\n"),
              std::string::npos);
    // The two playlists set above are still there, so this would fail if listall took the root's
    // entries from lsinfo.
    EXPECT_EQ(all.find("playlist"), std::string::npos);
    EXPECT_EQ(found(all), "1/1 1/2 1/3 1/4 1/5 2/1 2/2 3/1 3/2 3/3 5/1 5/2 5/3 7/1 12/1 12/2");
    // found() drops the folders, tags and times, so this compares only which songs the two
    // commands list and in which order.
    EXPECT_EQ(found(c.say("listallinfo")), found(all));
    // A path that is not there, as MPD's database answers.
    for (const char *request : {"lsinfo \"Disc 099\"", "lsinfo \"Disc 001/\"", "lsinfo \"Disc 001/Track 09\"",
                                "lsinfo \"Disc 001/Track 01/x\"", "listall \"Disc 00\"", "listallinfo nowhere"}) {
        // The ACK line names the command that failed, which is the request up to its first space.
        // Each request in the list therefore needs an argument.
        std::string name = std::string(request).substr(0, std::string(request).find(' '));
        EXPECT_EQ(c.say(request), "ACK [50@0] {" + name + "} No such directory\n") << request;
    }
}

// Runs one table of requests against the six test discs, in the older form of tag and value pairs
// and in the bracketed expressions. Both go through the same session, so a refused filter must
// also leave the connection fit for the next row.
TEST(LibraryFilter, FindAndSearchInBothSyntaxes) {
    LibraryClient c;
    c.load_test_library();
    struct Case {
        // The text passes two layers of quoting after the C++ one. The four backslashes in the
        // unclosed 'x' row reach the server as two, its argument parser leaves one, and that one
        // escapes the quote inside the expression, hence "Closing quote not found".
        const char *request;
        // Two rules explain many rows. Find compares text as it stands: track "02" misses "2", and
        // !contains 'e' keeps "Exit 14" and "Ebb", which have only a capital E. A fallback is used
        // only when the tag is missing: albumartist "Orbital Hum" finds nothing because that song
        // has "Various Artists", while "Zoë Ørsted" is found through Artist.
        const char *songs;  // as found() gives them
    } cases[] = {
        // find compares whole values exactly; search parts, in any case.
        {"find album \"Low Tide\"", "1/1 1/2 1/3 1/4 1/5 12/1 12/2"},
        {"find album \"low tide\"", ""},
        {"find album \"Low\"", ""},
        {"search album \"low\"", "1/1 1/2 1/3 1/4 1/5 12/1 12/2"},
        {"search title \"OR\"", "1/2"},
        {"find album \"Low Tide\" artist \"Carla Frey\"", "12/1 12/2"},
        {"search any \"lamps\"", "2/1"},
        {"search any \"disc\"", ""},  // any is the tags, not the path
        {"find track \"2\" album \"Piano Works\"", "5/2"},
        {"find track \"02\"", ""},
#ifdef LPTBUS_HAVE_ICU
        // Unicode's case folding: ß is ss, É is é.
        {"search album \"STRASSE\"", "7/1"},
        {"search title \"école\"", "7/1"},
#else
        // ASCII's: É is not é.
        {"search album \"STRAßE\"", "7/1"},
        {"search title \"école\"", ""},
#endif
        {"find title \"école\"", ""},
        // Paths: file whole or in part, base a folder or a song.
        {"find file \"Disc 005/Track 03\"", "5/3"},
        {"find file \"Disc 005/Track 3\"", ""},
        {"search file \"disc 005/\"", "5/1 5/2 5/3"},
        {"find filename \"Disc 007/Track 01\"", "7/1"},
        {"find base \"Disc 005\"", "5/1 5/2 5/3"},
        {"find base \"Disc 005/Track 02\"", "5/2"},
        {"find base \"Disc 099\"", "ACK [50@0] {find} No such directory"},
        {"find base \"Disc 005/\"", "ACK [2@0] {find} Bad URI"},
        {"find base \"../Disc 005\"", "ACK [2@0] {find} Bad URI"},
        // A tag the song lacks is "", and is looked for in its fallback.
        {"find artist \"\"", "3/1 3/2 3/3"},
        {"find albumartist \"Orbital Hum\"", ""},
        {"find albumartist \"\"", "3/1 3/2 3/3"},
        {"find albumartist \"Zoë Ørsted\"", "7/1"},
        {"find albumartist \"Zoë\"", ""},
        {"search albumartist \"zoë\"", "7/1"},
        {"find albumartistsort \"Anna Kessler\"", "5/1 5/2 5/3"},
        {"find artistsort \"Carla Frey\"", "2/2 12/1 12/2"},
        {"find albumsort \"Night Drive\"", "2/1 2/2"},
        {"find composer \"\"", "1/1 1/2 1/3 1/4 1/5 2/1 2/2 3/1 3/2 3/3 5/1 5/2 5/3 7/1 12/1 12/2"},
        {"find date \"1998\" genre \"Folk\"", "1/1 1/2 1/3 1/4 1/5"},
        {"find AudioFormat \"44100:16:2\"", ""},
        // Expressions.
        {"find \"(album == 'Night Drive')\"", "2/1 2/2"},
        {"find \"(album == \\\"Night Drive\\\")\"", "2/1 2/2"},
        {"find \"( album  ==  'Night Drive' ) \"", "2/1 2/2"},
        {"find \"(ALBUM=='Night Drive')\"", "2/1 2/2"},
        {"search \"(album == 'night drive')\"", "2/1 2/2"},
        {"find \"(album == 'night drive')\"", ""},
        {"find \"(album != 'Low Tide')\"", "2/1 2/2 3/1 3/2 3/3 5/1 5/2 5/3 7/1"},
        {"find \"(!(album != 'Low Tide'))\"", "1/1 1/2 1/3 1/4 1/5 12/1 12/2"},
        {"find \"(title contains 'or')\"", "1/2"},
        {"find \"(title contains 'OR')\"", ""},
        {"search \"(title contains 'OR')\"", "1/2"},
        {"search \"(title CONTAINS 'OR')\"", "1/2"},
        {"find \"(title !contains 'e')\"", "1/1 2/1 2/2 3/1 3/2 3/3 5/2 5/3 7/1 12/2"},
        {"find \"((album == 'Low Tide') AND (track == '2'))\"", "1/2 12/2"},
        {"find \"((album == 'Low Tide') AND (track == '2') AND (artist == 'Carla Frey'))\"", "12/2"},
        {"find \"((album == 'Low Tide')AND(track == '2'))\"", "1/2 12/2"},
        {"find \"((((album == 'Night Drive'))))\"", "2/1 2/2"},
        {"find \"(!(!(album == 'Night Drive')))\"", "2/1 2/2"},
        {"find \"(any == 'Folk')\"", "1/1 1/2 1/3 1/4 1/5 12/1 12/2"},
        {"find \"(any != 'Folk')\" \"(base 'Disc 002')\"", "2/1 2/2"},
        {"find \"(file == 'Disc 012/Track 02')\"", "12/2"},
        {"find \"(file != 'Disc 012/Track 02')\" base \"Disc 012\"", "12/1"},
        {"find \"(base 'Disc 012')\"", "12/1 12/2"},
        {"find \"((base 'Disc 012') AND (track == '1'))\"", "12/1"},
        {"find \"((base 'Disc 099') AND (track == '1'))\"", "ACK [50@0] {find} No such directory"},
        {"find \"(base '')\" window 0:1", "1/1"},
        {"find \"(title == 'Slipway')\" album \"Low Tide\"", "1/1"},
        {"find \"(AudioFormat =~ '*:16:*')\"", ""},
#ifdef LPTBUS_HAVE_PCRE2
        {"find \"(album =~ '^N')\"", "2/1 2/2"},
        {"find \"(album =~ '^n')\"", ""},
        {"search \"(album =~ '^n')\"", "2/1 2/2"},
        {"find \"(title !~ '[aeiou]')\"", "7/1 12/2"},
        {"find \"(title =~ 'Track [23]$')\"", "3/2 3/3 5/2 5/3"},
        {"find \"(album =~ '(')\"", "ACK [2@0] {find} Error in regex at offset 1: missing closing parenthesis"},
#else
        // As an MPD built without PCRE2.
        {"find \"(album =~ '^N')\"", "ACK [2@0] {find} '==' or '!=' expected"},
#endif
        // Mistakes, with MPD's messages.
        {"find album", "ACK [2@0] {find} Incorrect number of filter arguments"},
        {"find album x title", "ACK [2@0] {find} Incorrect number of filter arguments"},
        {"find bogus x", "ACK [2@0] {find} Unknown filter type"},
        {"find \" (album == 'x')\"", "ACK [2@0] {find} Incorrect number of filter arguments"},
        {"find \"(bogus == 'x')\"", "ACK [2@0] {find} Unknown filter type: bogus"},
        {"find \"(Base 'x')\"", "ACK [2@0] {find} Unknown filter type: Base"},
        {"find \"(album = 'x')\"", "ACK [2@0] {find} '==' or '!=' expected"},
        {"find \"(album starts_with 'Low')\"", "ACK [2@0] {find} '==' or '!=' expected"},  // not in 0.23
        {"find \"(album containsx 'x')\"", "ACK [2@0] {find} '==' or '!=' expected"},
        {"find \"(album)\"", "ACK [2@0] {find} '==' or '!=' expected"},
        {"find \"(album == x)\"", "ACK [2@0] {find} Quoted string expected"},
        {"find \"(album == 'x'\"", "ACK [2@0] {find} ')' expected"},
        {"find \"(album == 'x'y)\"", "ACK [2@0] {find} ')' expected"},
        {"find \"(album == 'x\\\\')\"", "ACK [2@0] {find} Closing quote not found"},
        {"find \"(album == 'x'))\"", "ACK [2@0] {find} Unparsed garbage after expression"},
        {"find \"(album == 'x') x\"", "ACK [2@0] {find} Unparsed garbage after expression"},
        {"find \"(\"", "ACK [2@0] {find} Word expected"},
        {"find \"(123 == 'x')\"", "ACK [2@0] {find} Word expected"},
        {"find \"((album == 'x') AND)\"", "ACK [2@0] {find} '(' expected"},
        {"find \"((album == 'x') OR (title == 'y'))\"", "ACK [2@0] {find} 'AND' expected"},
        {"find \"((album == 'x') and (title == 'y'))\"", "ACK [2@0] {find} 'AND' expected"},
        // After AND, MPD itself skips a character and reads on ("Unknown
        // filter type: itle"); here, a clause must follow.
        {"find \"((album == 'x') AND title == 'y')\"", "ACK [2@0] {find} '(' expected"},
        {"find \"(((album == 'x') AND (title == 'y')) AND (track == 'z'))\"", "ACK [2@0] {find} Word expected"},
        {"find \"(! (album == 'x')\"", "ACK [2@0] {find} ')' expected"},
        {"find \"(! album == 'x')\"", "ACK [2@0] {find} '(' expected"},
        {"find \"(AudioFormat != '1:2:3')\"", "ACK [2@0] {find} '==' or '=~' expected"},
        {"find \"(AudioFormat == 'x')\"", "ACK [2@0] {find} Failed to parse the sample rate"},
        {"find \"(AudioFormat == '*:16:2')\"", "ACK [2@0] {find} Failed to parse the sample rate"},
        {"find \"(AudioFormat == '0:16:2')\"", "ACK [2@0] {find} Invalid sample rate: 0"},
        {"find \"(AudioFormat == '44100')\"", "ACK [2@0] {find} Sample format missing"},
        {"find \"(AudioFormat == '44100:12:2')\"", "ACK [2@0] {find} Invalid sample format: 12"},
        {"find \"(AudioFormat == '44100:16')\"", "ACK [2@0] {find} Channel count missing"},
        {"find \"(AudioFormat == '44100:16:9')\"", "ACK [2@0] {find} Invalid channel count: 9"},
        {"find \"(AudioFormat == '44100:16:2x')\"", "ACK [2@0] {find} Extra data after channel count: x"},
        {"find \"(AudioFormat =~ 'dsd64:*')\"", ""},
        {"search \"(modified-since == 'x')\"", "ACK [2@0] {search} Quoted string expected"},
    };
    // The rows share one library and change nothing in it, so their order does not matter and rows
    // can be added anywhere.
    for (auto &cs : cases)
        EXPECT_EQ(found(c.say(cs.request)), cs.songs) << cs.request;
}

// Checks which forms of a time are read, and that the bound is inclusive: a song scanned in the
// very second asked for counts, and one second later it does not.
TEST(LibraryFilter, ModifiedSinceReadsMpdsTimes) {
    LibraryClient c;
    c.load_test_library();
    // Every song was scanned at 1700000000, 2023-11-14T22:13:20Z.
    struct Case {
        // An offset is subtracted to get UTC: 23:13:20+01:00 is 22:13:20Z and matches, while
        // 21:13:21-01 is 22:13:21Z, one second too late. Shortened forms count from the start of
        // what they name, so "2023-11-14" matches a scan made that evening and "2023-11-15" does
        // not.
        const char *since;
        // Since all the songs have the same scan time, a row gives either all 16 or none: 5 + 2 +
        // 3 + 3 + 1 + 2 tracks on the six discs.
        const char *songs;  // `count`'s reply
    } cases[] = {
        {"2023-11-14T22:13:20Z", "songs: 16"},
        {"2023-11-14T22:13:21Z", "songs: 0"},
        {"2023-11-14T22:13:20", "songs: 16"},
        {"2023-11-14T23:13:20+01:00", "songs: 16"},
        {"2023-11-14T23:13:21+0100", "songs: 0"},
        {"2023-11-14T21:13:20-01", "songs: 16"},
        {"2023-11-14T21:13:21-01", "songs: 0"},
        {"2023-11-14T22:13", "songs: 16"},
        {"2023-11-14T22", "songs: 16"},
        {"2023-11-14T2213", "songs: 16"},
        {"2023-11-14T221320", "songs: 16"},
        {"2023-11-14T221321", "songs: 0"},
        {"2023-11-14", "songs: 16"},
        {"2023-11-15", "songs: 0"},
        {"20231114", "songs: 16"},
        {"2023-11", "songs: 16"},
        {"2023-12", "songs: 0"},
        {"1700000000", "songs: 16"},
        {"1700000001", "songs: 0"},
        {"junk", "ACK [2@0] {count} Failed to parse date"},
        {"2023-11-14T", "ACK [2@0] {count} Failed to parse time of day"},
        {"2023-11-14T22:", "ACK [2@0] {count} Failed to parse time of day"},
        {"2023-11-14 ", "ACK [2@0] {count} Garbage at end of time stamp"},
        {"2023-11-14T22:13:20+1", "ACK [2@0] {count} Failed to parse time zone offset"},
        {"2023-11-14T22:13:20+14", "ACK [2@0] {count} Time offset hours out of range"},
        {"2023-11-14T22:13:20+01:60", "ACK [2@0] {count} Time offset minutes out of range"},
    };
    // Each time is tried as a pair and inside an expression, so the two syntaxes must agree on the
    // values they accept and on the message for a bad one.
    for (auto &cs : cases) {
        for (std::string request : {"count modified-since \"" + std::string(cs.since) + "\"",
                                    "count \"(modified-since '" + std::string(cs.since) + "')\""}) {
            std::string reply = c.say(request);
            // Only the first line is compared. It is the song count, with the playtime left aside,
            // or else the whole ACK line without its newline.
            EXPECT_EQ(reply.substr(0, reply.find('\n')), cs.songs) << request;
        }
    }
    // A song whose scan time is not known is never new.
    c.player.music.assign({library_disc(nullptr, 1, 4, {60}, -1)}, -1);
    // Even the earliest time leaves the song out, so an unknown scan time is not treated as a
    // recent one.
    EXPECT_EQ(c.say("count modified-since 0"), "songs: 0\nplaytime: 0\nOK\n");
}

// Checks each limit from both sides, the largest filter that is accepted and the first that is
// refused, so that a limit moved by one shows up. The limits come from Filter's constants, but the
// messages spell out 32 and 256 and must be changed along with them.
TEST(LibraryFilter, BoundsOnSizeAndWork) {
    LibraryClient c;
    c.load_test_library();
    // The clause has one pair of brackets itself, so depth - 1 are added around it: depth 3 gives
    // (((album == 'Night Drive'))). The depth must be at least 1, as the unsigned subtraction
    // would wrap at 0.
    auto nested = [](unsigned depth) {
        return "find \"" + std::string(depth - 1, '(') + "(album == 'Night Drive')" + std::string(depth - 1, ')') +
               "\"";
    };
    // At exactly the limit the filter still works and finds the same songs as the bare clause.
    EXPECT_EQ(found(c.say(nested(Filter::max_depth))), "2/1 2/2");
    EXPECT_EQ(c.say(nested(Filter::max_depth + 1)),
              "ACK [2@0] {find} The filter is nested too deeply (at most 32 levels)\n");
    // Far past any stack: refused as early, not recursed into.
    EXPECT_EQ(c.say("find \"" + std::string(30000, '(') + "\""),
              "ACK [2@0] {find} The filter is nested too deeply (at most 32 levels)\n");
    // Joins n equal clauses with AND inside one outer pair of brackets; for n = 2 this gives
    // ((track == '1') AND (track == '1')). The clauses are the same, so the songs found do not
    // depend on n.
    auto clauses = [](unsigned n) {
        std::string all = "((track == '1')";
        // Starts at 1 because the text already holds the first clause.
        for (unsigned i = 1; i < n; ++i)
            all += " AND (track == '1')";
        return "find \"" + all + ")\"";
    };
    // n leaves and the AND that joins them.
    EXPECT_EQ(found(c.say(clauses(Filter::max_clauses - 1))), "1/1 2/1 3/1 5/1 7/1 12/1");
    // One leaf more: 256 leaves and their AND make 257, over the limit of 256.
    EXPECT_EQ(c.say(clauses(Filter::max_clauses)),
              "ACK [2@0] {find} Too many clauses in the filter (at most 256)\n");
    // The older syntax has the same limit, although it has no brackets to nest.
    std::string pairs = "find";
    // The <= is meant: the loop runs max_clauses + 1 times, giving 257 pairs, the first number
    // that is too many even without counting what joins them.
    for (unsigned i = 0; i <= Filter::max_clauses; ++i)
        pairs += " track 1";
    EXPECT_EQ(c.say(pairs), "ACK [2@0] {find} Too many clauses in the filter (at most 256)\n");
    // The limit itself is excluded: a value of max_value - 1 characters is read and simply finds
    // no song, while one of max_value characters is refused. An empty result from found() also
    // shows that there was no ACK.
    EXPECT_EQ(found(c.say("find \"(title == '" + std::string(Filter::max_value - 1, 'x') + "')\"")), "");
    EXPECT_EQ(c.say("find \"(title == '" + std::string(Filter::max_value, 'x') + "')\""),
              "ACK [2@0] {find} Quoted value is too long\n");
#ifdef LPTBUS_HAVE_PCRE2
    // A pattern that backtracks without end gives up on its first value:
    // the query is refused rather than answered in part.
    Library::Disc long_title;
    // This disc is put together by hand to give a song a title without writing a catalogue. The
    // slot here and the one in the song's path must agree.
    long_title.slot = 2;
    long_title.songs.push_back({});
    long_title.songs[0].file = Library::song_path(2, 1);
    // The pattern below can divide forty letters into ones and twos in 165,580,141 ways. The "!"
    // at the end makes every one of them fail at $, so the matcher cannot stop early with a
    // success.
    long_title.songs[0].tags = {{"Title", std::string(40, 'a') + "!"}};
    std::vector<Library::Disc> discs = {library_disc(nullptr, 1, 1, {60}, -1), long_title};
    c.player.music.assign(discs, -1);
    // The same pattern gets an ordinary answer on disc 1, whose title "Track 1" fails at its first
    // letter. The refusal therefore depends on the values met and not on the pattern alone.
    EXPECT_EQ(found(c.say("find \"(title =~ '^(a|aa)+$')\" base \"Disc 001\"")), "");
    EXPECT_EQ(c.say("find \"(title =~ '^(a|aa)+$')\" base \"Disc 002\""),
              "ACK [2@0] {find} Regular expression too complex: it gave up on a value\n");
    // Without a base the count covers both discs. It must not report 0 songs, which would look
    // like a full answer.
    EXPECT_EQ(c.say("count \"(title =~ '^(a|aa)+$')\""),
              "ACK [2@0] {count} Regular expression too complex: it gave up on a value\n");
#endif
}

// Checks the order of sorted results and the part a window cuts out of them. The window applies
// after the sort: the titles in descending order begin 12/1 1/3 1/1, and window 1:3 of them gives
// 1/3 1/1.
TEST(LibraryQueries, SortAndWindow) {
    LibraryClient c;
    c.load_test_library();
    struct Case {
        // Windows count from 0 and leave out their end: of the seven "Low Tide" songs, 1:3 gives
        // the second and third. A single number is one position, an open end runs to the last
        // song, -1 alone means everything, and a start past the end gives an empty result rather
        // than an error.
        const char *request;
        // Songs with equal values keep the library's order, also in a descending sort. All scan
        // times are equal, so position 2 by -Last-Modified is the third song in library order,
        // 3/1.
        const char *songs;
    } cases[] = {
        {"find album \"Low Tide\" window 1:3", "1/2 1/3"},
        {"find album \"Low Tide\" window 5", "12/1"},
        {"find album \"Low Tide\" window 5:", "12/1 12/2"},
        {"find album \"Low Tide\" window 7:9", ""},
        {"find album \"Low Tide\" window 3:3", ""},
        {"find album \"Low Tide\" window -1", "1/1 1/2 1/3 1/4 1/5 12/1 12/2"},
        {"find album \"Low Tide\" window +1:+2", "1/2"},
        // Values compared byte by byte; Track and Disc as numbers.
        {"find album \"Low Tide\" sort title", "12/2 1/5 1/2 1/4 1/1 1/3 12/1"},
        {"find album \"Low Tide\" sort -title", "12/1 1/3 1/1 1/4 1/2 1/5 12/2"},
        {"find album \"Low Tide\" sort -title window 1:3", "1/3 1/1"},
        {"find album \"Low Tide\" sort track", "1/1 12/1 1/2 12/2 1/3 1/4 1/5"},
        {"find album \"Low Tide\" sort -track window 0:2", "1/5 1/4"},
        {"search any \"\" sort Track window 0:4", "1/1 2/1 3/1 5/1"},
        // A song without the tag sorts as "", through its fallbacks.
        {"find genre \"Folk\" sort date", "12/1 12/2 1/1 1/2 1/3 1/4 1/5"},
        {"find track \"1\" sort albumartist", "3/1 5/1 12/1 1/1 2/1 7/1"},
        {"find track \"1\" sort albumartistsort", "3/1 5/1 12/1 1/1 2/1 7/1"},
        {"find track \"1\" sort -artistsort", "7/1 1/1 2/1 12/1 5/1 3/1"},
        {"find track \"1\" sort genre", "2/1 3/1 7/1 5/1 1/1 12/1"},
        {"find track \"1\" sort last-modified", "1/1 2/1 3/1 5/1 7/1 12/1"},
        {"find track \"1\" sort -Last-Modified window 2:3", "3/1"},
        // Mistakes.
        {"find album x window 3:1", "ACK [2@0] {find} Malformed range: 3:1"},
        {"find album x window x", "ACK [2@0] {find} Integer or range expected: x"},
        {"find album x window 1:x", "ACK [2@0] {find} Integer or range expected: 1:x"},
        {"find album x window -2", "ACK [2@0] {find} Number is negative: -2"},
        {"find album x window 1:-2", "ACK [2@0] {find} Number is negative: 1:-2"},
        {"find album x window 99999999999", "ACK [2@0] {find} Number too large: 99999999999"},
        {"find album x sort bogus", "ACK [2@0] {find} Unknown sort tag"},
        {"find album x sort -", "ACK [2@0] {find} Unknown sort tag"},
        {"find album x sort", "ACK [2@0] {find} Incorrect number of filter arguments"},
        // window is read first, then sort, both from the end.
        {"find album x window 0:1 sort title", "ACK [2@0] {find} Unknown filter type"},
    };
    for (auto &cs : cases)
        EXPECT_EQ(found(c.say(cs.request)), cs.songs) << cs.request;
    // Past track 9, numbers and strings part ways: "10" < "9".
    c.player.music.assign({library_disc(nullptr, 1, 9, std::vector<double>(12, 60), -1)}, -1);
    // The disc has twelve unnamed tracks. As numbers, the highest four in descending order are 12,
    // 11, 10 and 9.
    EXPECT_EQ(found(c.say("find base \"Disc 009\" sort -track window 0:4")), "9/12 9/11 9/10 9/9");
    // The titles "Track 1" to "Track 12" are compared as text, where "Track 9" is above "Track 12"
    // because 9 is above 1. The two-digit tracks therefore fall behind "Track 2".
    EXPECT_EQ(found(c.say("find base \"Disc 009\" sort -title window 0:4")), "9/9 9/8 9/7 9/6");
}

// Checks list's distinct values, its nested groups, and the oldest form in which a lone argument
// is an artist. A group's heading is sent again only when its value changes, with the values of
// the inner groups below it.
TEST(LibraryQueries, ListWithGroups) {
    LibraryClient c;
    c.load_test_library();
    struct Case {
        // The lone argument is compared with Artist, not AlbumArtist: "Carla Frey" also gets
        // "Night Drive" for her one track on that compilation, while the expression on albumartist
        // gives only "Low Tide".
        const char *request;
        // Grouping by date shows the nesting: the heading "Date: " without a value gathers discs
        // 3, 7 and 12, which have no date, each under its own album artist. The two albums called
        // "Low Tide" merge in a plain list and part again under their artists.
        const char *reply;
    } cases[] = {
        // Every value once, in byte order, "" for songs without one.
        {"list album", "Album: \nAlbum: Low Tide\nAlbum: Night Drive\nAlbum: Piano Works\nAlbum: Straße Ärger\n"},
        {"list genre", "Genre: \nGenre: Classical\nGenre: Folk\n"},
        {"list albumartist",
         "AlbumArtist: \nAlbumArtist: Anna Kessler\nAlbumArtist: Carla Frey\nAlbumArtist: The Harbour Lights\n"
         "AlbumArtist: Various Artists\nAlbumArtist: Zoë Ørsted\n"},
        {"list Artist album \"Night Drive\"", "Artist: Carla Frey\nArtist: Orbital Hum\n"},
        // The last group is the outermost.
        {"list album group albumartist",
         "AlbumArtist: \nAlbum: \nAlbumArtist: Anna Kessler\nAlbum: Piano Works\n"
         "AlbumArtist: Carla Frey\nAlbum: Low Tide\nAlbumArtist: The Harbour Lights\nAlbum: Low Tide\n"
         "AlbumArtist: Various Artists\nAlbum: Night Drive\nAlbumArtist: Zoë Ørsted\nAlbum: Straße Ärger\n"},
        {"list album group albumartist group date",
         "Date: \nAlbumArtist: \nAlbum: \nAlbumArtist: Carla Frey\nAlbum: Low Tide\n"
         "AlbumArtist: Zoë Ørsted\nAlbum: Straße Ärger\n"
         "Date: 1977\nAlbumArtist: Anna Kessler\nAlbum: Piano Works\n"
         "Date: 1998\nAlbumArtist: The Harbour Lights\nAlbum: Low Tide\n"
         "Date: 2003-10-06\nAlbumArtist: Various Artists\nAlbum: Night Drive\n"},
        // AlbumArtistSort falls back to AlbumArtist, then Artist.
        {"list albumartistsort genre Classical", "AlbumArtistSort: Anna Kessler\n"},
        // MPD's oldest form: an artist.
        {"list album \"Carla Frey\"", "Album: Low Tide\nAlbum: Night Drive\n"},
        {"list album \"\"", "Album: \n"},
        {"list album artist \"The Harbour Lights\" group date", "Date: 1998\nAlbum: Low Tide\n"},
        {"list album \"(albumartist == 'Carla Frey')\"", "Album: Low Tide\n"},
        {"list title \"(base 'Disc 005')\" group track", "Track: 1\nTitle: Prelude\nTrack: 2\nTitle: Track 2\n"
                                                         "Track: 3\nTitle: Track 3\n"},
        {"list file album \"Piano Works\"", "file: Disc 005/Track 01\nfile: Disc 005/Track 02\nfile: Disc 005/Track 03\n"},
        {"list FILE base \"Disc 007\"", "file: Disc 007/Track 01\n"},
        {"list album group", ""},  // the old form: the artist "group"
        // Mistakes.
        {"list bogus", "ACK [2@0] {list} Unknown tag type: bogus\n"},
        {"list album group album", "ACK [2@0] {list} Conflicting group\n"},
        {"list album group date group date", "ACK [2@0] {list} Conflicting group\n"},
        {"list album group Bogus", "ACK [2@0] {list} Unknown tag type: Bogus\n"},
        {"list title \"Orbital Hum\"", "ACK [2@0] {list} should be \"Album\" for 3 arguments\n"},
        {"list album group albumartist x", "ACK [2@0] {list} Unknown filter type\n"},
        {"list file group album", "ACK [2@0] {list} Unknown filter type\n"},
        {"list album base \"Disc 099\"", "ACK [50@0] {list} No such directory\n"},
    };
    // The table leaves out the closing OK, which is added here for all but the ACK replies, as
    // those end with the error line itself. The whole reply is compared, so a missing OK or a
    // stray line fails too.
    for (auto &cs : cases) {
        std::string reply = c.say(cs.request);
        std::string want = cs.reply;
        if (want.rfind("ACK", 0) != 0)
            want += "OK\n";
        EXPECT_EQ(reply, want) << cs.request;
    }
}

// Checks the totals of count, with and without a group, and those of stats, which covers the whole
// library.
TEST(LibraryQueries, CountAndStats) {
    LibraryClient c;
    c.load_test_library();
    struct Case {
        const char *request;
        // Playtimes are sums of the magazine's lengths. "Low Tide" is slot 1 with 185 + 250 + 120
        // + 59 + 301 = 915 seconds and slot 12 with 600 + 1 = 601, together 1516. The songs
        // without a genre are slots 2, 3 and 7: 390 + 183 + 30 = 603.
        const char *reply;
    } cases[] = {
        {"count album \"Low Tide\"", "songs: 7\nplaytime: 1516\n"},
        {"count album \"Nothing\"", "songs: 0\nplaytime: 0\n"},
        {"count group genre", "Genre: \nsongs: 6\nplaytime: 603\nGenre: Classical\nsongs: 3\nplaytime: 429\n"
                              "Genre: Folk\nsongs: 7\nplaytime: 1516\n"},
        {"count artist \"Carla Frey\" group album",
         "Album: Low Tide\nsongs: 2\nplaytime: 601\nAlbum: Night Drive\nsongs: 1\nplaytime: 210\n"},
        {"count \"(genre == 'Folk')\" group date", "Date: \nsongs: 2\nplaytime: 601\nDate: 1998\nsongs: 5\nplaytime: 915\n"},
        {"count base \"Disc 007\" group albumartist", "AlbumArtist: Zoë Ørsted\nsongs: 1\nplaytime: 30\n"},
        {"count base \"Disc 003\" group albumartist", "AlbumArtist: \nsongs: 3\nplaytime: 183\n"},
        {"count group albumartist base \"Disc 007\"", "ACK [2@0] {count} Unknown filter type\n"},
        {"count group bogus", "ACK [2@0] {count} Unknown tag type: bogus\n"},
        {"count album", "ACK [2@0] {count} Incorrect number of filter arguments\n"},
        {"count group artist group album", "ACK [2@0] {count} Unknown filter type\n"},
        {"count", "ACK [2@0] {count} too few arguments for \"count\"\n"},
    };
    for (auto &cs : cases) {
        std::string want = cs.reply;
        if (want.rfind("ACK", 0) != 0)
            want += "OK\n";
        EXPECT_EQ(c.say(cs.request), want) << cs.request;
    }
    // Artists and albums as MPD counts them: distinct Artist and Album
    // values, the unnamed disc in neither; the lengths known; the scan's end.
    auto without_uptime = [](std::string s) { return s.substr(s.find('\n') + 1); };
    // The six artists are those of the tracks, so "Various Artists", which is only an album
    // artist, is not among them. The two albums named "Low Tide" count once, giving four.
    // db_update is the end of the scan, 100 seconds after the time the songs carry.
    EXPECT_EQ(without_uptime(c.say("stats")),
              "playtime: 0\nartists: 6\nalbums: 4\nsongs: 16\ndb_playtime: 2548\ndb_update: 1700000100\nOK\n");
    // Never scanned, a length unknown: no db_update, what is known counted.
    c.player.music.assign({library_disc(nullptr, 1, 4, {-1, 61.5, 30}, -1)}, -1);
    // The song of unknown length still counts as a song but adds nothing to the time. The known
    // lengths, 61.5 and 30, make 91.5 seconds, shown as 91.
    EXPECT_EQ(without_uptime(c.say("stats")),
              "playtime: 0\nartists: 0\nalbums: 0\nsongs: 3\ndb_playtime: 91\nOK\n");
    // count must round and skip unknown lengths in the same way as stats.
    EXPECT_EQ(c.say("count base \"Disc 004\""), "songs: 3\nplaytime: 91\nOK\n");
}

// Checks that a client's choice of tag types trims the songs it is sent, and nothing else. The
// choice belongs to the session and lasts from one request to the next, so the order of the steps
// matters.
TEST(LibraryTagTypes, SongsCarryOnlyTheClientsTags) {
    LibraryClient c;
    c.load_test_library();
    // Starts from no tags at all; otherwise enabling two would change nothing that could be seen.
    EXPECT_EQ(c.say("tagtypes clear"), "OK\n");
    // Tag names are taken in any case, hence the small "artist".
    EXPECT_EQ(c.say("tagtypes enable Title artist"), "OK\n");
    // The path, scan time and length are not tags and stay. Artist still comes before Title
    // although Title was enabled first, so the order of the lines does not follow the client's
    // request.
    const std::string brief =
        "file: Disc 002/Track 02\nLast-Modified: 2023-11-14T22:13:20Z\nArtist: Carla Frey\nTitle: Exit 14\n"
        "Time: 210\nduration: 210.000\n";
    // One command for each way of sending songs, so that none of them misses the client's choice.
    for (const char *request : {"lsinfo \"Disc 002/Track 02\"", "find title \"Exit 14\"",
                                "search \"(title == 'exit 14')\"", "listallinfo \"Disc 002/Track 02\""})
        EXPECT_EQ(c.say(request), brief + "OK\n") << request;
    // Filters and list still see every tag.
    EXPECT_EQ(found(c.say("find album \"Night Drive\" date \"2003-10-06\"")), "2/1 2/2");
    // Album is not enabled at this point, yet list may still be asked for it and sends it.
    EXPECT_EQ(c.say("list album artist \"Carla Frey\""), "Album: Low Tide\nAlbum: Night Drive\nOK\n");
    // Takes one tag away from the current choice and leaves Title, as the next reply shows.
    EXPECT_EQ(c.say("tagtypes disable Artist"), "OK\n");
    EXPECT_EQ(c.say("lsinfo \"Disc 002/Track 02\""),
              "file: Disc 002/Track 02\nLast-Modified: 2023-11-14T22:13:20Z\nTitle: Exit 14\nTime: 210\n"
              "duration: 210.000\nOK\n");
    EXPECT_EQ(c.say("tagtypes all"), "OK\n");
    // After "tagtypes all" the song is complete again, so the earlier choice has changed nothing
    // in the library itself.
    EXPECT_EQ(c.say("lsinfo \"Disc 002/Track 02\""), song_2_2 + "OK\n");
    // The tag types are MPD's own, but Comment, as MPD leaves it out.
    std::string types = c.say("tagtypes");
    EXPECT_EQ(types.rfind("tagtype: Artist\ntagtype: ArtistSort\ntagtype: Album\n", 0), 0u);
    EXPECT_NE(types.find("tagtype: ComposerSort\n"), std::string::npos);
    EXPECT_NE(types.find("tagtype: Location\ntagtype: Grouping\ntagtype: Disc\n"), std::string::npos);
    EXPECT_EQ(types.find("Comment"), std::string::npos);
}

// Checks that update and rescan hand a well-formed path to the player and pass its answer back,
// and that a malformed one is refused before the player hears of it. No library is loaded, so a
// path need not exist to be accepted.
TEST(LibraryUpdate, UpdateAndRescanAskThePlayer) {
    LibraryClient c;
    // The rows depend on their order: job numbers count up over both commands, from 1 to 4. A new
    // accepted row in the middle shifts the numbers after it.
    struct Case {
        const char *request;
        const char *reply;
        // The command, a space and the path. For the root the path is empty, so the text ends in
        // the space, for "/" as well as for no argument.
        const char *action;  // what the player was asked, "" for nothing
    } cases[] = {
        {"update", "updating_db: 1\nOK\n", "update "},
        {"update \"Disc 003\"", "updating_db: 2\nOK\n", "update Disc 003"},
        {"update /", "updating_db: 3\nOK\n", "update "},
        {"rescan \"Disc 003/Track 01\"", "updating_db: 4\nOK\n", "rescan Disc 003/Track 01"},
        {"update \"../x\"", "ACK [2@0] {update} Malformed path\n", ""},
        {"update \"Disc 003/\"", "ACK [2@0] {update} Malformed path\n", ""},
        {"rescan \"a//b\"", "ACK [2@0] {rescan} Malformed path\n", ""},
        {"update a b", "ACK [2@0] {update} too many arguments for \"update\"\n", ""},
    };
    for (auto &cs : cases) {
        // Empties the player's record, so that the comparison below sees only what this request
        // caused.
        c.player.actions.clear();
        EXPECT_EQ(c.say(cs.request), cs.reply) << cs.request;
        std::vector<std::string> want;
        // An empty string in the table means that nothing may be recorded, which is not the same
        // as a record holding an empty string.
        if (*cs.action)
            want.push_back(cs.action);
        EXPECT_EQ(c.player.actions, want) << cs.request;
    }
    // With this set the player refuses the request itself. Its error code and text must reach the
    // client unchanged inside the ACK line.
    c.player.update_error = Error{Ack::update_already, "Update already running"};
    EXPECT_EQ(c.say("update"), "ACK [54@0] {update} Update already running\n");
}

// Works on the library directly, without a session, to check what assign builds from discs given
// out of order and twice: folders sorted by slot, and their songs in one list that the folders
// point into.
TEST(LibraryAssign, TheLastWordOnASlotWins) {
    Library library;
    auto disc = [](unsigned slot, std::vector<double> lengths) {
        return library_disc(nullptr, 1, slot, lengths, -1);
    };
    // In any order, a slot given twice keeping the last; assigning again
    // replaces everything.
    library.assign({disc(7, {10}), disc(2, {20, 30}), disc(7, {40, 50, 60})}, 5);
    // Three discs went in, but slot 7 was given twice and keeps one folder.
    ASSERT_EQ(library.folders().size(), 2u);
    EXPECT_EQ(library.folders()[0].name, "Disc 002");
    EXPECT_EQ(library.folders()[1].name, "Disc 007");
    // Disc 002 holds songs 0 and 1 of the common list, so the next folder's songs begin at index
    // 2.
    EXPECT_EQ(library.folders()[1].first, 2u);
    // Three songs from the later entry for slot 7; the earlier one had a single song.
    EXPECT_EQ(library.folders()[1].count, 3u);
    EXPECT_EQ(library.stats().songs, 5u);
    // 20 + 30 + 40 + 50 + 60 = 200. Were the replaced entry for slot 7 still counted, this would
    // be 210.
    EXPECT_EQ(library.stats().playtime, 200);
    EXPECT_EQ(library.updated(), 5);
    EXPECT_EQ(library.locate("Disc 007/Track 03").kind, Library::Place::Kind::song);
    // The index is into the list of all songs, not within the folder: the folder starts at 2, and
    // track 3 is two further on.
    EXPECT_EQ(library.locate("Disc 007/Track 03").index, 4u);
    // The second call has neither of the earlier slots, so anything left over from the first would
    // show in the checks that follow.
    library.assign({disc(3, {1})}, -1);
    EXPECT_EQ(library.songs().size(), 1u);
    // Lookups by path must forget the old folders as well, or they would give indexes into a list
    // that now holds one song.
    EXPECT_EQ(library.locate("Disc 007").kind, Library::Place::Kind::none);
    EXPECT_EQ(library.updated(), -1);
}

}  // namespace
