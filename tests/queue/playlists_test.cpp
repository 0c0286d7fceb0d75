// The stored playlists in process, in a scratch state folder: MPD 0.23's
// operations and errors, the names refused, and files read as MPD reads
// them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "lptbusd/mpd/playlists.h"
#include "queue_script.h"
#include "tests/store/scratch.h"

using namespace lptbus::mpd;
using lptbus::Store;
using queue_script::ack;
using queue_script::split;

namespace {

// A path that cannot be opened reads as empty text, so a comparison with "" would not tell a
// missing file from an empty one. Binary mode keeps the bytes as they are on disk.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The blank between names is not escaped: {"a", "b"} and {"a b"} both give "a b", and an empty
// list gives "".
std::string joined(const std::vector<std::string> &files) {
    std::string text;
    for (const std::string &f : files) text += (text.empty() ? "" : " ") + f;
    return text;
}

// A state folder with its playlists folder, and a store on it.
struct Playlists {
    // Members are destroyed in reverse order: the playlist store first, then the folder it was
    // built on, then the state, and the scratch folder last. Keep this order, or the store could
    // be left without its folder.
    Scratch scratch;
    std::unique_ptr<Store> state, folder;
    std::unique_ptr<PlaylistStore> store;

    explicit Playlists(PlaylistLimits limits = {}, PlaylistStore::Reserved reserved = nullptr) {
        std::string error;
        state = Store::open(lptbus::StateLocation{scratch / "state", false, {}}, &error);
        EXPECT_TRUE(state) << error;
        // The folder's name must stay the one path() spells out, or the tests would plant and read
        // files where the store does not look.
        folder = state->folder("playlists", &error);
        EXPECT_TRUE(folder) << error;
        store = std::make_unique<PlaylistStore>(*folder, limits, std::move(reserved));
    }
    // The name is joined as given, extension included, so a test can also place files whose names
    // the store itself would refuse, such as ".hidden.m3u".
    std::string path(const std::string &name) const { return scratch / "state/playlists/" + name; }

    // One operation as the MPD front end will call it: "" or the ACK, and
    // for those that read, what they read.
    std::string run(const std::string &line) {
        // Words are cut at blanks, so a name like "Disc 1" cannot be passed here; tests of such
        // names call the store directly. The line must hold the words its command reads, since
        // most of them are indexed without counting.
        std::vector<std::string> w = split(line, ' ');
        std::vector<std::string> files;
        const std::string &c = w[0];
        unsigned a = 0, b = 0;
        Range r;
        if (c == "save") return ack(store->save(w[1], split(w[2], ',')));
        if (c == "rm") return ack(store->remove(w[1]));
        if (c == "rename") return ack(store->rename(w[1], w[2]));
        // The three-word form has to be taken first: the next line reads w[3], which exists only
        // when a position was given. A position that is no number falls through to "bad command".
        if (c == "add" && w.size() == 3) return ack(store->add(w[1], split(w[2], ','), std::nullopt));
        if (c == "add" && queue_script::number(w[3], a)) return ack(store->add(w[1], split(w[2], ','), a));
        if (c == "delete" && queue_script::range(w[2], r)) return ack(store->remove_songs(w[1], r));
        if (c == "move" && queue_script::number(w[2], a) && queue_script::number(w[3], b))
            return ack(store->move_song(w[1], a, b));
        if (c == "clear") return ack(store->clear(w[1]));
        if (c == "list") {
            if (auto e = store->songs(w[1], files)) return ack(e);
            // The brackets keep an empty playlist, "[]", apart from the "" that means success
            // without output.
            return "[" + joined(files) + "]";
        }
        if (c == "load") {
            // Without a third word r keeps its default, which takes in the whole playlist: "load
            // x" gives [a b c] where "load x 1:" gives [b c].
            if (w.size() == 3 && !queue_script::range(w[2], r)) return "bad command";
            if (auto e = store->load(w[1], r, files)) return ack(e);
            return "[" + joined(files) + "]";
        }
        if (c == "lists") {
            std::vector<PlaylistStore::Info> infos;
            if (auto e = store->list(infos)) return ack(e);
            std::string text;
            for (const auto &i : infos) text += (text.empty() ? "" : " ") + i.name;
            return "[" + text + "]";
        }
        return "bad command";
    }
};

}  // namespace

