// A disc as the library holds it: its tracks as songs, named and tagged
// from the catalogue. What the next scan of a magazine hands the library.
#ifndef LPTBUSD_MPD_LIBRARY_DISC_H
#define LPTBUSD_MPD_LIBRARY_DISC_H

#include <vector>

#include "lptbusd/mpd/library.h"

namespace lptbus {
namespace mpd {

class Catalogue;

// Disc `slot` of `player` with one song per track: `lengths[t - 1]` is
// track t's length in seconds (negative: not known yet). Each song's tags,
// in this order: Artist (the track's, else the disc's), AlbumArtist (the
// disc's artist), Album, Title (else "Track 5"), Track, Date, Genre; each
// left out when the catalogue (which may be null) does not give it, but
// Title and Track. A disc the catalogue does not name has no Album, so
// that album views and stats do not count it. `modified`: when the disc
// was scanned, seconds since 1970 (negative: unknown), for the folder and
// each song.
Library::Disc library_disc(const Catalogue *catalogue, int player, unsigned slot, const std::vector<double> &lengths,
                           long long modified);

}  // namespace mpd
}  // namespace lptbus

#endif
