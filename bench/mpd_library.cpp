// The MPD library's queries on a magazine of 200 discs of 10 tracks (2000
// songs, 180 discs named by a catalogue), through one connection's session
// in process, beside Debian's mpd holding the same discs as FLAC files
// (tests/mpd/real_mpd.py) when it is installed:
//   - list album group albumartist, search any x, find album X: p50 and
//     p99 of each, and ours over mpd's p99 (mpd's over a loopback socket,
//     ours without one: the daemon's own figure comes with its sockets);
//   - then the queue holding all 2000 songs, the same in both: playlistinfo,
//     plchanges 0 (what a new client reads) and plchanges after one swap
//     (what a client that watches reads), the same figures;
//   - the replies' lines, which must be the same for both (but mpd's
//     Format lines).
//
//   bench/mpd_library [RUNS]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "mpd/library_fixture.h"
#include "mpd/real_mpd.h"

using namespace lptbus::mpd;

namespace {

const char *const words[] = {"Harbour", "Lights", "Mix", "Express", "Night", "Drive", "Salt", "Rope",
                             "Exit", "Fox", "Tide", "Box", "Morning", "Pier", "Lamps", "Wax"};

void make_discs(std::string &magazine, std::string &catalogue) {
    magazine = "slots 200\n";
    catalogue.clear();
    const char *genres[] = {"Folk", "Rock", "Jazz", "Classical", "Pop", "Soul", "Blues", "Ambient"};
    for (unsigned s = 1; s <= 200; ++s) {
        magazine += std::to_string(s) + ":";
        for (unsigned t = 1; t <= 10; ++t) {
            unsigned len = 120 + (s * 7 + t * 13) % 240;
            char l[16];
            std::snprintf(l, sizeof l, " %u:%02u", len / 60, len % 60);
            magazine += l;
        }
        magazine += "\n";
        if (s > 180)
            continue;  // unnamed discs
        catalogue += "[player.1.disc." + std::to_string(s) + "]\n";
        catalogue += "artist = \"Artist " + std::to_string(s % 50) + "\"\n";
        catalogue += "album = \"Album " + std::to_string(s) + " " + words[s % 16] + "\"\n";
        catalogue += "date = " + std::to_string(1960 + s % 60) + "\n";
        catalogue += std::string("genre = \"") + genres[s % 8] + "\"\ntracks = [";
        for (unsigned t = 1; t <= 10; ++t)
            catalogue += std::string(t > 1 ? ", " : "") + "\"" + words[(s + t) % 16] + " " + words[(s * t) % 16] +
                         " " + std::to_string(t) + "\"";
        catalogue += "]\n";
    }
}

struct Figures {
    double p50 = 0, p99 = 0;
    size_t lines = 0;
};

template <typename Say>
Figures measure(Say say, const std::string &request, int runs) {
    std::vector<double> times;
    Figures f;
    for (int i = 0; i < runs; ++i) {
        double start = monotonic_s();
        std::string reply = say(request);
        times.push_back(monotonic_s() - start);
        // mpd's songs have a Format line, the discs' none.
        f.lines = 0;
        for (size_t at = 0; at < reply.size(); at = reply.find('\n', at) + 1)
            f.lines += reply.compare(at, 8, "Format: ") != 0;
    }
    std::sort(times.begin(), times.end());
    f.p50 = times[times.size() / 2];
    f.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    if (runs < 1)
        runs = 1;
    std::string magazine, catalogue;
    make_discs(magazine, catalogue);

    LibraryClient ours;
    auto names = catalogue_from(catalogue);
    fill_library(ours.player.music, magazine, names.get(), 1700000000, 1700000100);
    std::printf("library: %lu songs, %lu albums, %lu artists\n", ours.player.music.stats().songs,
                ours.player.music.stats().albums, ours.player.music.stats().artists);

    std::string missing = real_mpd_missing(), why;
    RealMpd real;
    MpdConnection theirs;
    bool with_mpd = missing.empty();
    if (with_mpd) {
        char dir[] = "/tmp/mpd_library_bench_XXXXXX";
        if (!mkdtemp(dir)) {
            std::perror("mkdtemp");
            return 1;
        }
        std::string d = dir;
        std::ofstream(d + "/magazine") << magazine;
        std::ofstream(d + "/catalogue.toml") << catalogue;
        double start = monotonic_s();
        with_mpd = real.start(REAL_MPD, d + "/magazine", d + "/catalogue.toml", 300, &why) &&
                   theirs.open(real.port());
        std::remove((d + "/magazine").c_str());
        std::remove((d + "/catalogue.toml").c_str());
        rmdir(dir);
        if (!with_mpd) {
            std::fprintf(stderr, "mpd_library: %s\n", why.c_str());
            return 1;
        }
        std::printf("mpd: the FLAC files made and read in %.1f s\n", monotonic_s() - start);
    } else {
        std::printf("mpd: not measured (%s is not installed)\n", missing.c_str());
    }

    // The queue of all the songs; the version a watching client saw before
    // one swap.
    ours.player.songs = Queue();
    auto version = [](const std::string &status) {
        size_t at = status.find("\nplaylist: ");
        return at == std::string::npos ? std::string("0") : status.substr(at + 11, status.find('\n', at + 1) - at - 11);
    };
    ours.say("add \"\"");
    std::string ours_before = version(ours.say("status"));
    ours.say("swap 0 1999");
    std::string theirs_before;
    if (with_mpd) {
        theirs.say("clear");
        theirs.say("add \"\"");
        theirs_before = version(theirs.say("status"));
        theirs.say("swap 0 1999");
    }

    struct Request {
        std::string ours, theirs;
    };
    const std::vector<Request> requests = {
        {"list album group albumartist", "list album group albumartist"},
        {"search any x", "search any x"},
        {"find album \"Album 17 Morning\"", "find album \"Album 17 Morning\""},
        {"playlistinfo", "playlistinfo"},
        {"plchanges 0", "plchanges 0"},
        {"plchanges " + ours_before, "plchanges " + theirs_before},
    };
    std::printf("%d runs of each\n", runs);
    for (const Request &r : requests) {
        const char *request = r.ours.rfind("plchanges ", 0) == 0 && r.ours != "plchanges 0" ? "plchanges (one swap)"
                                                                                              : r.ours.c_str();
        Figures a = measure([&](const std::string &q) { return ours.say(q); }, r.ours, runs);
        std::printf("%-32s lptbus p50 %7.3f ms  p99 %7.3f ms  %5zu lines\n", request, a.p50 * 1e3, a.p99 * 1e3,
                    a.lines);
        if (!with_mpd)
            continue;
        Figures b = measure([&](const std::string &q) { return theirs.say(q); }, r.theirs, runs);
        std::printf("%-32s mpd    p50 %7.3f ms  p99 %7.3f ms  %5zu lines%s\n", "", b.p50 * 1e3, b.p99 * 1e3, b.lines,
                    a.lines == b.lines ? "" : "  (NOT THE SAME REPLY)");
        std::printf("%-32s p99 lptbus / mpd: %.2f\n", "", a.p99 / b.p99);
    }
    return 0;
}
