// The catalogue read from files: what lookups give, the one-line errors of
// bad files, a reload that fails, and cover images read within bounds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "lptbusd/mpd/catalogue.h"

using lptbus::mpd::Catalogue;

namespace {

// Gives each test a fresh directory of its own. Tests put files there with write() and build the
// expected error texts from dir, because the catalogue's messages begin with the path it was
// given.
class CatalogueFiles : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp overwrites the six X's in place, so the pattern
        // has to be a named, writable string.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/catalogue-test-XXXXXX";
        // When this fails, the test body is skipped but TearDown still runs. dir is set only after
        // success, so it is then empty and nothing gets removed.
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // The quotes keep a temporary path with spaces together as one argument.
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    // Returns the full path, ready for load(). A file of the same name is replaced, which the
    // reload test relies on, and a subdirectory in the name must already exist. The stream is a
    // temporary, closed at the end of its statement, so the text is on disk before the caller
    // loads it. Binary mode keeps the bytes and line ends as given.
    std::string write(const std::string &name, const std::string &text) {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string dir;
};

// A raw string, so the backslashes reach the TOML parser untouched. Several tests share it and
// rely on "Slow Songs" for disc 2 of player 1. It is also loaded with the depth bound at
// least_depth, so nesting added here has to fit that bound.
const char *const good = R"(# Player 1's discs
[player.1.disc.2]
artist = "The Quiet Band"
album = "Slow Songs"
date = 1994
genre = "Ambient"
cover = "covers/slow.png"
tracks = [
  "Morning",
  { title = "Noon", artist = "A Guest" },
  "",
  { artist = "Only An Artist" },
]

[player.1.disc.12]
album = "Unnamed Tracks"
date = "1971-05"

[player.3.disc.201]
artist = "Last Slot"

# Names beyond ASCII are names like any other (a heart with its emoji
# selector, U+FE0F; Arabic presentation forms), in every kind of string:
# only what lies outside strings and comments is plain ASCII.
[player.3.disc.7]
artist = "Björk"  # ö
album = "❤️ ❤️"
tracks = ['ﻻ ﺍﻟﻠﻪ', """Naïve""", 'a\b "c"', """Foo \
    élan""", '''x"""y''']
)";

}  // namespace

