/*
 * Answers the commands that browse, query and count the player's library, and those that ask for a
 * new scan. The browsing handlers turn their argument into a place and the querying ones into a
 * filter; the results go as pairs into c.out, while a mistake goes into c.error and ends the
 * handler. Queries read their arguments from the back, cutting window, sort or group pairs off the
 * end, so that what stays between begin and end is the filter. The songs and values they get point
 * into the library, and hold only while it is unchanged.
 */
#include "lptbusd/mpd/library_commands.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "lptbusd/mpd/library.h"
#include "lptbusd/mpd/queue_commands.h"
#include "lptbusd/mpd/session.h"

namespace lptbus {
namespace mpd {

namespace {

const Library &library(Call &c) { return c.player().library(); }

// Fractions are cut off, not rounded: 245.9 gives "245". The test for a positive value keeps
// negative numbers and NaN out of the cast to unsigned, which cannot represent them.
std::string whole_seconds(double seconds) {
    return std::to_string(static_cast<unsigned long long>(seconds > 0 ? std::floor(seconds) : 0));
}

// The folder's line, with its time for the *info commands.
void write_folder(std::string &out, const Library::Folder &f, bool with_time) {
    add_pair(out, "directory", f.name);
    // A time of 0 is still a time, the start of 1970; only a negative one leaves the line out.
    if (with_time && f.modified >= 0)
        add_pair(out, "Last-Modified", format_time(f.modified));
}

void write_path(Call &c, const IndexedSong &s, bool info) {
    if (info)
        write_song(c.session, c.out, s);
    else
        add_pair(c.out, "file", s.song.file);
}

// The path argument of lsinfo, listall and listallinfo: the root when
// absent.
Library::Place place_arg(Call &c) {
    Library::Place p = library(c).locate(c.args.empty() ? std::string_view() : std::string_view(c.args[0]));
    if (p.kind == Library::Place::Kind::none)
        c.fail(Ack::no_exist, "No such directory");
    // The error is already set when the kind is none, so the callers' switches write nothing for
    // it.
    return p;
}

// listall and listallinfo: everything below the path, each folder
// followed by its songs.
void list_all(Call &c, bool info) {
    const Library &lib = library(c);
    Library::Place p = place_arg(c);
    // A folder's songs are one unbroken run of songs(): first 10 and count 3 write songs 10, 11
    // and 12.
    auto folder = [&](const Library::Folder &f) {
        write_folder(c.out, f, info);
        for (size_t i = f.first; i < f.first + f.count; ++i)
            write_path(c, lib.songs()[i], info);
    };
    switch (p.kind) {
    case Library::Place::Kind::root:
        // A rough size per song, larger when the tags go along; a wrong guess costs only a
        // reallocation or some unused room.
        c.out.reserve(c.out.size() + lib.songs().size() * (info ? 256 : 32));
        for (auto &f : lib.folders())
            folder(f);
        break;
    case Library::Place::Kind::folder:
        folder(lib.folders()[p.index]);
        break;
    case Library::Place::Kind::song:
        write_path(c, lib.songs()[p.index], info);
        break;
    case Library::Place::Kind::none:
        break;
    }
}

// Reads `group TAG` at the end of args[0, end) into *tag, once.
bool take_group(Call &c, size_t begin, size_t &end, TagType &tag) {
    // `end` must not be below `begin`, since the unsigned difference would wrap and pass the test.
    if (end - begin < 2 || c.args[end - 2] != "group")
        return false;
    tag = parse_tag_name(c.args[end - 1]);
    if (tag == TagType::count)
        c.fail(Ack::arg, "Unknown tag type: " + c.args[end - 1]);
    // The pair is cut off and true returned even for an unknown tag, so the caller must look at
    // c.error before it uses `tag`.
    end -= 2;
    return true;
}

// `fold` is what sets search (true) apart from find, list and count (false). The parser's reason
// becomes the text of the error.
bool parse_filter(Call &c, Filter &filter, size_t begin, size_t end, bool fold) {
    std::string why;
    if (filter.parse(c.args, begin, end, fold, &why))
        return true;
    c.fail(Ack::arg, why);
    return false;
}

}  // namespace

// "5" gives 5 to 6, "5:" 5 to SIZE_MAX, and "5:8" 5 to 8, the end not included. `start` may
// already be written when the result is false.
bool parse_window(Call &c, const std::string &word, size_t &start, size_t &end) {
    const char *s = word.c_str();
    char *after = nullptr;
    long v = std::strtol(s, &after, 10);
    // No digits read leaves `after` at the start, which refuses "" and "x"; the second test
    // refuses "5x".
    if (after == s || (*after != '\0' && *after != ':')) {
        c.fail(Ack::arg, "Integer or range expected: " + word);
        return false;
    }
    // Only a bare "-1" means all; "-1:" goes on to the check below and is refused as negative.
    if (v == -1 && *after == '\0') {
        start = 0;
        end = SIZE_MAX;
        return true;
    }
    // Both bounds must lie in 0 to INT_MAX, which also keeps `start + 1` from wrapping.
    auto check = [&](long n) {
        if (n < 0) {
            c.fail(Ack::arg, "Number is negative: " + word);
            return false;
        }
        if (n > INT_MAX) {
            c.fail(Ack::arg, "Number too large: " + word);
            return false;
        }
        return true;
    };
    if (!check(v))
        return false;
    start = static_cast<size_t>(v);
    if (*after == '\0') {
        end = start + 1;
        return true;
    }
    const char *tail = after + 1;
    char *tail_end = nullptr;
    long e = std::strtol(tail, &tail_end, 10);
    // This has to come before the test for an empty tail: "5:x" also leaves tail_end at tail, and
    // would pass as the open range "5:".
    if (*tail_end != '\0') {
        c.fail(Ack::arg, "Integer or range expected: " + word);
        return false;
    }
    if (tail_end == tail) {
        end = SIZE_MAX;
        return true;
    }
    if (!check(e))
        return false;
    end = static_cast<size_t>(e);
    // Equal bounds pass: "3:3" is an empty range, not a mistake.
    if (end < start) {
        c.fail(Ack::arg, "Malformed range: " + word);
        return false;
    }
    return true;
}


bool library_select(Call &c, bool fold, size_t begin, size_t end, std::vector<const IndexedSong *> &songs) {
    size_t start = 0, stop = SIZE_MAX;
    // The window is cut off first because it stands last; only then does `sort` come to the end,
    // where the next test looks. In the other order, the window's words would stay among the
    // filter's.
    if (end >= begin + 2 && c.args[end - 2] == "window") {
        if (!parse_window(c, c.args[end - 1], start, stop))
            return false;
        end -= 2;
    }
    Library::Order order;
    if (end >= begin + 2 && c.args[end - 2] == "sort") {
        std::string name = c.args[end - 1];
        // "-Date" becomes descending order by "Date".
        if (!name.empty() && name[0] == '-') {
            order.descending = true;
            name.erase(0, 1);
        }
        // Last-Modified is tried before the tag names and leaves order.tag at count. For other
        // names the else branch stores the tag and tests it in one go.
        if (name.size() == 13 && strncasecmp(name.c_str(), "Last-Modified", 13) == 0) {
            order.by_modified = true;
        } else if ((order.tag = parse_tag_name(name)) == TagType::count) {
            c.fail(Ack::arg, "Unknown sort tag");
            return false;
        }
        end -= 2;
    }
    Filter filter;
    if (!parse_filter(c, filter, begin, end, fold))
        return false;
    Error error;
    // The window goes along with the order, so it cuts the sorted result, not the library's own
    // order.
    if (!library(c).select(&filter, order, start, stop, songs, error)) {
        c.error = error;
        return false;
    }
    return true;
}

namespace {

// find and search: write the songs selected.
void match(Call &c, bool fold) {
    std::vector<const IndexedSong *> songs;
    if (!library_select(c, fold, 0, c.args.size(), songs))
        return;
    // A song takes some 250 bytes: room for them at once, rather than
    // the reply copied again and again as it grows.
    c.out.reserve(c.out.size() + songs.size() * 256);
    for (const IndexedSong *s : songs)
        write_song(c.session, c.out, *s);
}

}  // namespace

void library_lsinfo(Call &c) {
    const Library &lib = library(c);
    Library::Place p = place_arg(c);
    switch (p.kind) {
    case Library::Place::Kind::root:
        for (auto &f : lib.folders())
            write_folder(c.out, f, true);
        // The stored playlists, as MPD lists them at the root.
        write_stored_playlists(c);
        break;
    case Library::Place::Kind::folder: {
        const Library::Folder &f = lib.folders()[p.index];
        // The folder's own line is not written here, unlike in list_all.
        for (size_t i = f.first; i < f.first + f.count; ++i)
            write_path(c, lib.songs()[i], true);
        break;
    }
    case Library::Place::Kind::song:
        write_path(c, lib.songs()[p.index], true);
        break;
    case Library::Place::Kind::none:
        break;
    }
}

void library_listall(Call &c) { list_all(c, false); }
void library_listallinfo(Call &c) { list_all(c, true); }
void library_find(Call &c) { match(c, false); }
void library_search(Call &c) { match(c, true); }

void library_list(Call &c) {
    // The first argument is read without a test, so the command must have at least one by the time
    // it gets here.
    const std::string &name = c.args[0];
    size_t begin = 1, end = c.args.size();
    Error error;
    // Paths are asked for by a word of their own, so this comes before the tag names are tried. No
    // group pair is taken in this branch.
    if (strcasecmp(name.c_str(), "file") == 0 || strcasecmp(name.c_str(), "filename") == 0) {
        // The songs' paths, in the library's order.
        Filter filter;
        if (end > begin && !parse_filter(c, filter, begin, end, false))
            return;
        if (!library(c).each(&filter, [&](const IndexedSong &s) { add_pair(c.out, "file", s.song.file); }, error))
            c.error = error;
        return;
    }
    TagType tag = parse_tag_name(name);
    if (tag == TagType::count) {
        c.fail(Ack::arg, "Unknown tag type: " + name);
        return;
    }
    Filter filter;
    // MPD's oldest form: `list album ARTIST`.
    if (end - begin == 1 && (c.args[begin].empty() || c.args[begin][0] != '(')) {
        // A single word that does not open with a parenthesis is an artist's name, and is accepted
        // only when albums are listed. Moving `begin` past it keeps the group and filter parsing
        // below from reading it again.
        if (tag != TagType::album) {
            c.fail(Ack::arg, "should be \"Album\" for 3 arguments");
            return;
        }
        filter.add_exact(TagType::artist, c.args[begin]);
        ++begin;
    }
    // `group TAG` pairs from the end: the last one is the outermost.
    std::vector<TagType> levels;
    TagType group;
    // `list title group album group artist` gives the levels artist, album and, pushed after the
    // loop, title.
    while (take_group(c, begin, end, group)) {
        if (c.error)
            return;
        // A tag may stand at one level only, be it the listed tag or another group.
        if (group == tag || std::find(levels.begin(), levels.end(), group) != levels.end()) {
            c.fail(Ack::arg, "Conflicting group");
            return;
        }
        levels.push_back(group);
    }
    levels.push_back(tag);
    if (end > begin && !parse_filter(c, filter, begin, end, false))
        return;
    Library::Table table;
    if (!library(c).unique(levels, &filter, table, error)) {
        c.error = error;
        return;
    }
    // Each row prints from the first level where it differs from the row
    // before: the nesting of MPD's reply.
    for (size_t r = 0; r < table.rows(); ++r) {
        // After the row (Bach, Mass), the row (Bach, Suites) prints only its album, while (Cage,
        // Suites) then prints both, as everything inside a changed level is written again.
        size_t from = 0;
        if (r > 0)
            while (from < levels.size() && table.at(r, from) == table.at(r - 1, from))
                ++from;
        for (size_t l = from; l < levels.size(); ++l)
            add_pair(c.out, tag_name(levels[l]), table.at(r, l));
    }
}

void library_count(Call &c) {
    size_t end = c.args.size();
    TagType group = TagType::count;
    // The result can be ignored: without a pair `group` stays at count, which means no grouping.
    // Just one pair is taken; the words of a second would go to the filter.
    take_group(c, 0, end, group);
    if (c.error)
        return;
    Filter filter;
    if (end > 0 && !parse_filter(c, filter, 0, end, false))
        return;
    std::map<std::string_view, Library::Tally> groups;
    Library::Tally total;
    Error error;
    if (!library(c).count(&filter, group, groups, total, error)) {
        c.error = error;
        return;
    }
    auto tally = [&](const Library::Tally &t) {
        add_pair(c.out, "songs", std::to_string(t.songs));
        add_pair(c.out, "playtime", whole_seconds(t.seconds));
    };
    if (group == TagType::count) {
        tally(total);
        return;
    }
    // The map is keyed by the tag's value, so the groups come out sorted byte by byte.
    for (auto &g : groups) {
        add_pair(c.out, tag_name(group), g.first);
        tally(g.second);
    }
}

void library_stats(Call &c) {
    const Library &lib = library(c);
    const Library::Stats &s = lib.stats();
    add_pair(c.out, "uptime", std::to_string(c.session.uptime_seconds()));
    // This is a fixed value; the length of the whole library goes out as db_playtime below.
    add_pair(c.out, "playtime", "0");
    add_pair(c.out, "artists", std::to_string(s.artists));
    add_pair(c.out, "albums", std::to_string(s.albums));
    add_pair(c.out, "songs", std::to_string(s.songs));
    add_pair(c.out, "db_playtime", whole_seconds(s.playtime));
    if (lib.updated() >= 0)
        add_pair(c.out, "db_update", std::to_string(lib.updated()));
}

namespace {

void update(Call &c, bool rescan) {
    std::string path = c.args.empty() ? "" : c.args[0];
    // "/" and a missing argument both become the empty path, which the player takes as the whole
    // magazine.
    if (path == "/")
        path.clear();
    if (!path.empty() && !is_safe_relative_path(path)) {
        c.fail(Ack::arg, "Malformed path");
        return;
    }
    unsigned job = 0;
    Error error;
    // The player starts the scan and hands back its number, which the client can find again as
    // updating_db in the status.
    if (!c.player().update(path, rescan, job, error)) {
        c.error = error;
        return;
    }
    add_pair(c.out, "updating_db", std::to_string(job));
}

}  // namespace

void library_update(Call &c) { update(c, false); }
void library_rescan(Call &c) { update(c, true); }

}  // namespace mpd
}  // namespace lptbus
