// The user's stored playlists, as MPD keeps them: one .m3u file of song
// paths per playlist (one path a line, UTF-8) in a folder of lptbusd's
// state folder, each written whole through the store (a temporary file,
// renamed). The operations and errors are MPD 0.23's: listplaylists,
// listplaylist, load, save, rm, rename, playlistadd, playlistdelete,
// playlistmove and playlistclear.
//
// A name becomes a file name, so some are refused ("Bad playlist name"):
// the empty name, a name starting with '.' (so also "." and ".."), one with
// '/', a NUL or any other control character, one that is not UTF-8, and one
// longer than the limit (200 bytes by default).
//
// A file is read as MPD reads one: line by line, the lines that are empty,
// start with '#' (so "#EXTM3U" and "#EXTINF:") or cannot be a song's path
// (not UTF-8, a control character, too long) skipped; a line may end in
// "\r\n", and byte order marks before it are dropped. Which paths name
// songs of the library is the caller's to check, as MPD skips those its
// database lacks.
#ifndef LPTBUSD_MPD_PLAYLISTS_H
#define LPTBUSD_MPD_PLAYLISTS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lptbusd/mpd/protocol.h"
#include "lptbusd/mpd/queue.h"
#include "lptbusd/store.h"

namespace lptbus {
namespace mpd {

struct PlaylistLimits {
    unsigned max_length = Queue::default_max_length;  // songs in one playlist
    size_t max_name_bytes = 200;
    size_t max_file_bytes = size_t(8) << 20;  // a file larger is not read
};

// Why `name` cannot name a stored playlist, or nullopt when it can.
std::optional<std::string> playlist_name_problem(std::string_view name, size_t max_bytes);

// The song paths of an m3u file's text (at most `max_length`), and the
// text of a playlist of `files`.
std::vector<std::string> read_m3u(std::string_view text, unsigned max_length);
std::string write_m3u(const std::vector<std::string> &files);

// Keeps the songs of `range` alone: load's and listplaylist's range, clipped
// (none when it starts past the end).
void keep_range(std::vector<std::string> &files, Range range);

// "2024-05-01T12:00:00Z": a time in seconds since 1970, as MPD's
// Last-Modified.
std::string iso8601_utc(int64_t seconds);

class PlaylistStore {
public:
    // Names that another kind of playlist owns (the discs' own, which are
    // read-only): they are not listed or read here, a playlist cannot be
    // saved or renamed to one ("Playlist already exists"), and the edits
    // of one are refused ("Playlist is read-only").
    using Reserved = std::function<bool(std::string_view name)>;

    // The playlists in `folder` (which must outlive this store).
    explicit PlaylistStore(Store &folder, PlaylistLimits limits = {}, Reserved reserved = nullptr);

    struct Info {
        std::string name;
        std::string last_modified;  // ISO 8601, UTC
    };
    // listplaylists: by name.
    std::optional<Error> list(std::vector<Info> &out) const;
    // listplaylist and listplaylistinfo.
    std::optional<Error> songs(std::string_view name, std::vector<std::string> &out) const;
    // load: the songs of `range` (clipped; none when it starts past the end).
    std::optional<Error> load(std::string_view name, Range range, std::vector<std::string> &out) const;
    // save: refused when the name exists, as MPD 0.23's.
    std::optional<Error> save(std::string_view name, const std::vector<std::string> &files);
    // rm
    std::optional<Error> remove(std::string_view name);
    // rename: refused when `to` exists.
    std::optional<Error> rename(std::string_view from, std::string_view to);
    // playlistadd: appends `files` (at `position` when given), making the
    // playlist when it does not exist. When they do not all fit none is
    // added.
    std::optional<Error> add(std::string_view name, const std::vector<std::string> &files,
                             std::optional<unsigned> position);
    // playlistdelete: a position or a range.
    std::optional<Error> remove_songs(std::string_view name, Range range);
    // playlistmove
    std::optional<Error> move_song(std::string_view name, unsigned from, unsigned to);
    // playlistclear
    std::optional<Error> clear(std::string_view name);

    const PlaylistLimits &limits() const { return limits_; }

private:
    std::optional<Error> check(std::string_view name) const;
    std::optional<Error> read(std::string_view name, std::vector<std::string> &out, bool missing_is_empty) const;
    std::optional<Error> write(std::string_view name, const std::vector<std::string> &files);
    bool reserved(std::string_view name) const { return reserved_ && reserved_(name); }

    Store &folder_;
    PlaylistLimits limits_;
    Reserved reserved_;
};

}  // namespace mpd
}  // namespace lptbus

#endif
