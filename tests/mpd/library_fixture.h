// The MPD library's tests: a connection to a fake player whose library
// holds the discs of a magazine description (`slots N`, then
// `SLOT: m:ss m:ss ...`, `#` comments) named by a catalogue, as the
// daemon's library will hold them.
#ifndef LPTBUS_TESTS_MPD_LIBRARY_FIXTURE_H
#define LPTBUS_TESTS_MPD_LIBRARY_FIXTURE_H

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_player.h"
#include "lptbusd/mpd/catalogue.h"
#include "lptbusd/mpd/library_disc.h"
#include "lptbusd/mpd/session.h"

namespace lptbus {
namespace mpd {

// The tests' discs: named, unnamed, partly named, a compilation, names
// beyond ASCII, two albums of one name.
inline const char *const test_magazine = R"(# six discs of twelve slots
slots 12
1: 3:05 4:10 2:00 0:59 5:01
2: 3:00 3:30
3: 1:00 1:01 1:02
5: 2:22 2:23 2:24
7: 0:30
12: 10:00 0:01
)";

inline const char *const test_catalogue = R"(
[player.1.disc.1]
artist = "The Harbour Lights"
album = "Low Tide"
date = 1998
genre = "Folk"
tracks = [
  "Slipway",
  "Grey Morning",
  "The Long Pier",
  { title = "Salt and Rope", artist = "The Harbour Lights with June Amis" },
  "Evening Ferry",
]

[player.1.disc.2]
artist = "Various Artists"
album = "Night Drive"
date = "2003-10-06"
tracks = [
  { title = "Sodium Lamps", artist = "Orbital Hum" },
  { title = "Exit 14", artist = "Carla Frey" },
]

# Two of three tracks named.
[player.1.disc.5]
artist = "Anna Kessler"
album = "Piano Works"
date = 1977
genre = "Classical"
tracks = ["Prelude"]

# An album without an artist but a track's, and names beyond ASCII.
[player.1.disc.7]
album = "Straße Ärger"
tracks = [{ title = "ÉCOLE", artist = "Zoë Ørsted" }]

# Another album of the same name.
[player.1.disc.12]
artist = "Carla Frey"
album = "Low Tide"
genre = "Folk"
tracks = ["Undertow", "Ebb"]
)";

// Track lengths in seconds by slot.
inline std::map<unsigned, std::vector<double>> parse_magazine(const std::string &text) {
    std::map<unsigned, std::vector<double>> discs;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string head;
        if (!(words >> head) || head == "slots")
            continue;
        unsigned slot = static_cast<unsigned>(std::stoul(head));
        std::string length;
        while (words >> length) {
            size_t colon = length.find(':');
            discs[slot].push_back(std::stoi(length.substr(0, colon)) * 60 + std::stoi(length.substr(colon + 1)));
        }
    }
    return discs;
}

// The library of player 1's discs, each scanned at `modified`.
inline void fill_library(Library &library, const std::string &magazine, const Catalogue *catalogue,
                         long long modified, long long updated) {
    std::vector<Library::Disc> discs;
    for (auto &d : parse_magazine(magazine))
        discs.push_back(library_disc(catalogue, 1, d.first, d.second, modified));
    library.assign(std::move(discs), updated);
}

// A catalogue read from TOML text through a scratch file.
inline std::unique_ptr<Catalogue> catalogue_from(const std::string &toml) {
    char path[] = "/tmp/lptbus_library_catalogue_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    close(fd);
    std::ofstream(path) << toml;
    auto c = std::make_unique<Catalogue>();
    std::string error;
    bool ok = c->load(path, &error);
    std::remove(path);
    if (!ok)
        throw std::runtime_error(error);
    return c;
}

// One connection to a fake player, a request line at a time.
struct LibraryClient {
    FakePlayer player;
    SessionConfig config;
    std::unique_ptr<Session> session;

    LibraryClient() {
        player.playlists_of_discs.clear();
        session = std::make_unique<Session>(player, config);
        take();
    }
    std::string take() {
        std::string out(session->output());
        session->sent(out.size());
        return out;
    }
    // The tests' discs, scanned at 1700000000 (2023-11-14T22:13:20Z),
    // the scan ended 100 s later.
    void load_test_library() {
        auto names = catalogue_from(test_catalogue);
        fill_library(player.music, test_magazine, names.get(), 1700000000, 1700000100);
    }
    // The reply to one request line (without its newline).
    std::string say(const std::string &line) {
        session->receive(line + "\n");
        return take();
    }
};

}  // namespace mpd
}  // namespace lptbus

#endif
