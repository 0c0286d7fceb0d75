// The MPD queue engine and its state file at a magazine's scale: a queue
// of 2000 songs (200 discs) and one of MPD's bound, 16384:
//   - the state file's size per song;
//   - a save: the state made and written whole through the state folder
//     (temporary, flush, rename, flush of the folder), p50 and p99, since
//     the player saves after each change; and the making alone, p50;
//   - a load at start, p50 and p99;
//   - plchanges after one change (the scan over the queue);
//   - the slowest edit: a priority for the whole queue in random mode,
//     which moves each song in the order as MPD's does.
//
//   bench/mpd_queue [ROUNDS]
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "lptbusd/mpd/queue.h"
#include "lptbusd/store.h"

using namespace lptbus::mpd;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Paths as the library makes them: a folder per disc, a file per track.
std::vector<std::string> songs(unsigned n) {
    std::vector<std::string> files;
    for (unsigned i = 0; i < n; ++i)
        files.push_back("Disc " + std::to_string(i / 12 + 1) + " - The Harbour Lights - Low Tide/" +
                        std::to_string(i % 12 + 1) + " - Salt and Rope.flac");
    return files;
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 50;
    if (rounds < 1) {
        fprintf(stderr, "usage: mpd_queue [ROUNDS]\n");
        return 2;
    }
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/lptbus-bench-queue-XXXXXX";
    if (!mkdtemp(dir.data())) {
        perror("mpd_queue: mkdtemp");
        return 1;
    }
    std::string error;
    auto store = lptbus::Store::open(lptbus::StateLocation{dir + "/state", false, {}}, &error);
    if (!store) {
        fprintf(stderr, "mpd_queue: %s\n", error.c_str());
        return 1;
    }
    int status = 0;
    for (unsigned n : {2000u, Queue::default_max_length}) {
        Queue q(Queue::default_max_length, 1);
        q.add(songs(n), std::nullopt);
        q.play(n / 2);
        std::vector<double> makes, saves, loads, changes;
        std::string state;
        for (int r = 0; r < rounds; ++r) {
            q.swap(unsigned(r) % n, unsigned(r * 7 + 1) % n);
            Clock::time_point start = Clock::now();
            state = q.save_state();
            makes.push_back(ms_since(start));
            if (!store->write_file("queue.json", state, &error)) {
                fprintf(stderr, "mpd_queue: %s\n", error.c_str());
                status = 1;
                break;
            }
            saves.push_back(ms_since(start));
            uint32_t seen = q.version();
            q.prioritise(Range::one(unsigned(r) % n), uint8_t(r % 200));
            start = Clock::now();
            size_t changed = q.changed_since(seen).size();
            changes.push_back(ms_since(start));
            if (changed != 1) status = 1;
        }
        for (int r = 0; r < std::max(5, rounds / 5); ++r) {
            Queue loaded(Queue::default_max_length, 2);
            Clock::time_point start = Clock::now();
            if (!loaded.load_state(state, &error)) {
                fprintf(stderr, "mpd_queue: the saved state does not load: %s\n", error.c_str());
                return 1;
            }
            loads.push_back(ms_since(start));
        }
        q.set_random(true);
        Clock::time_point start = Clock::now();
        q.prioritise(Range::all(), 255);
        double prio_all = ms_since(start);
        printf("%5u songs: state %zu bytes (%.0f a song); save and write p50 %.2f ms p99 %.2f ms "
               "(making the state p50 %.2f ms); load p50 %.2f ms p99 %.2f ms; plchanges scan p99 %.3f ms; "
               "prio of all in random mode %.0f ms\n",
               n, state.size(), double(state.size()) / n, percentile(saves, 0.5), percentile(saves, 0.99),
               percentile(makes, 0.5),
               percentile(loads, 0.5), percentile(loads, 0.99), percentile(changes, 0.99), prio_all);
    }
    store.reset();
    std::filesystem::remove_all(dir);
    return status;
}
