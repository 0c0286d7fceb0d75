// A catalogue for a magazine of many discs (the 200 of
// contrib/magazine/200-discs.magazine), made rather than written, as a
// collection of that size would name them: fifty artists of a few albums
// each, compilations of many artists, albums of one name by several
// artists, dates and genres, titles of a few words (one beyond ASCII), and
// the last discs left unnamed.
#ifndef LPTBUS_TESTS_MPD_MANY_DISCS_H
#define LPTBUS_TESTS_MPD_MANY_DISCS_H

#include <map>
#include <string>

namespace lptbus {
namespace mpd {

namespace many_discs {

inline const char *const words[] = {"Harbour", "Lights", "Mix", "Express", "Night", "Drive", "Salt", "Rope",
                                    "Exit", "Fox", "Tide", "Box", "Morning", "Pier", "Lamps", "Café"};
inline const char *const genres[] = {"Folk", "Rock", "Jazz", "Classical", "Pop", "Soul", "Blues", "Ambient"};

// Discs past this one are not named.
constexpr unsigned last_named = 180;

inline bool compilation(unsigned slot) { return slot % 10 == 0; }
inline std::string artist(unsigned n) { return "Artist " + std::to_string(n % 50); }
// The disc's artist: "Various Artists" on a compilation.
inline std::string disc_artist(unsigned slot) { return compilation(slot) ? "Various Artists" : artist(slot); }
// Five discs of five artists share their album's name.
inline std::string album(unsigned slot) {
    if (slot % 40 == 7)
        return "Greatest Hits";
    return "Album " + std::to_string(slot) + " " + words[slot % 16];
}
inline std::string title(unsigned slot, unsigned track) {
    return std::string(words[(slot + track) % 16]) + " " + words[(slot * track) % 16] + " " + std::to_string(track);
}

}  // namespace many_discs

// The catalogue of player 1's discs, given their track counts by slot.
inline std::string many_discs_catalogue(const std::map<unsigned, unsigned> &tracks) {
    using namespace many_discs;
    std::string out = "# Made by tests/mpd/many_discs.h.\n";
    for (const auto &[slot, count] : tracks) {
        if (slot > last_named)
            continue;
        out += "\n[player.1.disc." + std::to_string(slot) + "]\n";
        out += "artist = \"" + disc_artist(slot) + "\"\n";
        out += "album = \"" + album(slot) + "\"\n";
        out += "date = " + std::to_string(1960 + slot % 60) + "\n";
        out += std::string("genre = \"") + genres[slot % 8] + "\"\ntracks = [\n";
        for (unsigned t = 1; t <= count; ++t) {
            std::string name = "\"" + title(slot, t) + "\"";
            if (compilation(slot))
                name = "{ title = " + name + ", artist = \"" + artist(slot + t) + "\" }";
            out += "  " + name + ",\n";
        }
        out += "]\n";
    }
    return out;
}

}  // namespace mpd
}  // namespace lptbus

#endif
