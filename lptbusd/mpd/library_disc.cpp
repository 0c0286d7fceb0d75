/*
 * Builds one disc of the library from its slot, track lengths and catalogue entries: what holds
 * for the whole disc is looked up once, then each length becomes a song with its path, times and
 * tags.
 */
#include "lptbusd/mpd/library_disc.h"

#include "lptbusd/mpd/catalogue.h"

namespace lptbus {
namespace mpd {

Library::Disc library_disc(const Catalogue *catalogue, int player, unsigned slot, const std::vector<double> &lengths,
                           long long modified) {
    // An empty catalogue takes the place of a null one, so the lookups need no null test. It must
    // live as long as `cat`, which may refer to it.
    Catalogue none;
    const Catalogue &cat = catalogue ? *catalogue : none;
    const int disc = static_cast<int>(slot);
    const Catalogue::Disc *named = cat.disc(player, disc);
    const std::string album = named ? named->album : "", album_artist = cat.album_artist(player, disc),
                      date = cat.date(player, disc), genre = cat.genre(player, disc);
    Library::Disc out;
    out.slot = slot;
    out.modified = modified;
    for (size_t i = 0; i < lengths.size(); ++i) {
        // Lengths count from 0 and tracks from 1: in slot 12, lengths[4] belongs to "Disc
        // 012/Track 05".
        const int track = static_cast<int>(i + 1);
        Song s;
        s.file = Library::song_path(slot, static_cast<unsigned>(track));
        s.duration = lengths[i];
        s.modified = modified;
        // Empty values add no tag. The order of the calls below is the order in which the tags are
        // sent.
        auto tag = [&](const char *name, const std::string &value) {
            if (!value.empty())
                s.tags.emplace_back(name, value);
        };
        tag("Artist", cat.artist(player, disc, track));
        tag("AlbumArtist", album_artist);
        tag("Album", album);
        tag("Title", cat.title(player, disc, track));
        tag("Track", std::to_string(track));
        tag("Date", date);
        tag("Genre", genre);
        out.songs.push_back(std::move(s));
    }
    return out;
}

}  // namespace mpd
}  // namespace lptbus
