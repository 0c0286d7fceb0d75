/*
 * Keeps a user's playlists as .m3u files in a Store folder and turns what the Store reports into
 * the protocol's errors. An operation on a name first passes check(), then asks reserved(), and
 * after that touches the folder. An edit of a playlist's songs reads the whole file into a vector,
 * changes the vector and writes the whole text back, so nothing about a playlist is cached between
 * calls. read_m3u() and write_m3u() are the two halves of that round trip. An empty optional means
 * success throughout.
 */
#include "lptbusd/mpd/playlists.h"

#include <time.h>

#include <algorithm>

namespace lptbus {
namespace mpd {

namespace {

constexpr std::string_view suffix = ".m3u";

// The suffix is added after the name has been checked, so the byte limit counts the name alone:
// 200 bytes of name make a file name of 204.
std::string file_name(std::string_view name) { return std::string(name) + std::string(suffix); }

Error bad_name() { return Error{Ack::arg, "Bad playlist name"}; }
Error no_such_playlist() { return Error{Ack::no_exist, "No such playlist"}; }
Error read_only() { return Error{Ack::arg, "Playlist is read-only"}; }
Error too_large() { return Error{Ack::playlist_max, "Stored playlist is too large"}; }
Error failed(const std::string &why) { return Error{Ack::system, why}; }

}  // namespace

// The first rule that fails gives the reason, and the empty name must be ruled out first because
// the next test looks at name[0]. Refusing '/' keeps the name to a single file in the folder, and
// refusing a leading '.' rules out "..".
std::optional<std::string> playlist_name_problem(std::string_view name, size_t max_bytes) {
    if (name.empty()) return "empty";
    if (name[0] == '.') return "starts with '.'";
    if (name.find('/') != std::string_view::npos) return "holds '/'";
    if (name.size() > max_bytes) return "longer than " + std::to_string(max_bytes) + " bytes";
    // The rules of a song's path: UTF-8 without control characters.
    if (!Queue::valid_file(name)) return "not UTF-8, or holds a control character";
    return std::nullopt;
}

std::vector<std::string> read_m3u(std::string_view text, unsigned max_length) {
    std::vector<std::string> files;
    while (!text.empty() && files.size() < max_length) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a newline the line is the rest of the text, and the text is then used up;
        // otherwise the newline goes with the line. One of the two happens on each pass, so the
        // loop ends.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A byte order mark: at the start of the file, or of a file
        // joined to another.
        while (line.substr(0, 3) == "\xef\xbb\xbf") line.remove_prefix(3);
        // Tested after the byte order marks are gone, so a marked "#EXTM3U" is still seen as a
        // comment. The text "#EXTM3U\r\na.mp3\r\n" gives the one path "a.mp3".
        if (line.empty() || line[0] == '#' || !Queue::valid_file(line)) continue;
        files.emplace_back(line);
    }
    return files;
}

// The last path gets its newline too, so the text can be added to or joined without two paths
// running together. An empty list gives an empty text, which is how clear() leaves a playlist that
// exists but has no songs.
std::string write_m3u(const std::vector<std::string> &files) {
    std::string text;
    for (const std::string &file : files) {
        text += file;
        text += '\n';
    }
    return text;
}

// Of five songs, 1:3 keeps the second and third; 7:9 is clipped to 5:5 and keeps none. Clipping
// start against the clipped end also makes a backward range empty.
void keep_range(std::vector<std::string> &files, Range range) {
    size_t end = std::min<size_t>(range.end, files.size());
    size_t start = std::min<size_t>(range.start, end);
    // The tail goes first: erasing the front would shift the songs and make end point at the wrong
    // one.
    files.erase(files.begin() + long(end), files.end());
    files.erase(files.begin(), files.begin() + long(start));
}

std::string iso8601_utc(int64_t seconds) {
    time_t t = time_t(seconds);
    struct tm tm;
    char text[64];
    // gmtime_r fills the caller's own struct and gives UTC, which the literal Z states. A time
    // that cannot be converted or does not fit the buffer gives an empty string.
    if (!gmtime_r(&t, &tm) || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "";
    return text;
}

PlaylistStore::PlaylistStore(Store &folder, PlaylistLimits limits, Reserved reserved)
    : folder_(folder), limits_(limits), reserved_(std::move(reserved)) {}

// The detailed reason is dropped here: clients get one fixed message whichever rule the name
// broke.
std::optional<Error> PlaylistStore::check(std::string_view name) const {
    if (playlist_name_problem(name, limits_.max_name_bytes)) return bad_name();
    return std::nullopt;
}

// The output is emptied first, so after an error the caller does not see an earlier list. With
// missing_is_empty an absent file counts as an empty playlist, which lets add() create one by
// writing it.
std::optional<Error> PlaylistStore::read(std::string_view name, std::vector<std::string> &out,
                                         bool missing_is_empty) const {
    out.clear();
    std::string text, why;
    switch (folder_.read_file(file_name(name), limits_.max_file_bytes, text, &why)) {
    case Store::Read::ok:
        out = read_m3u(text, limits_.max_length);
        return std::nullopt;
    case Store::Read::missing:
        if (missing_is_empty) return std::nullopt;
        return no_such_playlist();
    case Store::Read::failed:
        break;
    }
    return failed(why);
}

std::optional<Error> PlaylistStore::write(std::string_view name, const std::vector<std::string> &files) {
    std::string why;
    if (!folder_.write_file(file_name(name), write_m3u(files), &why)) return failed(why);
    return std::nullopt;
}

std::optional<Error> PlaylistStore::list(std::vector<Info> &out) const {
    out.clear();
    std::vector<Store::Entry> entries;
    std::string why;
    if (!folder_.list(entries, &why)) return failed(why);
    for (const Store::Entry &entry : entries) {
        std::string_view file = entry.name;
        // The length test comes first so that the subtraction after it cannot wrap around, and it
        // also drops a file called just ".m3u", which would have an empty name.
        if (file.size() <= suffix.size() || file.substr(file.size() - suffix.size()) != suffix) continue;
        std::string_view name = file.substr(0, file.size() - suffix.size());
        // Only the files this store could have made.
        if (check(name) || reserved(name)) continue;
        out.push_back(Info{std::string(name), iso8601_utc(entry.mtime)});
    }
    return std::nullopt;
}

// A reserved name is reported as missing here, while the edits report it as read-only.
std::optional<Error> PlaylistStore::songs(std::string_view name, std::vector<std::string> &out) const {
    out.clear();
    if (auto error = check(name)) return error;
    if (reserved(name)) return no_such_playlist();
    return read(name, out, false);
}

std::optional<Error> PlaylistStore::load(std::string_view name, Range range, std::vector<std::string> &out) const {
    if (auto error = songs(name, out)) return error;
    keep_range(out, range);
    return std::nullopt;
}

std::optional<Error> PlaylistStore::save(std::string_view name, const std::vector<std::string> &files) {
    if (auto error = check(name)) return error;
    const Error exists{Ack::exist, "Playlist already exists"};
    if (reserved(name)) return exists;
    if (files.size() > limits_.max_length) return too_large();
    std::string why;
    // The false asks for no replacing, and a taken name comes back as Write::exists. The test and
    // the write are thus one call to the folder, instead of an exists() that could be out of date
    // by the time of the write.
    switch (folder_.write_file(file_name(name), write_m3u(files), false, &why)) {
    case Store::Write::ok:
        return std::nullopt;
    case Store::Write::exists:
        return exists;
    case Store::Write::failed:
        break;
    }
    return failed(why);
}

std::optional<Error> PlaylistStore::remove(std::string_view name) {
    if (auto error = check(name)) return error;
    if (reserved(name)) return read_only();
    std::string why;
    switch (folder_.remove_file(file_name(name), &why)) {
    case Store::Read::ok:
        return std::nullopt;
    case Store::Read::missing:
        return no_such_playlist();
    case Store::Read::failed:
        break;
    }
    return failed(why);
}

std::optional<Error> PlaylistStore::rename(std::string_view from, std::string_view to) {
    if (auto error = check(from)) return error;
    if (auto error = check(to)) return error;
    const Error exists{Ack::exist, "Playlist exists already"};
    // As MPD: a name taken is told before a playlist missing.
    if (reserved(to) || folder_.exists(file_name(to))) return exists;
    if (reserved(from)) return read_only();
    std::string why;
    switch (folder_.rename_file(file_name(from), file_name(to), &why)) {
    case Store::Rename::ok:
        return std::nullopt;
    case Store::Rename::missing:
        return no_such_playlist();
    case Store::Rename::exists:
        // The name can still be taken between the exists() above and this call, so the same error
        // is given from here.
        return exists;
    case Store::Rename::failed:
        break;
    }
    return failed(why);
}

std::optional<Error> PlaylistStore::add(std::string_view name, const std::vector<std::string> &files,
                                        std::optional<unsigned> position) {
    if (auto error = check(name)) return error;
    if (reserved(name)) return read_only();
    for (const std::string &file : files)
        if (!Queue::valid_file(file)) return Error{Ack::arg, "Malformed URI"};
    std::vector<std::string> list;
    if (auto error = read(name, list, true)) return error;
    if (position && *position > list.size()) return Error{Ack::arg, "Bad position"};
    // Placed after the position test, so a bad position is reported even with nothing to add.
    // Returning before the write also means that an empty list does not create the playlist.
    if (files.empty()) return std::nullopt;
    // The inner min keeps the subtraction from wrapping when the stored list is already at the
    // limit or past it. With a limit of 100 and 98 songs stored, two more fit and three are
    // refused before anything is written.
    if (files.size() > limits_.max_length - std::min<size_t>(list.size(), limits_.max_length)) return too_large();
    list.insert(position ? list.begin() + *position : list.end(), files.begin(), files.end());
    return write(name, list);
}

std::optional<Error> PlaylistStore::remove_songs(std::string_view name, Range range) {
    if (auto error = check(name)) return error;
    if (reserved(name)) return read_only();
    std::vector<std::string> list;
    if (auto error = read(name, list, false)) return error;
    // A start equal to the length is accepted as an empty range: with five songs 5:9 changes
    // nothing, while 6:9 is an error.
    if (range.start > list.size()) return Error{Ack::arg, "Bad song index"};
    size_t end = std::min<size_t>(range.end, list.size());
    if (range.start >= end) return std::nullopt;
    list.erase(list.begin() + range.start, list.begin() + end);
    return write(name, list);
}

std::optional<Error> PlaylistStore::move_song(std::string_view name, unsigned from, unsigned to) {
    if (auto error = check(name)) return error;
    // As MPD: a move to the same place is done at once, whatever the name.
    if (from == to) return std::nullopt;
    if (reserved(name)) return read_only();
    std::vector<std::string> list;
    if (auto error = read(name, list, false)) return error;
    if (from >= list.size() || to >= list.size()) return Error{Ack::arg, "Bad range"};
    // The path is taken out before its place is erased, and `to` counts places after that removal:
    // moving 0 to 2 in A B C D gives B C A D. Since `to` is below the old length, the insert lands
    // at the end at the furthest.
    std::string file = std::move(list[from]);
    list.erase(list.begin() + from);
    list.insert(list.begin() + to, std::move(file));
    return write(name, list);
}

std::optional<Error> PlaylistStore::clear(std::string_view name) {
    if (auto error = check(name)) return error;
    if (reserved(name)) return read_only();
    // write() would create a missing file, so the playlist's existence has to be asked for first.
    if (!folder_.exists(file_name(name))) return no_such_playlist();
    return write(name, {});
}

}  // namespace mpd
}  // namespace lptbus
