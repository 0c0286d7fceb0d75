/*
 * Keeps every song in one flat list in slot order, with each folder holding a run of that list,
 * and answers path lookups and queries over it. assign rebuilds the songs, folders and totals
 * together, and locate depends on the order it leaves. select, unique and count each give walk the
 * filter and a callback, then shape the songs it hands them into a window, distinct rows or sums.
 * The pointers from select and the keys from count refer to the songs themselves, so they must not
 * be used after the next assign.
 */
#include "lptbusd/mpd/library.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

namespace lptbus {
namespace mpd {

// The slot is padded to three digits, so 7 gives "Disc 007". Equal widths make the order of names
// the order of slots, which locate's binary search needs, and slot_of takes exactly this form
// back.
std::string Library::folder_name(unsigned slot) {
    char name[32];
    std::snprintf(name, sizeof name, "Disc %03u", slot);
    return name;
}

std::string Library::song_path(unsigned slot, unsigned track) {
    char name[48];
    std::snprintf(name, sizeof name, "Disc %03u/Track %02u", slot, track);
    return name;
}

// The slot a path names, or 0 when it names none. Only the folder is checked: "Disc 012/x" gives
// 12 whatever x is, while a second segment, as in "Disc 012/x/y", gives 0.
unsigned Library::slot_of(std::string_view path) {
    // The first segment, whatever slashes come after it.
    size_t end = path.find('/');
    std::string_view folder = path.substr(0, end);
    if (end != std::string_view::npos) {
        std::string_view rest = path.substr(end);
        size_t more = rest.find_first_not_of('/');
        // "Disc 012/", "Disc 012//": the folder; or a song's name after it.
        if (more != std::string_view::npos && rest.substr(more).find('/') != std::string_view::npos)
            return 0;
    }
    // Eight characters with a five-character prefix leave exactly three for the number, so "Disc
    // 12" is refused and the sum below cannot overflow.
    if (folder.size() != 8 || folder.substr(0, 5) != "Disc ")
        return 0;
    unsigned slot = 0;
    for (char c : folder.substr(5)) {
        if (c < '0' || c > '9')
            return 0;
        slot = slot * 10 + static_cast<unsigned>(c - '0');
    }
    // 0 can stand for failure because slots start at 1: "Disc 000" and "Disc 202" both end here as
    // 0.
    return slot >= 1 && slot <= 201 ? slot : 0;
}

void Library::assign(std::vector<Disc> discs, long long updated) {
    // The sort must be stable: discs with the same slot keep the order they were given in, so the
    // last one given is the one the loop keeps.
    std::stable_sort(discs.begin(), discs.end(), [](const Disc &a, const Disc &b) { return a.slot < b.slot; });
    songs_.clear();
    folders_.clear();
    stats_ = {};
    updated_ = updated;
    std::set<std::string> artists, albums;
    for (size_t d = 0; d < discs.size(); ++d) {
        // A slot given again replaces what came before it.
        if (d + 1 < discs.size() && discs[d + 1].slot == discs[d].slot)
            continue;
        Folder folder;
        folder.name = folder_name(discs[d].slot);
        folder.modified = discs[d].modified;
        // The folder's songs are those from first up to first + count in songs_. A disc without
        // songs still gets its folder, with a count of 0.
        folder.first = songs_.size();
        for (auto &song : discs[d].songs) {
            songs_.emplace_back(std::move(song));
            // This reference holds only until the next emplace_back, which may move the whole
            // list.
            const IndexedSong &s = songs_.back();
            for (size_t i = 0; i < s.types.size(); ++i) {
                if (s.types[i] == TagType::artist)
                    artists.insert(s.song.tags[i].second);
                if (s.types[i] == TagType::album)
                    albums.insert(s.song.tags[i].second);
            }
            // A duration of zero or less adds nothing, so it cannot lower the total.
            if (s.song.duration > 0)
                stats_.playtime += s.song.duration;
        }
        folder.count = songs_.size() - folder.first;
        folders_.push_back(std::move(folder));
    }
    stats_.artists = artists.size();
    stats_.albums = albums.size();
    stats_.songs = songs_.size();
}

// Finds the root, a folder or a song by its exact path. The index counts in folders_ for a folder
// and in songs_ for a song. Anything else, "Disc 012/" with its trailing slash included, returns
// the Place as it was first made.
Library::Place Library::locate(std::string_view path) const {
    Place p;
    if (path.empty() || path == "/") {
        p.kind = Place::Kind::root;
        return p;
    }
    size_t slash = path.find('/');
    std::string_view folder = path.substr(0, slash);
    // lower_bound gives the first name not less than the one sought, which may be another
    // folder's, hence the test for equality after it.
    auto it = std::lower_bound(folders_.begin(), folders_.end(), folder,
                               [](const Folder &f, std::string_view name) { return f.name < name; });
    if (it == folders_.end() || it->name != folder)
        return p;
    if (slash == std::string_view::npos) {
        p.kind = Place::Kind::folder;
        p.index = static_cast<size_t>(it - folders_.begin());
        return p;
    }
    std::string_view name = path.substr(slash + 1);
    if (name.empty() || name.find('/') != std::string_view::npos)
        return p;
    for (size_t i = it->first; i < it->first + it->count; ++i) {
        const std::string &file = songs_[i].song.file;
        if (file.size() == path.size() && file == path) {
            p.kind = Place::Kind::song;
            p.index = i;
            return p;
        }
    }
    return p;
}

namespace {

// The value find's `sort` compares: the tag's, else that of the tag it
// stands for (ArtistSort: Artist), else its fallback's (AlbumArtist:
// Artist), else "".
TagType without_sort(TagType t) {
    switch (t) {
    case TagType::artist_sort:
        return TagType::artist;
    case TagType::album_sort:
        return TagType::album;
    case TagType::album_artist_sort:
        return TagType::album_artist;
    default:
        return TagType::count;
    }
}

TagType sort_fallback(TagType t) {
    switch (t) {
    case TagType::album_artist:
        return TagType::artist;
    case TagType::musicbrainz_albumartistid:
        return TagType::musicbrainz_artistid;
    default:
        return TagType::count;
    }
}

// Recursion ends soon, as no fallback has a fallback of its own: AlbumArtistSort tries itself,
// then AlbumArtist, then Artist. The empty string is static so that a reference to it can be
// returned.
const std::string &sort_value(const IndexedSong &song, TagType type) {
    static const std::string none;
    if (const std::string *v = song.value(type))
        return *v;
    TagType plain = without_sort(type);
    if (plain != TagType::count)
        if (const std::string *v = song.value(plain))
            return *v;
    TagType f = sort_fallback(type);
    if (f != TagType::count)
        return sort_value(song, f);
    if (plain != TagType::count && (f = sort_fallback(plain)) != TagType::count)
        return sort_value(song, f);
    return none;
}

bool less_by(TagType type, const IndexedSong &a, const IndexedSong &b) {
    const std::string &x = sort_value(a, type), &y = sort_value(b, type);
    // Compared as numbers, so that 9 comes before 10. strtol stops at the first character that is
    // not a digit, so "3/12" counts as 3, and a value without a leading number as 0.
    if (type == TagType::track || type == TagType::disc)
        return std::strtol(x.c_str(), nullptr, 10) < std::strtol(y.c_str(), nullptr, 10);
    return x < y;
}

// Calls f(value) for each value of the tag, else of its first fallback
// present, else once with "".
template <typename F>
void each_value(const IndexedSong &song, TagType type, F f) {
    for (TagType t = type; t != TagType::count; t = tag_fallback(t)) {
        bool found = false;
        for (size_t i = 0; i < song.types.size(); ++i) {
            if (song.types[i] == t) {
                found = true;
                f(std::string_view(song.song.tags[i].second));
            }
        }
        // Values of a tag and of its fallback are never mixed: the first tag present ends the
        // search.
        if (found)
            return;
    }
    f(std::string_view());
}

}  // namespace

// Gives the songs at positions start up to but not including end, counted after filtering and
// sorting. On failure out is left empty.
bool Library::select(const Filter *filter, const Order &order, size_t start, size_t end,
                     std::vector<const IndexedSong *> &out, Error &error) const {
    out.clear();
    const bool sorted = order.by_modified || order.tag != TagType::count;
    size_t seen = 0;
    bool ok = walk(filter, [&](const IndexedSong &s) {
        if (sorted) {
            out.push_back(&s);
            return true;
        }
        // Without a sort the walk can stop early. With start 2 and end 4, the songs seen as 2 and
        // 3 are taken, and the fourth song makes the callback return false.
        if (seen >= start && seen < end)
            out.push_back(&s);
        return ++seen < end;
    }, error);
    if (!ok) {
        out.clear();
        return false;
    }
    if (!sorted)
        return true;
    if (order.by_modified) {
        // Descending order swaps the operands instead of reversing the result, so songs that
        // compare equal keep the order of the walk in both directions.
        std::stable_sort(out.begin(), out.end(), [&](const IndexedSong *a, const IndexedSong *b) {
            return order.descending ? a->song.modified > b->song.modified : a->song.modified < b->song.modified;
        });
    } else {
        std::stable_sort(out.begin(), out.end(), [&](const IndexedSong *a, const IndexedSong *b) {
            return order.descending ? less_by(order.tag, *b, *a) : less_by(order.tag, *a, *b);
        });
    }
    // The tail goes first, while positions still count from the beginning. With 10 songs, start 8
    // and end 20, nothing is cut here and the last two remain; a start past the end is clamped and
    // leaves none.
    if (end < out.size())
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(end), out.end());
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(start, out.size())));
    return true;
}