// Walks the fallbacks: a track's artist falls back to the disc's and then to empty text, a missing
// title or album to its number, and a missing date to empty text.
TEST_F(CatalogueFiles, LookupsAndWhatIsNotListed) {
    Catalogue c;
    std::string error;
    ASSERT_TRUE(c.load(write("catalogue.toml", good), &error)) << error;

    EXPECT_EQ(c.album(1, 2), "Slow Songs");
    EXPECT_EQ(c.album_artist(1, 2), "The Quiet Band");
    EXPECT_EQ(c.date(1, 2), "1994");
    EXPECT_EQ(c.genre(1, 2), "Ambient");
    EXPECT_EQ(c.title(1, 2, 1), "Morning");
    EXPECT_EQ(c.artist(1, 2, 1), "The Quiet Band");
    EXPECT_EQ(c.title(1, 2, 2), "Noon");
    EXPECT_EQ(c.artist(1, 2, 2), "A Guest");
    EXPECT_EQ(c.title(1, 2, 3), "Track 3");  // an empty title
    EXPECT_EQ(c.title(1, 2, 4), "Track 4");
    EXPECT_EQ(c.artist(1, 2, 4), "Only An Artist");
    EXPECT_EQ(c.title(1, 2, 5), "Track 5");  // past the list
    EXPECT_EQ(c.artist(1, 2, 5), "The Quiet Band");
    // A relative cover is resolved against the directory of the catalogue file, not the working
    // directory.
    EXPECT_EQ(c.disc(1, 2)->cover, dir + "/covers/slow.png");

    EXPECT_EQ(c.album(1, 12), "Unnamed Tracks");
    EXPECT_EQ(c.date(1, 12), "1971-05");
    // Neither the track nor the disc names an artist here, so the result is empty rather than a
    // made-up name.
    EXPECT_EQ(c.artist(1, 12, 1), "");
    EXPECT_EQ(c.album(3, 201), "Disc 201");  // listed without an album
    EXPECT_EQ(c.album_artist(3, 201), "Last Slot");

    // Not listed: slot numbers, and nothing else.
    EXPECT_EQ(c.album(2, 2), "Disc 2");
    EXPECT_EQ(c.title(2, 2, 7), "Track 7");
    EXPECT_EQ(c.artist(2, 2, 7), "");
    EXPECT_EQ(c.date(2, 2), "");
    // A null disc tells an unlisted slot from a listed one; the text lookups alone cannot, as both
    // may give "Disc N".
    EXPECT_EQ(c.disc(2, 2), nullptr);
    EXPECT_EQ(c.discs(1), (std::vector<int>{2, 12}));
    EXPECT_EQ(c.discs(2), std::vector<int>{});
    // The order is numeric, not that of the file or of the key text: 201 comes first in the file,
    // and "201" sorts before "7" as a string.
    EXPECT_EQ(c.discs(3), (std::vector<int>{7, 201}));
    EXPECT_EQ(c.album_artist(3, 7), "Björk");
    // Spelled as escapes so that the selector U+FE0F, invisible in an editor, is seen to survive
    // in both places.
    EXPECT_EQ(c.album(3, 7), "\u2764\uFE0F \u2764\uFE0F");
    EXPECT_EQ(c.title(3, 7, 1), "\uFEFB \uFE8D\uFEDF\uFEE0\uFEEA");
    EXPECT_EQ(c.title(3, 7, 2), "Naïve");
    // Single quotes make a TOML literal string, so the backslash before b stays a backslash and is
    // not read as a backspace.
    EXPECT_EQ(c.title(3, 7, 3), "a\\b \"c\"");
    // In the file a backslash ends the line inside the string; TOML then drops the line break and
    // the indentation after it, leaving one space between the words.
    EXPECT_EQ(c.title(3, 7, 4), "Foo élan");
    EXPECT_EQ(c.title(3, 7, 5), "x\"\"\"y");

    // Before any load, every lookup has its default.
    Catalogue empty;
    EXPECT_EQ(empty.album(1, 12), "Disc 12");
    EXPECT_EQ(empty.title(1, 12, 5), "Track 5");
    EXPECT_FALSE(empty.reload(&error));
    EXPECT_EQ(error, "no catalogue was loaded");
}

