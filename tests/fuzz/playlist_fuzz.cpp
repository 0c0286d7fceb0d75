// libFuzzer target for the stored playlists' reader: arbitrary bytes as an
// m3u file, and as a playlist's name. Traps when a path read could not be
// a song's path, when more are read than the bound, when what is written
// does not read back the same, or when a name accepted could not be a
// file name of the playlists' folder.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "lptbusd/mpd/playlists.h"

using namespace lptbus::mpd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    const unsigned bound = 16;
    std::vector<std::string> files = read_m3u(text, bound);
    if (files.size() > bound) abort();
    for (const std::string &file : files)
        if (!Queue::valid_file(file) || file[0] == '#') abort();
    if (read_m3u(write_m3u(files), bound) != files) abort();

    if (!playlist_name_problem(text, 200)) {
        if (text.empty() || text[0] == '.' || text.size() > 200 || text.find('/') != std::string_view::npos ||
            text.find('\0') != std::string_view::npos || text.find('\n') != std::string_view::npos)
            abort();
        if (!lptbus::Store::valid_name(std::string(text) + ".m3u")) abort();
    }
    return 0;
}
