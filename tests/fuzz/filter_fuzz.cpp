// libFuzzer target for the MPD library's filters: the input's first byte
// chooses find or search, the rest is arguments, one a line, read as a
// filter (old pairs and expressions) and run on a small library. Traps
// when a result breaks what the filters promise: an error comes with a
// message and success without one; a window is a slice of the whole
// answer; an expression and its negation split the library between them;
// list and count see the songs find sees. The sanitizers catch the rest
// (a stack overflow from nesting among them).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "lptbusd/mpd/filter.h"
#include "lptbusd/mpd/library.h"

using namespace lptbus::mpd;

namespace {

const Library &library() {
    static Library lib = [] {
        struct Track {
            const char *artist, *album, *title, *date;
        } tracks[] = {
            {"The Harbour Lights", "Low Tide", "Slipway", "1998"},
            {"June Amis", "Low Tide", "Salt and Rope", "1998"},
            {"Orbital Hum", "Night Drive", "Sodium Lamps", "2003-10-06"},
            {"", "", "Track 1", ""},
            {"", "Straße Ärger", "ÉCOLE", ""},
            {"Carla Frey", "Low Tide", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!", "2001"},
        };
        std::vector<Library::Disc> discs;
        unsigned slot = 0;
        for (auto &t : tracks) {
            Library::Disc d;
            d.slot = ++slot;
            d.modified = 1700000000 + slot;
            Song s;
            s.file = Library::song_path(slot, 1);
            s.duration = 60.0 * slot;
            s.modified = d.modified;
            for (auto tag : {std::make_pair("Artist", t.artist), std::make_pair("Album", t.album),
                             std::make_pair("Title", t.title), std::make_pair("Date", t.date)})
                if (*tag.second)
                    s.tags.emplace_back(tag.first, tag.second);
            s.tags.emplace_back("Track", "1");
            d.songs.push_back(s);
            discs.push_back(std::move(d));
        }
        Library l;
        l.assign(std::move(discs), 1700000100);
        return l;
    }();
    return lib;
}

// The songs a filter selects, as indices into the library; false when the
// query was refused.
bool selected(const Filter &f, std::vector<size_t> &out, size_t start = 0, size_t end = SIZE_MAX) {
    std::vector<const IndexedSong *> songs;
    Error error;
    bool ok = library().select(&f, Library::Order{}, start, end, songs, error);
    if (ok != error.message.empty())
        abort();
    out.clear();
    for (auto *s : songs)
        out.push_back(static_cast<size_t>(s - library().songs().data()));
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const bool fold = data[0] & 1;
    std::vector<std::string> args;
    std::string arg;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == '\n') {
            args.push_back(arg);
            arg.clear();
        } else {
            arg += static_cast<char>(data[i]);
        }
    }
    args.push_back(arg);

    Filter filter;
    std::string error;
    bool parsed = filter.parse(args, 0, args.size(), fold, &error);
    if (parsed != error.empty())
        abort();
    if (!parsed)
        return 0;

    std::vector<size_t> all, part;
    if (!selected(filter, all))
        return 0;
    // A window is a slice of the whole answer.
    const size_t start = data[0] >> 4 & 3, end = start + (data[0] >> 6);
    Filter again;
    if (!again.parse(args, 0, args.size(), fold, &error) || !selected(again, part, start, end))
        abort();
    std::vector<size_t> slice(all.begin() + static_cast<std::ptrdiff_t>(std::min(start, all.size())),
                              all.begin() + static_cast<std::ptrdiff_t>(std::min(end, all.size())));
    if (part != slice)
        abort();

    // One expression and its negation split the songs between them (in
    // the folder of its base, which the negation keeps).
    if (args.size() == 1 && !args[0].empty() && args[0][0] == '(' && !filter.base()) {
        Filter negation;
        std::vector<std::string> negated = {"(!" + args[0] + ")"};
        if (negation.parse(negated, 0, 1, fold, &error)) {
            std::vector<size_t> rest;
            if (selected(negation, rest)) {
                if (all.size() + rest.size() != library().songs().size())
                    abort();
                for (size_t i : rest)
                    for (size_t j : all)
                        if (i == j)
                            abort();
            }
        }
    }

    // count and list see the same songs.
    Filter counted;
    counted.parse(args, 0, args.size(), fold, &error);
    std::map<std::string_view, Library::Tally> groups;
    Library::Tally total;
    Error e;
    if (library().count(&counted, TagType::album, groups, total, e)) {
        unsigned long in_groups = 0;
        for (auto &g : groups)
            in_groups += g.second.songs;
        if (total.songs != all.size() || in_groups != all.size())
            abort();
    }
    Filter listed;
    listed.parse(args, 0, args.size(), fold, &error);
    Library::Table table;
    if (library().unique({TagType::album_artist, TagType::title}, &listed, table, e) && table.rows() > all.size())
        abort();
    return 0;
}