// Each bad file gives one line naming the file, the line and the cause.
TEST_F(CatalogueFiles, BadFilesGiveOneLineErrors) {
    // An error text of only a line number, such as "3: ", checks just the place, because the words
    // after it are the parser's own. A longer text must match in full.
    struct Case {
        const char *text;
        const char *error;  // after "PATH:"
    } cases[] = {
        {"[player.1.disc.2\nalbum = \"x\"\n", "1: "},  // toml++'s own words follow
        {"[player.1.disc.2]\nalbum = \"x\"\nalbum = \"y\"\n", "3: "},
        {"[player.4.disc.2]\n", "1: player '4' is not 1 to 3"},
        {"[player.0.disc.2]\n", "1: player '0' is not 1 to 3"},
        {"[player.one.disc.2]\n", "1: player 'one' is not 1 to 3"},
        {"[player.1.disc.202]\n", "1: disc '202' is not 1 to 201"},
        {"[player.1.disc.0]\n", "1: disc '0' is not 1 to 201"},
        {"[player.1.disc.-1]\n", "1: disc '-1' is not 1 to 201"},
        {"[player.1.disc.1]\nalbum = \"x\"\n\nalbm = \"y\"\n", "4: unknown key 'albm' (artist, album, date, genre, cover, tracks)"},
        {"[player.1.disc.1]\nalbum = 12\n", "2: album must be a string"},
        {"[player.1.disc.1]\ndate = 1.5\n", "2: date must be a year, a date or a string"},
        {"[player.1.disc.1]\ntracks = \"one\"\n", "2: tracks must be a list of titles"},
        {"[player.1.disc.1]\ntracks = [\"a\",\n 3]\n", "3: track 2 must be a title or a table with title and artist"},
        {"[player.1.disc.1]\ntracks = [{ name = \"a\" }]\n", "2: unknown key 'name' in track 1 (title, artist)"},
        {"[player.1.disc.1]\ntracks = [\"a\nb\"]\n", "2: "},  // a line break in a basic string: toml++
        {"[player.1.disc.1]\ntracks = [\"\"\"a\nb\"\"\"]\n", "2: track 1 must be one line without control characters"},
        {"[player.1.disc.1]\nalbum = \"a\\tb\"\n", "2: album must be one line without control characters"},
        // DEL is a control character too, written raw or as an escape.
        {"[player.1.disc.1]\ntracks = [\"a\\u007Fb\"]\n", "2: track 1 must be one line without control characters"},
        {"[player.1.disc.1]\nartist = 'a\x7f'\n", "2: "},  // toml++ refuses it raw
        {"[player.1.disc.1]\ndate = 10:20:00\n", "2: date must be a year, a date or a string"},
        {"[player.1.disc.1]\ncover = \"\"\n", "2: cover must name a file"},
        {"title = \"x\"\n", "1: unknown key 'title' (the catalogue holds [player.N.disc.M])"},
        {"player = 1\n", "1: player must be a table of players 1 to 3"},
        {"[player]\n1 = \"x\"\n", "2: player 1 must be a table"},
        {"[player.1]\ndisc = 3\n", "2: disc must be a table of discs 1 to 201"},
        {"[player.1]\ndisk = {}\n", "2: unknown key 'disk' in player 1 (disc)"},
        {"[player.1.disc]\n5 = \"x\"\n", "2: disc 5 must be a table"},
        {"\xff\xfe", "1: "},  // not UTF-8
        // Beyond ASCII where TOML has none (U+FCFF, for which toml++'s test
        // for white space is undefined), in an escape, or not UTF-8.
        {"\xff \xef\xb3\xbf\x03= 1\n", "1: a character beyond ASCII outside a string"},
        {"[player.1.disc.1]\nalbum = \"x\" \xef\xb8\x8f\n", "2: a character beyond ASCII outside a string"},
        {"[player.1.disc.1]\nalbum = \"a\\\xc3\xa9\"\n", "2: an escape of a character beyond ASCII"},
        {"[player.1.disc.1]\nalbum = \"a\xc3\"\n", "2: not UTF-8"},
        {"[player.1.disc.1]\nalbum = 'a\xed\xa0\x80'\n", "2: not UTF-8"},  // a surrogate
        {"Y = 1'0\xc8\xb9\x01[", "1: "},  // toml++'s words
        // Keys are read as toml++ reads them, beyond ASCII too.
        {"[player.1.disc.1]\n\"alb\xc3\xbcm\" = \"x\"\n",
         "2: unknown key 'alb\xc3\xbcm' (artist, album, date, genre, cover, tracks)"},
        {"[player.1.\"d\xc3\xafsc\".1]\n", "1: unknown key 'd\xc3\xafsc' in player 1 (disc)"},
    };
    for (const Case &k : cases) {
        std::string path = write("bad.toml", k.text);
        Catalogue c;
        std::string error;
        EXPECT_FALSE(c.load(path, &error)) << k.text;
        // rfind from position 0 can match only at the start, so this is a test for a prefix.
        EXPECT_EQ(error.rfind(path + ":" + k.error, 0), 0u) << k.text << "\n  gives: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        // "1: " has three characters, so anything longer is compared whole. This works for
        // single-digit lines only: "10: " has four and would be taken for a full message.
        if (std::string(k.error).size() > 3) {
            EXPECT_EQ(error, path + ":" + k.error);
        }
    }
}

// A date may be a year, a text or a TOML date; a date-time gives its day.
TEST_F(CatalogueFiles, DatesAsTheDiscsDateText) {
    // The day is the one written, never moved by an offset: 00:30 at Z stays on the 2nd whatever
    // the local time zone. Leading zeros of the year are kept, as in 0800.
    struct Case {
        const char *value;
        const char *date;
    } cases[] = {
        {"1998", "1998"},
        {"\"1998-05\"", "1998-05"},
        {"1998-05-02", "1998-05-02"},
        {"0800-01-09", "0800-01-09"},
        {"1998-05-02T10:20:00", "1998-05-02"},
        {"1998-05-02 23:59:59.5", "1998-05-02"},
        {"1998-05-02T10:20:00+02:00", "1998-05-02"},
        {"1998-05-02T00:30:00Z", "1998-05-02"},
    };
    for (const Case &k : cases) {
        Catalogue c;
        std::string error;
        // The value is pasted in as TOML source, so the case with its own quotes is a string and
        // the bare ones are integers or dates.
        ASSERT_TRUE(c.load(write("dated.toml", std::string("[player.2.disc.7]\ndate = ") + k.value + "\n"), &error))
            << k.value << ": " << error;
        EXPECT_EQ(c.date(2, 7), k.date) << k.value;
    }
}