bool Library::unique(const std::vector<TagType> &levels, const Filter *filter, Table &table, Error &error) const {
    const size_t width = levels.size();
    table.width = width;
    table.cells.clear();
    if (width == 0)
        return true;
    // Every combination of each song's values, one level after another,
    // into one flat table.
    std::vector<std::string_view> row(width), cells;
    bool too_many = false;
    // Fills row one level at a time and stores it when full. A song with two artists and three
    // genres gives six rows for those two levels. The lambda is passed to itself because it cannot
    // call itself by name.
    auto add = [&](const IndexedSong &s, size_t level, auto &self) -> void {
        if (level == width) {
            // The songs of a disc mostly give the same row one after
            // another: those go at once, before any sorting.
            if (!cells.empty() && std::equal(row.begin(), row.end(), cells.end() - static_cast<std::ptrdiff_t>(width)))
                return;
            // The bound is on rows stored before sorting, so repeats that were not adjacent count
            // towards it too.
            if (cells.size() / width < max_rows)
                cells.insert(cells.end(), row.begin(), row.end());
            else
                too_many = true;
            return;
        }
        each_value(s, levels[level], [&](std::string_view v) {
            row[level] = v;
            self(s, level + 1, self);
        });
    };
    if (!walk(filter, [&](const IndexedSong &s) {
            add(s, 0, add);
            return !too_many;
        }, error))
        return false;
    if (too_many) {
        // Songs with many values of many tags: more combinations than a
        // reply could carry.
        error = {Ack::arg, "Too many combinations of values to list"};
        return false;
    }
    const size_t n = cells.size() / width;
    // Row numbers are sorted in place of the rows, which stay where they are in cells. They are 32
    // bits wide, so max_rows has to fit in that.
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i)
        order[i] = static_cast<uint32_t>(i);
    auto begin = [&](uint32_t r) { return cells.begin() + static_cast<std::ptrdiff_t>(r * width); };
    auto less = [&](uint32_t a, uint32_t b) {
        return std::lexicographical_compare(begin(a), begin(a) + static_cast<std::ptrdiff_t>(width), begin(b),
                                            begin(b) + static_cast<std::ptrdiff_t>(width));
    };
    std::sort(order.begin(), order.end(), less);
    table.cells.reserve(cells.size());
    for (size_t i = 0; i < n; ++i) {
        // After sorting, no row is less than the one before it, so a row that is not greater must
        // be equal.
        if (i > 0 && !less(order[i - 1], order[i]))
            continue;  // the same as the row before
        table.cells.insert(table.cells.end(), begin(order[i]), begin(order[i]) + static_cast<std::ptrdiff_t>(width));
    }
    return true;
}

