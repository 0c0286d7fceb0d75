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
        player.playlists.clear();
        session = std::make_unique<Session>(player, config);
        take();
    }
    std::string take() {
        std::string out = session->output();
        session->sent(out.size());
        return out;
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