// Nesting deeper than the catalogue could need is refused before the
// parser sees it, however it is made; brackets, dots and quotes inside
// strings and comments do not count.
TEST_F(CatalogueFiles, DeepNestingIsRefusedInOneLine) {
    // Reserves the full size first, since some results run to several million characters.
    auto repeat = [](const std::string &s, size_t n) {
        std::string out;
        out.reserve(s.size() * n);
        for (size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    // Far past the bound, so that a parser recursing once per level would be likely to exhaust the
    // stack instead of returning an error.
    const size_t deep = 1000000;
    const int bound = Catalogue::Limits().max_depth;
    // Each kind of string holds 100 openers, so counting any one kind would pass the bound. The
    // endings are chosen to mislead a scanner: escaped quotes in the basic string, a backslash
    // just before the closing quote of the literal one, where it escapes nothing, and single
    // quotes inside the triple-quoted ones. A line break right after opening triple quotes is
    // dropped by TOML, so these values still count as one line.
    const std::string strings = "[player.1.disc.1] # [[[[" + repeat("[.", 100) + "\nalbum = \"" +
                                repeat("[{.\\\"", 100) + "\"\nartist = '" + repeat("[.\\", 100) +
                                "'\ngenre = \"\"\"\n" + repeat("[.\"", 100) + "\"\"\"\ntracks = [\"\\\"[[[\", '''\n" +
                                repeat("{.'", 100) + "''']\n";
    // Three forms of error: empty when the text loads, a line number ending in a space when the
    // too-deep message is to be added, and otherwise the whole message.
    struct Case {
        std::string what, text;
        const char *error;  // after "PATH:", the too-deep message after "LINE: "; "" when it loads
        int depth = bound;  // the bound set
    } cases[] = {
        {"a dotted key", "a" + repeat(".a", deep) + " = 1\n", "1: "},
        {"a table header", "[a" + repeat(".a", deep) + "]\n", "1: "},
        {"an array table's header", "[[a" + repeat(".a", deep) + "]]\n", "1: "},
        {"quoted keys", "\"a\"" + repeat(".'a'", deep) + " = 1\n", "1: "},
        {"inline tables", "x = " + repeat("{a=", deep) + "1" + repeat("}", deep) + "\n", "1: "},
        {"arrays", "x = " + repeat("[", deep) + repeat("]", deep) + "\n", "1: "},
        {"a key below a header", "# nested\n[player.1.disc.1]\n" + repeat("a.", 30) + "a = 1\n", "3: "},
        {"arrays over lines", "[player.1.disc.1]\ntracks = [\n" + repeat("[\n", 40), "29: "},
        // At the bound the file reaches the parser, and is refused for
        // what it holds.
        {"arrays at the bound", "x = " + repeat("[", 31) + repeat("]", 31) + "\n",
         "1: unknown key 'x' (the catalogue holds [player.N.disc.M])"},
        {"a header at the bound", "[player.1.disc.1" + repeat(".a", 27) + "]\n",
         "1: unknown key 'a' (artist, album, date, genre, cover, tracks)"},
        // What strings and comments hold does not count.
        {"brackets in strings", strings, ""},
        // Another bound, as set: the least one still takes a catalogue.
        {"arrays past a bound of 8", "x = " + repeat("[", 8) + repeat("]", 8) + "\n", "1: ", 8},
        {"arrays at a bound of 8", "x = " + repeat("[", 7) + repeat("]", 7) + "\n",
         "1: unknown key 'x' (the catalogue holds [player.N.disc.M])", 8},
        {"a catalogue at the least bound", good, "", Catalogue::least_depth},
    };
    for (const Case &k : cases) {
        std::string path = write("deep.toml", k.text);
        Catalogue c;
        std::string error;
        // Loaded under the default limits before the case's bound is set, so that a refused file
        // has an earlier catalogue to leave in place.
        ASSERT_TRUE(c.load(write("good.toml", good), &error)) << error;
        c.limits.max_depth = k.depth;
        bool loads = *k.error == '\0';
        EXPECT_EQ(c.load(path, &error), loads) << k.what << ": " << error;
        // A successful load has replaced the good catalogue, so the checks below hold only for
        // refusals.
        if (loads) continue;
        std::string expected = path + ":" + k.error;
        // "3: " becomes "3: nested more than 32 levels deep" at a bound of 32; the number comes
        // from the case, so it follows the bound set.
        if (expected.back() == ' ') expected += "nested more than " + std::to_string(k.depth) + " levels deep";
        EXPECT_EQ(error, expected) << k.what;
        // The catalogue held before stays.
        EXPECT_EQ(c.album(1, 2), "Slow Songs") << k.what;
    }
}

// A reload that fails keeps what was loaded; one that works replaces it.
TEST_F(CatalogueFiles, ReloadKeepsTheOldCatalogueOnFailure) {
    // One catalogue goes through a bad file, a missing file and a failed load of another path, and
    // only then a good reload. The order matters: each failure must leave both the data and the
    // path for the next step.
    Catalogue c;
    std::string error;
    std::string path = write("catalogue.toml", good);
    ASSERT_TRUE(c.load(path, &error)) << error;

    write("catalogue.toml", "[player.1.disc.2]\nalbum = \"New\"\nbad = 1\n");
    EXPECT_FALSE(c.reload(&error));
    EXPECT_EQ(error, path + ":3: unknown key 'bad' (artist, album, date, genre, cover, tracks)");
    EXPECT_EQ(c.album(1, 2), "Slow Songs");
    EXPECT_EQ(c.album(1, 12), "Unnamed Tracks");

    ::unlink(path.c_str());
    EXPECT_FALSE(c.reload(&error));
    // The file could not be opened, so the message has no line number, only the system's reason.
    EXPECT_EQ(error, path + ": No such file or directory");
    EXPECT_EQ(c.album(1, 2), "Slow Songs");

    // Loading another file that fails keeps the path to reload too.
    EXPECT_FALSE(c.load(dir, &error));
    EXPECT_EQ(error, dir + ": not a regular file");
    // The path changes only when a load succeeds; had the failed one stored dir, the reload below
    // would try to read a directory.
    EXPECT_EQ(c.path(), path);

    write("catalogue.toml", "[player.1.disc.2]\nalbum = \"New\"\n");
    EXPECT_TRUE(c.reload(&error)) << error;
    EXPECT_EQ(c.album(1, 2), "New");
    // A load replaces the whole catalogue and does not merge: disc 12 is not in the new file and
    // is back to its default.
    EXPECT_EQ(c.album(1, 12), "Disc 12");
}

// Opening a FIFO for reading normally blocks until a writer comes, so a mistake there shows as a
// hanging test rather than a failed check.
TEST_F(CatalogueFiles, NeitherAFifoNorAnOversizedFileIsRead) {
    std::string fifo = dir + "/fifo.toml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Catalogue c;
    std::string error;
    EXPECT_FALSE(c.load(fifo, &error));  // and does not wait for a writer
    EXPECT_EQ(error, fifo + ": not a regular file");

    // Past the bound, the default one or one set.
    const size_t bound = Catalogue::Limits().max_file_bytes;
    // A file of '#' is one long comment and valid TOML, so its size is the only reason to refuse
    // it.
    std::string big = write("big.toml", std::string(bound + 1, '#'));
    EXPECT_FALSE(c.load(big, &error));
    EXPECT_EQ(error, big + ": larger than " + std::to_string(bound) + " bytes");
    // The bound is inclusive: exactly 100 bytes load and 101 do not. It is read at each load, so
    // it can be changed on a catalogue already in use.
    c.limits.max_file_bytes = 100;
    EXPECT_TRUE(c.load(write("small.toml", std::string(100, '#')), &error)) << error;
    EXPECT_FALSE(c.load(write("small.toml", std::string(101, '#')), &error));
    EXPECT_EQ(error, dir + "/small.toml: larger than 100 bytes");
}

TEST_F(CatalogueFiles, CoverImages) {
    // write() makes no directories, so this one has to exist first. It also serves as a cover that
    // is not a regular file.
    ASSERT_EQ(mkdir((dir + "/covers").c_str(), 0700), 0);
    // The length 8 covers exactly the PNG signature, by which the type is told; what follows need
    // not be a real image.
    const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "rest of the image";
    write("covers/slow.png", png);
    std::string absolute = write("abs.jpg", "\xFF\xD8\xFF\xE0 jpeg");
    write("catalogue.toml", std::string(good) + "\n[player.2.disc.1]\ncover = \"" + absolute +
                                "\"\n[player.2.disc.2]\ncover = \"../nowhere.gif\"\n"
                                "[player.2.disc.3]\ncover = \"covers\"\n[player.2.disc.4]\ncover = \"huge.png\"\n");
    const size_t bound = Catalogue::Limits().max_cover_bytes;
    std::ofstream(dir + "/huge.png", std::ios::binary) << std::string(bound + 1, 'x');

    Catalogue c;
    std::string error, bytes;
    // Loading does not look at the covers: a missing file, a directory and an oversized image are
    // all accepted here and fail only in read_cover().
    ASSERT_TRUE(c.load(dir + "/catalogue.toml", &error)) << error;
    ASSERT_TRUE(c.read_cover(1, 2, &bytes, &error)) << error;
    EXPECT_EQ(bytes, png);
    EXPECT_STREQ(lptbus::mpd::image_type(bytes), "image/png");
    ASSERT_TRUE(c.read_cover(2, 1, &bytes, &error)) << error;
    EXPECT_STREQ(lptbus::mpd::image_type(bytes), "image/jpeg");

    // "../nowhere.gif" is reported as a path in the parent directory, with the ".." already folded
    // away.
    std::string parent = dir.substr(0, dir.rfind('/'));
    EXPECT_FALSE(c.read_cover(2, 2, &bytes, &error));
    EXPECT_EQ(error, parent + "/nowhere.gif: No such file or directory");
    EXPECT_FALSE(c.read_cover(2, 3, &bytes, &error));
    EXPECT_EQ(error, dir + "/covers: not a regular file");
    EXPECT_FALSE(c.read_cover(2, 4, &bytes, &error));
    EXPECT_EQ(error, dir + "/huge.png: larger than " + std::to_string(bound) + " bytes");
    // Disc 12 is listed but names no cover, which gives an error of its own. The unlisted disc 9
    // below must fail too, but its wording is left open.
    EXPECT_FALSE(c.read_cover(1, 12, &bytes, &error));
    EXPECT_EQ(error, "disc 12 of player 1 has no cover");
    EXPECT_FALSE(c.read_cover(2, 9, &bytes, &error));
    // A bound set lower.
    c.limits.max_cover_bytes = png.size() - 1;
    // The limit applies at the time of reading, so the cover that was read above is now refused
    // without a reload, one byte over.
    EXPECT_FALSE(c.read_cover(1, 2, &bytes, &error));
    EXPECT_EQ(error, dir + "/covers/slow.png: larger than " + std::to_string(png.size() - 1) + " bytes");

    EXPECT_STREQ(lptbus::mpd::image_type("GIF89a..."), "image/gif");
    // The explicit length 16 is needed because of the zero bytes: without it the string would end
    // after "RIFF", which is the next case and too short to be told as WebP.
    EXPECT_STREQ(lptbus::mpd::image_type(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)), "image/webp");
    EXPECT_STREQ(lptbus::mpd::image_type("RIFF"), "");
    EXPECT_STREQ(lptbus::mpd::image_type(""), "");
}

// The example the documentation points to loads as it is.
TEST(CatalogueExample, Loads) {
    // Ties the shipped example to these values, so editing its names means editing them here.
    // LPTBUS_SOURCE_DIR must be a string literal, as it is joined to the path by the compiler.
    Catalogue c;
    std::string error;
    ASSERT_TRUE(c.load(LPTBUS_SOURCE_DIR "/contrib/lptbusd/catalogue.toml", &error)) << error;
    EXPECT_EQ(c.album(1, 1), "Low Tide");
    EXPECT_EQ(c.title(1, 1, 4), "Salt and Rope");
    EXPECT_EQ(c.artist(1, 2, 2), "Carla Frey");
    EXPECT_EQ(c.title(2, 5, 3), "Track 3");
    // Only the resolved path is compared; the image itself is not opened.
    EXPECT_EQ(c.disc(1, 1)->cover, LPTBUS_SOURCE_DIR "/contrib/lptbusd/covers/low-tide.jpg");
}
