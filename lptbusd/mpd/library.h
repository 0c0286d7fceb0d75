// The music library of one player: every track of every disc present as a
// song, as MPD's database holds files. Each disc is a folder named by its
// slot, "Disc 012", and each track a song in it, "Disc 012/Track 05" (the
// track in two digits, three past 99); the padding makes the folders and
// songs sort in slot and track order as plain strings. The paths have no
// scheme: clients take them for files of a library, with folders and
// covers, rather than for streams.
//
// The library answers the queries of MPD's find, search, list, count,
// lsinfo, listall and stats in MPD's order and with MPD's rules, walking
// the songs in place: a query copies pointers, never songs.
#ifndef LPTBUSD_MPD_LIBRARY_H
#define LPTBUSD_MPD_LIBRARY_H

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lptbusd/mpd/filter.h"
#include "lptbusd/mpd/player.h"

namespace lptbus {
namespace mpd {

class Library {
public:
    // One disc: its folder's slot and songs.
    struct Disc {
        unsigned slot = 0;        // 1 to 201
        long long modified = -1;  // the folder's Last-Modified, seconds since 1970; negative when unknown
        std::vector<Song> songs;  // in track order, each with file song_path(slot, track)
    };

    struct Folder {
        std::string name;  // "Disc 012"
        long long modified = -1;
        size_t first = 0, count = 0;  // its songs in songs()
    };

    struct Stats {
        unsigned long artists = 0, albums = 0, songs = 0;  // distinct Artist and Album values
        double playtime = 0;  // seconds: the sum of the known lengths
    };

    // "Disc 012" and "Disc 012/Track 05".
    static std::string folder_name(unsigned slot);
    static std::string song_path(unsigned slot, unsigned track);
    // The slot of a folder or of a song in it ("Disc 012", "Disc 012/",
    // "Disc 012/Track 05", with runs of slashes taken as one), or 0.
    static unsigned slot_of(std::string_view path);

    // Replaces everything the library holds. Discs come in any order; a
    // slot given twice keeps the last. `updated`: the end of the scan that
    // found them, seconds since 1970 (stats' db_update); negative: never.
    void assign(std::vector<Disc> discs, long long updated);

    const std::vector<Folder> &folders() const { return folders_; }
    const std::vector<IndexedSong> &songs() const { return songs_; }
    const Stats &stats() const { return stats_; }
    long long updated() const { return updated_; }

    // What a path names: the root ("" or "/"), a folder, a song, or
    // nothing (MPD's "No such directory").
    struct Place {
        enum class Kind { root, folder, song, none } kind = Kind::none;
        size_t index = 0;  // into folders() or songs()
    };
    Place locate(std::string_view path) const;
    // The song of that path, or null: a queue's or a playlist's song read
    // with its tags.
    const IndexedSong *song(std::string_view file) const {
        Place p = locate(file);
        return p.kind == Place::Kind::song ? &songs_[p.index] : nullptr;
    }

    // The order of find and search: by a tag's value (Track and Disc as
    // numbers), or by Last-Modified; none keeps the library's order.
    struct Order {
        TagType tag = TagType::count;
        bool by_modified = false;
        bool descending = false;
    };
    // The songs matching `filter` (null: all) in that order, from the
    // start-th to before the end-th.
    bool select(const Filter *filter, const Order &order, size_t start, size_t end,
                std::vector<const IndexedSong *> &out, Error &error) const;

    // The distinct values of tags among the matching songs, as MPD's list
    // groups them: a row per combination, levels[0] the outermost; a tag a
    // song lacks reads through its fallbacks, then as "". Rows come sorted
    // byte by byte, each once; the values point into the library.
    struct Table {
        size_t width = 0;                     // the number of levels
        std::vector<std::string_view> cells;  // row r is cells[r * width, (r + 1) * width)
        size_t rows() const { return width ? cells.size() / width : 0; }
        std::string_view at(size_t row, size_t level) const { return cells[row * width + level]; }
    };
    static constexpr size_t max_rows = 1u << 16;  // a row per song and more, but bounded
    bool unique(const std::vector<TagType> &levels, const Filter *filter, Table &table, Error &error) const;

    // Songs and their total length: of the matching songs, or by the
    // values of `group` (TagType::count: no grouping).
    struct Tally {
        unsigned long songs = 0;
        double seconds = 0;
    };
    bool count(const Filter *filter, TagType group, std::map<std::string_view, Tally> &groups, Tally &total,
               Error &error) const;

    // The paths of the matching songs, in the library's order (list file).
    template <typename Visit>
    bool each(const Filter *filter, Visit visit, Error &error) const {
        return walk(filter, [&](const IndexedSong &s) {
            visit(s);
            return true;
        }, error);
    }

private:
    // Calls visit(song) for each song that the filter's base leaves and
    // the filter matches, until visit returns false. False with the error
    // when the base is nowhere or a pattern gave up.
    template <typename Visit>
    bool walk(const Filter *filter, Visit visit, Error &error) const;

    std::vector<IndexedSong> songs_;
    std::vector<Folder> folders_;
    Stats stats_;
    long long updated_ = -1;
};

template <typename Visit>
bool Library::walk(const Filter *filter, Visit visit, Error &error) const {
    size_t first = 0, last = songs_.size();
    if (const std::string *base = filter ? filter->base() : nullptr) {
        Place p = locate(*base);
        if (p.kind == Place::Kind::none) {
            error = {Ack::no_exist, "No such directory"};
            return false;
        }
        if (p.kind == Place::Kind::folder) {
            first = folders_[p.index].first;
            last = first + folders_[p.index].count;
        } else if (p.kind == Place::Kind::song) {
            first = p.index;
            last = first + 1;
        }
    }
    for (size_t i = first; i < last; ++i) {
        bool match = !filter || filter->matches(songs_[i]);
        if (filter && filter->failed())
            break;
        if (match && !visit(songs_[i]))
            break;
    }
    if (filter && filter->failed()) {
        error = {Ack::arg, "Regular expression too complex: it gave up on a value"};
        return false;
    }
    return true;
}

// A time as MPD writes it, "2024-05-01T12:00:00Z".
std::string format_time(long long seconds);

}  // namespace mpd
}  // namespace lptbus

#endif
