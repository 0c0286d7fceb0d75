// libFuzzer target for the MPD front end's catalogue reader: any text as a
// catalogue file, made deep at will. The input is a repeat count, then
// PREFIX, optionally followed by \0 MIDDLE \0 SUFFIX: the text read is
// PREFIX + MIDDLE repeated (count * 4096 times) + SUFFIX, so that a short
// input nests a million levels ("a" + ".a" * n + " = 1"). Traps when the
// reader breaks what lptbusd relies on: an error is one line naming the
// file, a catalogue read is free of control characters. The sanitizers
// (a stack overflow among them) catch the rest.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "lptbusd/mpd/catalogue.h"

using lptbus::mpd::Catalogue;

namespace {

void one_line(const std::string &s, bool tabs_too) {
    for (unsigned char c : s)
        if (c == '\n' || (tabs_too && (c < 0x20 || c == 0x7f))) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t count = size_t(data[0]) * 4096;
    std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string text;
    size_t first = rest.find('\0');
    size_t second = first == std::string_view::npos ? first : rest.find('\0', first + 1);
    if (second == std::string_view::npos) {
        text = rest;
    } else {
        std::string_view middle = rest.substr(first + 1, second - first - 1);
        text.reserve(first + middle.size() * count + rest.size() - second);
        text = rest.substr(0, first);
        for (size_t i = 0; i < count && text.size() < Catalogue::Limits().max_file_bytes; ++i) text += middle;
        text += rest.substr(second + 1);
    }
    Catalogue c;
    std::string error;
    if (!c.load_text(text, "fuzz.toml", &error)) {
        if (error.rfind("fuzz.toml:", 0) != 0) abort();
        one_line(error, false);
        return 0;
    }
    for (int player = 1; player <= Catalogue::max_player; ++player) {
        for (int disc : c.discs(player)) {
            one_line(c.album(player, disc) + c.album_artist(player, disc) + c.date(player, disc) +
                         c.genre(player, disc),
                     true);
            size_t tracks = c.disc(player, disc)->tracks.size();
            for (int t = 1; t <= int(tracks) + 1; ++t) one_line(c.title(player, disc, t) + c.artist(player, disc, t), true);
        }
    }
    return 0;
}
