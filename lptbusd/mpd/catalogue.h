// The catalogue: a TOML file the user writes that names what is in each
// changer's slots (artist, album, date, genre, a cover image, the tracks'
// titles), so that music clients show music rather than slot numbers. Its
// format is described in docs/mpd.md ("The catalogue").
//
// Lookups never fail: a slot or track the file does not name reads as
// "Disc 12" and "Track 5". A load or reload that fails leaves the
// catalogue as it was and says why in one line, "FILE:LINE: cause".
#ifndef LPTBUS_LPTBUSD_MPD_CATALOGUE_H
#define LPTBUS_LPTBUSD_MPD_CATALOGUE_H

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lptbus {
namespace mpd {

class Catalogue {
public:
    // Bounds on what is read (lptbusd's LPTBUS_MPD_MAX_CATALOGUE,
    // _CATALOGUE_DEPTH and _COVER set them).
    struct Limits {
        // The catalogue file itself, and a cover image.
        size_t max_file_bytes = 4u << 20;
        size_t max_cover_bytes = 16u << 20;
        // The deepest nesting of tables, keys and arrays taken: a catalogue
        // needs 7 ([player.1.disc.2], tracks, a track's table and its key).
        // The parser recurses as deep as the text nests: keep it far below
        // what the stack holds.
        int max_depth = 32;
    };
    // What max_depth may be set to.
    static constexpr int least_depth = 7, most_depth = 256;
    Limits limits;

    // Players 1 to 3 and discs and tracks 1 to 201, as the bus numbers them.
    static constexpr int max_player = 3;
    static constexpr int max_number = 201;

    struct Track {
        std::string title;   // "" when the file gives none
        std::string artist;  // "" when the track names none of its own
    };
    struct Disc {
        std::string artist, album, date, genre;  // "" when not given
        std::string cover;   // an absolute path, "" when none
        std::vector<Track> tracks;  // [t - 1] for track t, as listed
    };

    // Reads the catalogue from `path`. On success it replaces the one held
    // and returns true. Otherwise it returns false, sets *error to one line
    // ("catalogue.toml:12: tracks must be a list of titles") and keeps the
    // catalogue held before. Relative cover paths are resolved against the
    // folder of `path`.
    bool load(const std::string &path, std::string *error);
    // The same from the file's text; `path` names it in errors and is
    // where relative cover paths start.
    bool load_text(std::string_view text, const std::string &path, std::string *error);
    // Loads the same path again (for SIGHUP); false with *error, keeping
    // the catalogue, if that fails or nothing was ever loaded.
    bool reload(std::string *error);
    // The path last loaded with success, "" before.
    const std::string &path() const { return path_; }

    // The catalogue file of the environment: LPTBUS_MPD_CATALOGUE (then
    // `named`), else $XDG_CONFIG_HOME/lptbus/catalogue.toml, else
    // ~/.config/lptbus/catalogue.toml, which is read only when it exists;
    // "" when there is no home either.
    static std::string configured_path(bool *named);

    // What the file says of a disc, or null.
    const Disc *disc(int player, int disc) const;

    // The album's name, or "Disc N".
    std::string album(int player, int disc) const;
    // The track's title, or "Track N".
    std::string title(int player, int disc, int track) const;
    // The track's artist, else the disc's, else "".
    std::string artist(int player, int disc, int track) const;
    // The disc's artist (MPD's AlbumArtist), date and genre, or "".
    std::string album_artist(int player, int disc) const;
    std::string date(int player, int disc) const;
    std::string genre(int player, int disc) const;
    // The discs the file names for a player, in slot order.
    std::vector<int> discs(int player) const;

    // Reads the disc's cover image into *bytes: a regular file of at most
    // limits.max_cover_bytes. False with a one-line *error when the disc has
    // no cover or the file cannot be read.
    bool read_cover(int player, int disc, std::string *bytes, std::string *error) const;

private:
    std::map<std::pair<int, int>, Disc> discs_;  // by (player, disc)
    std::string path_;
};

// The MIME type of an image from its first bytes (JPEG, PNG, GIF, WebP),
// or "" when it is none of those.
const char *image_type(std::string_view bytes);

}  // namespace mpd
}  // namespace lptbus

#endif