// A session of edits, each with MPD 0.23's answer.
TEST(StoredPlaylists, OperationsAsMpdDoesThem) {
    // The steps share one store, so each expects what those before it left behind and a new step
    // can upset later ones. For example "new" is [b a] when "add new c,d 1" runs; the two songs go
    // in before position 1 and the next step reads [b c d a].
    Playlists p;
    struct Step {
        const char *command;
        const char *result;
    } steps[] = {
        {"lists", "[]"},
        {"save x a,b,c", ""},
        {"save x a", "ACK [56] Playlist already exists"},
        {"list x", "[a b c]"},
        {"save y d", ""},
        {"rename x x", "ACK [56] Playlist exists already"},
        {"rename x y", "ACK [56] Playlist exists already"},
        {"rename nope z", "ACK [50] No such playlist"},
        {"rename y z", ""},
        {"lists", "[x z]"},
        {"list y", "ACK [50] No such playlist"},
        {"list nope", "ACK [50] No such playlist"},
        // playlistadd makes the playlist; a position past its end is bad
        {"add new a", ""},
        {"add new b 5", "ACK [2] Bad position"},
        {"add new b 0", ""},
        {"list new", "[b a]"},
        {"add new c,d 1", ""},
        {"list new", "[b c d a]"},
        {"add other b 1", "ACK [2] Bad position"},
        {"list other", "ACK [50] No such playlist"},
        // playlistdelete: the end is no error, past it is
        {"delete nope 0", "ACK [50] No such playlist"},
        {"delete new 5", "ACK [2] Bad song index"},
        {"delete new 4", ""},
        {"delete new 1:3", ""},
        {"list new", "[b a]"},
        {"delete new 1:", ""},
        {"list new", "[b]"},
        // playlistmove
        {"add new c,d", ""},
        {"move new 0 2", ""},
        {"list new", "[c d b]"},
        {"move new 0 3", "ACK [2] Bad range"},
        {"move nope 0 0", ""},
        {"move nope 0 1", "ACK [50] No such playlist"},
        // playlistclear
        {"clear nope", "ACK [50] No such playlist"},
        {"clear new", ""},
        {"list new", "[]"},
        // load with MPD's range
        {"load x", "[a b c]"},
        {"load x 1:", "[b c]"},
        {"load x 2:4", "[c]"},
        {"load x 5:9", "[]"},
        {"load nope", "ACK [50] No such playlist"},
        // rm
        {"rm nope", "ACK [50] No such playlist"},
        {"rm new", ""},
        {"lists", "[x z]"},
    };
    for (const Step &s : steps) EXPECT_EQ(p.run(s.command), s.result) << s.command;
    // The files: one path a line, private.
    EXPECT_EQ(slurp(p.path("x.m3u")), "a\nb\nc\n");
    struct stat st;
    // Without this file there would be no mode to compare, so the test stops here rather than read
    // an unset st.
    ASSERT_EQ(stat(p.path("x.m3u").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StoredPlaylists, LengthBoundRefusesWhole) {
    PlaylistLimits limits;
    // With a bound of 3, x holds two songs and "add x c,d" would make four: neither is added. One
    // song then fits exactly, and a further one is refused even when inserted at position 0.
    limits.max_length = 3;
    Playlists p(limits);
    EXPECT_EQ(p.run("save big a,b,c,d"), "ACK [51] Stored playlist is too large");
    EXPECT_EQ(p.run("save x a,b"), "");
    EXPECT_EQ(p.run("add x c,d"), "ACK [51] Stored playlist is too large");
    EXPECT_EQ(p.run("list x"), "[a b]");
    EXPECT_EQ(p.run("add x c"), "");
    EXPECT_EQ(p.run("add x d 0"), "ACK [51] Stored playlist is too large");
    EXPECT_EQ(p.run("list x"), "[a b c]");
    // A longer file made by hand is read up to the bound, as MPD does.
    std::ofstream(p.path("hand.m3u")) << "1\n2\n3\n4\n5\n";
    EXPECT_EQ(p.run("list hand"), "[1 2 3]");
}

TEST(StoredPlaylists, NamesRefused) {
    const std::string longest(200, 'n');
    // The length 5 for "nul\0x" matters: without it the string would end at the zero byte and be
    // the acceptable name "nul". The last bytes are not valid UTF-8, "\xc0\xaf" being an overlong
    // form of "/", and longest + "n" is 201 bytes against a limit of 200.
    const std::vector<std::string> refused = {
        "", ".", "..", ".hidden", "a/b", "/etc/passwd", "a\nb", "a\rb", "tab\there", "del\x7f",
        std::string("nul\0x", 5), "\xff\xfe", "\xc0\xaf", longest + "n",
    };
    for (const std::string &name : refused) {
        EXPECT_TRUE(playlist_name_problem(name, 200)) << name;
        Playlists p;
        std::vector<std::string> files;
        const std::string bad = "ACK [2] Bad playlist name";
        EXPECT_EQ(ack(p.store->save(name, {"a"})), bad) << name;
        EXPECT_EQ(ack(p.store->add(name, {"a"}, std::nullopt)), bad) << name;
        EXPECT_EQ(ack(p.store->songs(name, files)), bad) << name;
        EXPECT_EQ(ack(p.store->remove(name)), bad) << name;
        // No playlist "x" exists here, yet the answer is the bad name: the new name is judged
        // before the old one is looked up.
        EXPECT_EQ(ack(p.store->rename("x", name)), bad) << name;
        EXPECT_EQ(ack(p.store->clear(name)), bad) << name;
        // A refused name must leave nothing at all in the folder, not even a temporary file.
        EXPECT_EQ(std::filesystem::is_empty(p.scratch / "state/playlists"), true) << name;
    }
    for (const std::string &name : {std::string("Disc 12: Artist - Album"), std::string("Grüße"), longest,
                                    std::string("a.m3u"), std::string("x..y"), std::string("-")}) {
        EXPECT_FALSE(playlist_name_problem(name, 200)) << name;
        Playlists p;
        EXPECT_EQ(ack(p.store->save(name, {"a"})), "") << name;
        // The extension is added even to a name that already ends in it: "a.m3u" is kept in
        // "a.m3u.m3u", and the listing below must take off just one of the two to give the name
        // back.
        EXPECT_EQ(slurp(p.path(name + ".m3u")), "a\n") << name;
        std::vector<PlaylistStore::Info> infos;
        ASSERT_FALSE(p.store->list(infos));
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(infos[0].name, name);
    }
}

// The discs' own playlists own their names: the user's store leaves them
// alone.
TEST(StoredPlaylists, ReservedNames) {
    // The callback alone decides what is reserved. Reading then answers as if the playlist did not
    // exist, taking the name answers that it does, and edits are refused as read-only.
    Playlists p({}, [](std::string_view name) { return name == "Disc 1"; });
    std::ofstream(p.path("Disc 1.m3u")) << "made by hand\n";
    EXPECT_EQ(p.run("save x a"), "");
    EXPECT_EQ(p.run("lists"), "[x]");
    std::vector<std::string> files;
    EXPECT_EQ(ack(p.store->songs("Disc 1", files)), "ACK [50] No such playlist");
    EXPECT_EQ(ack(p.store->save("Disc 1", {"a"})), "ACK [56] Playlist already exists");
    EXPECT_EQ(ack(p.store->rename("x", "Disc 1")), "ACK [56] Playlist exists already");
    const std::string read_only = "ACK [2] Playlist is read-only";
    EXPECT_EQ(ack(p.store->rename("Disc 1", "y")), read_only);
    EXPECT_EQ(ack(p.store->remove("Disc 1")), read_only);
    EXPECT_EQ(ack(p.store->add("Disc 1", {"a"}, std::nullopt)), read_only);
    EXPECT_EQ(ack(p.store->remove_songs("Disc 1", Range::one(0))), read_only);
    EXPECT_EQ(ack(p.store->move_song("Disc 1", 0, 1)), read_only);
    EXPECT_EQ(ack(p.store->clear("Disc 1")), read_only);
    // After all the refusals the reserved file must still hold its own bytes.
    EXPECT_EQ(slurp(p.path("Disc 1.m3u")), "made by hand\n");
}

// Files not written here (by hand, by another program, torn) are read line
// by line, as MPD reads them.
TEST(StoredPlaylists, ReadAsMpdReads) {
    // The text is a std::string so that a case can hold zero bytes. The byte order mark stands in
    // a literal of its own because a hex escape runs on through hex digits: "\xbfa" would be read
    // as one escape.
    struct Case {
        std::string text;
        const char *files;
    } cases[] = {
        {"a\nb\n", "a b"},
        {"#EXTM3U\n#EXTINF:123,Title\ndisc 1/01\n", "disc 1/01"},
        {"\xef\xbb\xbf" "a\r\nb\r\n", "a b"},
        // a file joined to another: its mark would start a path that does
        // not read back the same once written first in a file
        {"a\n\xef\xbb\xbf" "b\n", "a b"},
        {"\xef\xbb\xbf\xef\xbb\xbf\n", ""},
        {"a\n\n\nb", "a b"},
        {"a\n\xff\xfe\nb\n", "a b"},
        {"a\tb\nc\n", "c"},
        {std::string(1025, 'x') + "\nc\n", "c"},
        {std::string("\0\1\2\3", 4), ""},
        {"", ""},
        {"\n\n", ""},
        {" a \n", " a "},
    };
    for (const Case &c : cases) EXPECT_EQ(joined(read_m3u(c.text, 100)), c.files) << c.text;
    // The second argument bounds the songs returned, so the third line is dropped without an
    // error.
    EXPECT_EQ(joined(read_m3u("a\nb\nc\n", 2)), "a b");
    EXPECT_EQ(write_m3u({"a", "b c"}), "a\nb c\n");
    // What is written must read back the same, a folder in the path and UTF-8 included.
    EXPECT_EQ(read_m3u(write_m3u({"x", "y/z", "Grüße"}), 10), (std::vector<std::string>{"x", "y/z", "Grüße"}));
}

TEST(StoredPlaylists, FilesThatCannotBeRead) {
    PlaylistLimits limits;
    limits.max_file_bytes = 100;
    Playlists p(limits);
    // One byte more than the bound of 100, so it is the size and not the content that is refused.
    std::ofstream(p.path("big.m3u")) << std::string(101, 'x');
    ASSERT_EQ(symlink("/etc/passwd", p.path("link.m3u").c_str()), 0);
    ASSERT_EQ(mkdir(p.path("folder.m3u").c_str(), 0700), 0);
    std::ofstream(p.path(".m3u")) << "a\n";
    std::ofstream(p.path(".hidden.m3u")) << "a\n";
    std::ofstream(p.path("notes.txt")) << "a\n";
    EXPECT_EQ(p.run("list big"), "ACK [52] " + p.path("big.m3u") + ": too large (101 bytes, at most 100)");
    EXPECT_EQ(p.run("list link"), "ACK [52] " + p.path("link.m3u") + ": is a symbolic link");
    // An edit has to read the old songs first. If it went on after failing to, it would replace
    // the file with just the new song.
    EXPECT_EQ(p.run("add big a"), "ACK [52] " + p.path("big.m3u") + ": too large (101 bytes, at most 100)");
    EXPECT_EQ(slurp(p.path("big.m3u")), std::string(101, 'x')) << "an edit of a file not read leaves it";
    // Only what the store could have made is listed.
    EXPECT_EQ(p.run("lists"), "[big]");
}

TEST(StoredPlaylists, LastModifiedInUtc) {
    EXPECT_EQ(iso8601_utc(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(iso8601_utc(1700000000), "2023-11-14T22:13:20Z");
    Playlists p;
    ASSERT_EQ(p.run("save x a"), "");
    struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    // The time is set after the save, which would otherwise stamp the file with the present. The
    // first entry of times is the access time, the second the modification time that the listing
    // reports.
    ASSERT_EQ(utimensat(AT_FDCWD, p.path("x.m3u").c_str(), times, 0), 0);
    std::vector<PlaylistStore::Info> infos;
    ASSERT_FALSE(p.store->list(infos));
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].last_modified, "2023-11-14T22:13:20Z");
}