// Each matching song enters total once, but a group for each of its values: a song with two genres
// is in both, so the groups can add up to more than total.
bool Library::count(const Filter *filter, TagType group, std::map<std::string_view, Tally> &groups, Tally &total,
                    Error &error) const {
    groups.clear();
    total = {};
    auto add = [](Tally &t, const IndexedSong &s) {
        ++t.songs;
        if (s.song.duration > 0)
            t.seconds += s.song.duration;
    };
    return walk(filter, [&](const IndexedSong &s) {
        add(total, s);
        if (group != TagType::count)
            each_value(s, group, [&](std::string_view v) { add(groups[v], s); });
        return true;
    }, error);
}

std::string format_time(long long seconds) {
    // The civil date of a day count (the proleptic Gregorian calendar), as
    // gmtime and strftime would give it, without their cost: every song of
    // a reply has its Last-Modified.
    long long days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    long long secs = seconds - days * 86400;
    // Years are counted from March, which puts the leap day last, so month lengths before it never
    // vary.
    days += 719468;  // from 0000-03-01
    // An era is 400 years, or 146097 days, after which the calendar repeats. For seconds = 0, days
    // is 719468, era 4 and doe 135080.
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    long long doe = days - era * 146097;
    // Takes out the leap days so that dividing by 365 gives the year of the era: 134991 / 365 is
    // 369 in the same example, and doy is then 306.
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Five months from March take 153 days. Day 306 gives mp 10, so day 1 of month 1; January and
    // February belong to the next civil year, hence 1600 + 369 + 1 = 1970.
    long long mp = (5 * doy + 2) / 153;
    long long day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
    long long year = yoe + era * 400 + (month <= 2);
    // The text has room for four digits of year, and two() is right only for values from 0 to 99.
    if (year < 0 || year > 9999)
        return "";
    char text[21];
    auto two = [&](int at, long long v) {
        text[at] = char('0' + v / 10);
        text[at + 1] = char('0' + v % 10);
    };
    two(0, year / 100);
    two(2, year % 100);
    text[4] = '-';
    two(5, month);
    text[7] = '-';
    two(8, day);
    text[10] = 'T';
    two(11, secs / 3600);
    text[13] = ':';
    two(14, secs / 60 % 60);
    text[16] = ':';
    two(17, secs % 60);
    text[19] = 'Z';
    text[20] = '\0';
    return std::string(text, 20);
}

}  // namespace mpd
}  // namespace lptbus
