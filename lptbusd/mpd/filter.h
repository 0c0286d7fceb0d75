// The song filters of MPD's find, search, count and list: the old form of
// tag and value pairs (`artist "X" album "Y"`), and the filter expressions
// of MPD 0.21 and later, one argument each:
//
//   (TAG == 'VALUE')  (TAG != 'VALUE')  (TAG contains 'V')  (TAG !contains 'V')
//   (TAG =~ 'REGEX')  (TAG !~ 'REGEX')  (!EXPR)  (EXPR AND EXPR ...)
//   (file == 'PATH')  (base 'FOLDER')  (modified-since 'TIME')
//   (AudioFormat == 'R:B:C')  (AudioFormat =~ 'R:*:*')
//
// TAG is a tag's name in any case, or `any` for every tag. Values are in
// single or double quotes, a backslash taking the next character as it is.
// `search` folds case (Unicode case folding where ICU is built in) in
// ==, != and the contains operators, and makes its old form match parts of
// values; `find` compares exactly. Errors are MPD's own messages.
//
// A filter is a tree of bounded size: at most max_depth levels of
// parentheses and max_clauses clauses in all, so that no request line
// makes the daemon recurse or work without end. Regular expressions (where
// PCRE2 is built in) run with a bound on each match.
#ifndef LPTBUSD_MPD_FILTER_H
#define LPTBUSD_MPD_FILTER_H

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lptbusd/mpd/player.h"

namespace lptbus {
namespace mpd {

// MPD's tag types, in MPD's order.
enum class TagType : unsigned char {
    artist,
    artist_sort,
    album,
    album_sort,
    album_artist,
    album_artist_sort,
    title,
    track,
    name,
    genre,
    date,
    original_date,
    composer,
    composer_sort,
    performer,
    conductor,
    work,
    movement,
    movement_number,
    ensemble,
    location,
    grouping,
    comment,
    disc,
    label,
    musicbrainz_artistid,
    musicbrainz_albumid,
    musicbrainz_albumartistid,
    musicbrainz_trackid,
    musicbrainz_releasetrackid,
    musicbrainz_workid,
    count,  // not a tag: the number of them, and "none"
};
constexpr unsigned tag_type_count = static_cast<unsigned>(TagType::count);

// The tag's name as MPD writes it ("AlbumArtist").
const char *tag_name(TagType type);
// The tag named `name` in any case, or TagType::count.
TagType parse_tag_name(std::string_view name);

// The tag tried in place of a missing one, as MPD falls back in filters,
// list and count: AlbumArtist and ArtistSort to Artist, AlbumSort to
// Album, AlbumArtistSort to AlbumArtist and then on as that does.
// TagType::count when there is none.
TagType tag_fallback(TagType type);

// Case folding as `search` compares: Unicode's full case folding with ICU,
// ASCII's otherwise. Text that is not UTF-8 stays as it is.
std::string fold_case(std::string_view text);

// A path relative to the library's root with no empty, "." or ".."
// segment (MPD's test of the old form's base and of update's path).
bool is_safe_relative_path(std::string_view path);
// Whether `path` is `folder` or lies inside it.
bool is_same_or_inside(std::string_view folder, std::string_view path);

// A song as the filters see it: the song, the type of each of its tags,
// and the case-folded forms that `search` compares, made once when the
// library is built rather than at every query.
struct IndexedSong {
    Song song;
    std::vector<TagType> types;       // types[i]: of song.tags[i] (count if unknown)
    std::vector<std::string> folded;  // folded[i]: song.tags[i].second, folded
    std::string folded_file;

    explicit IndexedSong(Song s);
    // The first value of a tag, or null.
    const std::string *value(TagType type) const;
    bool has(TagType type) const { return value(type) != nullptr; }
};

class Filter {
public:
    static constexpr unsigned max_depth = 32;
    static constexpr unsigned max_clauses = 256;
    static constexpr size_t max_value = 4096;  // bytes in a quoted value

    Filter();
    ~Filter();
    Filter(Filter &&) noexcept;
    Filter &operator=(Filter &&) noexcept;

    // Parses args[begin, end): old pairs and expressions, in any mix, all
    // of which must match. `fold_case` for search. Returns false with
    // MPD's message in *error.
    bool parse(const std::vector<std::string> &args, size_t begin, size_t end, bool fold_case, std::string *error);
    // The old form's one pair, `list album ARTIST`: the artist, exactly.
    void add_exact(TagType type, std::string value);

    bool empty() const;
    bool matches(const IndexedSong &song) const;
    // A regular expression gave up on a value (its bound on work); the
    // query that asked is to be refused, not answered in part.
    bool failed() const { return failed_; }
    // The folder or song of the first `base` clause at the top, or null: a
    // query need only walk what lies there.
    const std::string *base() const;

    struct Node;

private:
    std::vector<std::unique_ptr<Node>> clauses_;  // all must match
    mutable bool failed_ = false;
};

}  // namespace mpd
}  // namespace lptbus

#endif
