/*
 * Turns the user's TOML text into a map of discs keyed by player and slot, and answers lookups
 * from it. Loading runs in a fixed order: the file is read whole under a size bound, ascii_text
 * measures its nesting and rewrites it in ASCII, toml++ parses that, and read_catalogue walks the
 * tree into a local map. Members are assigned only after the last step has succeeded. The readers
 * report a failure as false with a Bad, whose line load_text puts into its one-line message.
 * Lookups all go through disc(), while cover images stay on disk and are read at each request by
 * the same bounded reader as the catalogue.
 */
#include "lptbusd/mpd/catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <toml++/toml.h>

namespace lptbus {
namespace mpd {

namespace {

// A failure while reading the file: the line it concerns and why.
struct Bad {
    int line;
    std::string why;
};

// The position toml++ keeps is one in the rewritten text. It can be shown to the user as the
// file's line because ascii_text drops and adds no newline.
Bad bad(const toml::node &node, std::string why) { return {int(node.source().begin.line), std::move(why)}; }
Bad bad(const toml::key &key, std::string why) { return {int(key.source().begin.line), std::move(why)}; }

// Opens a file for reading on a descriptor above standard error.
int open_file(const std::string &path) {
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Neither changes how a regular file is read, and
    // read_file turns the other kinds away once they are open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // open gives the lowest free descriptor, so 0 to 2 come back when a standard stream is closed.
    // Left there, the file would take the place of that stream for whatever else in the process
    // uses it.
    if (fd >= 0 && fd <= 2) {
        int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        // close may overwrite errno, and when fcntl failed the caller still builds its message
        // from it.
        int saved = errno;
        ::close(fd);
        errno = saved;
        fd = high;
    }
    return fd;
}

// Reads a regular file of at most `limit` bytes; false with a cause.
bool read_file(const std::string &path, size_t limit, std::string *bytes, std::string *why) {
    int fd = open_file(path);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = false;
    // Type and size are asked of the open descriptor, not of the path, so they belong to the very
    // file that is read below.
    if (::fstat(fd, &st) != 0) {
        *why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
    } else if (size_t(st.st_size) > limit) {
        *why = "larger than " + std::to_string(limit) + " bytes";
    } else {
        // Cleared only once the file has passed the checks. A read that fails midway leaves the
        // part read so far, so the content counts only when the result is true.
        bytes->clear();
        char buffer[65536];
        ok = true;
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *why = std::strerror(errno);
                ok = false;
                break;
            }
            if (n == 0) break;
            // The file may have grown since fstat, so the bound is applied again to what really
            // arrives, and before the append: with a limit of 10, 8 bytes held and 4 just read, 12
            // is too many and the 4 are not added.
            if (bytes->size() + size_t(n) > limit) {
                *why = "larger than " + std::to_string(limit) + " bytes";
                ok = false;
                break;
            }
            bytes->append(buffer, size_t(n));
        }
    }
    ::close(fd);
    return ok;
}

// A slot or player number written as a key: digits only, in range.
bool number_key(const toml::key &key, int max, int *n) {
    std::string_view s = key.str();
    // Three digits keep v at 999 or less, so the sum below cannot overflow. Leading zeros are
    // taken: "012" reads as 12. On false *n is not written.
    if (s.empty() || s.size() > 3) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > max) return false;
    *n = v;
    return true;
}

// A text for an MPD response: one line, no control characters.
bool text(const toml::node &node, const std::string &what, std::string *out, Bad *error) {
    const std::string *s = node.is_string() ? &node.as_string()->get() : nullptr;
    if (!s) {
        *error = bad(node, what + " must be a string");
        return false;
    }
    // The unsigned type matters: where char is signed, the bytes of a UTF-8 character would be
    // negative and would count as control characters. An empty string passes, and lookups then
    // treat it as not given.
    for (unsigned char c : *s) {
        if (c < 0x20 || c == 0x7f) {
            *error = bad(node, what + " must be one line without control characters");
            return false;
        }
    }
    *out = *s;
    return true;
}

// What the text is refused for before the parser reads it: where (its
// line) and why; line 0 when nothing.
struct Refusal {
    int line = 0;
    std::string why;
};

// The code point of the UTF-8 sequence at text[i] (advancing i past it),
// or -1 when it is not one: overlong, a surrogate, past U+10FFFF, cut.
long utf8_at(std::string_view text, size_t &i) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    // The first byte tells how many follow. 0xc0 and 0xc1 could only begin overlong forms, 0xf5
    // and up would pass U+10FFFF, and 0x80 to 0xbf only continue a sequence. ASCII gives -1 too,
    // so callers ask only for bytes from 0x80.
    int more = b >= 0xc2 && b <= 0xdf ? 1 : b >= 0xe0 && b <= 0xef ? 2 : b >= 0xf0 && b <= 0xf4 ? 3 : -1;
    if (more < 0 || i + size_t(more) >= text.size()) return -1;
    // The mask keeps the first byte's payload: 0x1f, 0x0f or 0x07 for one, two or three bytes
    // more. For C3 A9, 0xC3 gives 3, and 3 << 6 | 0x29 is 0xE9.
    long c = b & (0x3f >> more);
    for (int k = 1; k <= more; ++k) {
        unsigned char next = static_cast<unsigned char>(text[i + size_t(k)]);
        if ((next & 0xc0) != 0x80) return -1;
        c = c << 6 | (next & 0x3f);
    }
    // The smallest code point each length may carry, by the count of bytes that follow. E0 80 80
    // decodes to 0, below 0x800, and is refused as overlong.
    static const long least[] = {0, 0x80, 0x800, 0x10000};
    if (c < least[more] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return -1;
    // The index moves only on success, so after -1 it still stands at the bad byte.
    i += size_t(more) + 1;
    return c;
}

// Makes the text that toml++ reads, and refuses what it must never meet:
//   - nesting deeper than `limit`: the parser recurses as deep as the text
//     nests. The figure is a table header's dotted parts, then a key's
//     dotted parts and the open brackets of inline tables and arrays in its
//     value, added up. A dot outside strings and comments always counts (a
//     float's too), so the figure is never below the real depth;
//   - any character beyond ASCII: toml++'s test for Unicode white space is
//     undefined for some of them, and it makes that test where it pleases.
//     Inside strings they are written as escapes (a literal string becomes
//     a basic one of the same text), in comments they are dropped, and
//     elsewhere TOML has none, so there the text is refused.
// Lines stay where they were, so the parser's line numbers are the file's.
Refusal ascii_text(std::string_view text, int limit, std::string &out) {
    int line = 1, header = 0, open = 0, dots = 0;
    bool line_start = true;
    // The 1 is for the key itself. Under [player.1.disc.2] the header is 4, and a title inside
    // tracks = [ { has two brackets open, so 4 + 2 + 0 + 1 = 7, which a limit of 7 still takes.
    auto too_deep = [&] { return header + open + dots + 1 > limit; };
    auto deep = [&] { return Refusal{line, "nested more than " + std::to_string(limit) + " levels deep"}; };
    size_t i = 0, n = text.size();
    out.clear();
    out.reserve(n + n / 8);
    // Copies the character beyond ASCII at i as an escape; false when it is
    // not UTF-8.
    auto escape = [&] {
        long c = utf8_at(text, i);
        if (c < 0) return false;
        char buf[16];
        std::snprintf(buf, sizeof buf, c <= 0xffff ? "\\u%04lX" : "\\U%08lX", c);
        out += buf;
        return true;
    };
    // Copies a string that begins at i; counts the lines it spans.
    auto copy_string = [&]() -> Refusal {
        char q = text[i];
        // An empty string is also two quotes in a row, so only a third one makes the triple form.
        bool triple = i + 2 < n && text[i + 1] == q && text[i + 2] == q;
        bool literal = q == '\'';
        // Both kinds of string come out in double quotes, because a literal string has no escapes
        // and could not hold the ones written for characters beyond ASCII.
        out.append(triple ? 3 : 1, '"');
        i += triple ? 3 : 1;
        while (i < n) {
            char c = text[i];
            if (static_cast<unsigned char>(c) >= 0x80) {
                if (!escape()) return {line, "not UTF-8"};
                continue;
            }
            if (c == q && (!triple || (i + 2 < n && text[i + 1] == q && text[i + 2] == q))) {
                out.append(triple ? 3 : 1, '"');
                i += triple ? 3 : 1;
                return {};
            }
            if (c == '\\' && !literal) {
                // An escape is copied as it is, but of a character beyond
                // ASCII, which no escape takes.
                if (i + 1 < n && static_cast<unsigned char>(text[i + 1]) >= 0x80)
                    return {line, "an escape of a character beyond ASCII"};
                out += c;
                // The character after the backslash goes along in the same step, so an escaped
                // quote does not end the string. A newline is left for the next round, which
                // counts the line.
                if (++i < n && text[i] != '\n') out += text[i++];
                continue;
            }
            // In a literal string these two are plain characters, but in the basic string it
            // becomes they would start an escape or end it. The path 'C:\new' is written as
            // "C:\\new" and keeps its text.
            if (literal && (c == '\\' || c == '"')) out += '\\';
            if (c == '\n') {
                ++line;
                if (!triple) return {};  // a broken string: the parser says so
            }
            out += c;
            ++i;
        }
        // The text ended inside the string. That is no refusal here: the parser meets the same
        // unclosed string and reports it.
        return {};
    };
    while (i < n) {
        char c = text[i];
        if (c == '\n') {
            ++line;
            line_start = true;
            if (open == 0) dots = 0;
            out += c;
            ++i;
            continue;
        }
        // line_start is left as it is, so an indented table header is still known as one.
        if (c == ' ' || c == '\t' || c == '\r') {
            out += c;
            ++i;
            continue;
        }
        if (c == '#') {
            // The newline is not consumed, so the main loop counts it and resets its state for the
            // next line.
            for (; i < n && text[i] != '\n'; ++i)
                if (static_cast<unsigned char>(text[i]) < 0x80) out += text[i];
            continue;
        }
        if (static_cast<unsigned char>(c) >= 0x80) return {line, "a character beyond ASCII outside a string"};
        if (c == '"' || c == '\'') {
            line_start = false;
            Refusal r = copy_string();
            // line starts at 1 and only grows, so a refusal's line is never 0 and can serve as the
            // test.
            if (r.line) return r;
            continue;
        }
        // A bracket is a header only as the first thing on a line with no bracket open. In a = [
        // the key comes first, and a line that begins with [ inside an array has open above 0, so
        // both are counted as arrays.
        if (c == '[' && open == 0 && line_start) {
            // A table header, [a.b.c] or [[a.b.c]] (an array of tables is
            // one level more): its parts are the depth of what follows.
            header = 1;
            dots = 0;
            out += text[i++];
            if (i < n && text[i] == '[') {
                ++header;
                out += text[i++];
            }
            while (i < n && text[i] != ']' && text[i] != '\n') {
                if (static_cast<unsigned char>(text[i]) >= 0x80) return {line, "a character beyond ASCII outside a string"};
                // A quoted part is copied whole, so a dot in it adds no level and a ] in it does
                // not end the header.
                if (text[i] == '"' || text[i] == '\'') {
                    Refusal r = copy_string();
                    if (r.line) return r;
                    continue;
                }
                // [player.1.disc.2] starts at 1 and has three dots, which makes 4. [[a.b]] starts
                // at 2 and has one, which makes 3.
                if (text[i] == '.') ++header;
                if (too_deep()) return deep();
                out += text[i++];
            }
            line_start = false;
            continue;
        }
        line_start = false;
        if (c == '[' || c == '{') {
            ++open;
            dots = 0;
        } else if (c == ']' || c == '}') {
            // The ] that closes a table header comes here too, with nothing open, so the count
            // must be kept from going below zero.
            if (open > 0) --open;
            dots = 0;
        } else if (c == '=' || c == ',') {
            dots = 0;
        } else if (c == '.') {
            ++dots;
        }
        if (too_deep()) return deep();
        out += c;
        ++i;
    }
    return {};
}

}  // namespace

std::string Catalogue::configured_path(bool *named) {
    const char *given = std::getenv("LPTBUS_MPD_CATALOGUE");
    const char *config = std::getenv("XDG_CONFIG_HOME"), *home = std::getenv("HOME");
    *named = given && *given;
    // A variable set to nothing counts as unset, as do the two below. With only HOME=/home/u the
    // result is /home/u/.config/lptbus/catalogue.toml.
    if (*named) return given;
    if (config && *config) return std::string(config) + "/lptbus/catalogue.toml";
    if (home && *home) return std::string(home) + "/.config/lptbus/catalogue.toml";
    return "";
}

namespace {

// A track is either a bare title or a table. What a table leaves out stays "", which title() and
// artist() replace with their fallbacks. The number t counts from 1 and serves only the messages.
bool read_track(const toml::node &node, int t, Catalogue::Track *track, Bad *error) {
    std::string what = "track " + std::to_string(t);
    if (node.is_string()) return text(node, what, &track->title, error);
    const toml::table *fields = node.as_table();
    if (!fields) {
        *error = bad(node, what + " must be a title or a table with title and artist");
        return false;
    }
    // An unknown key is an error, not ignored, so a misspelt one is shown with its line and does
    // not silently leave a field empty.
    for (auto &&[key, value] : *fields) {
        if (key.str() == "title") {
            if (!text(value, what + "'s title", &track->title, error)) return false;
        } else if (key.str() == "artist") {
            if (!text(value, what + "'s artist", &track->artist, error)) return false;
        } else {
            *error = bad(key, "unknown key '" + std::string(key.str()) + "' in " + what + " (title, artist)");
            return false;
        }
    }
    return true;
}

// 1998-05-02.
std::string date_text(const toml::date &d) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u", unsigned(d.year), unsigned(d.month), unsigned(d.day));
    return buffer;
}

// Fields go straight into *disc, so a failure leaves it half filled. That does no harm, since
// load_text then drops the whole map it belongs to.
bool read_disc(const toml::table &fields, const std::filesystem::path &folder, Catalogue::Disc *disc, Bad *error) {
    for (auto &&[key, value] : fields) {
        const std::string k(key.str());
        if (k == "artist") {
            if (!text(value, "artist", &disc->artist, error)) return false;
        } else if (k == "album") {
            if (!text(value, "album", &disc->album, error)) return false;
        } else if (k == "genre") {
            if (!text(value, "genre", &disc->genre, error)) return false;
        } else if (k == "date") {
            // A year, a text, or a TOML date (a date-time gives its date:
            // the time of day means nothing for a disc).
            if (auto year = value.as_integer()) {
                disc->date = std::to_string(year->get());
            } else if (auto day = value.as_date()) {
                disc->date = date_text(day->get());
            } else if (auto moment = value.as_date_time()) {
                disc->date = date_text(moment->get().date);
            } else if (!value.is_string()) {
                *error = bad(value, "date must be a year, a date or a string");
                return false;
            } else if (!text(value, "date", &disc->date, error)) {
                // Reached only when the string is refused: a good one was already stored by the
                // condition itself.
                return false;
            }
        } else if (k == "cover") {
            std::string cover;
            if (!text(value, "cover", &cover, error)) return false;
            if (cover.empty()) {
                *error = bad(value, "cover must name a file");
                return false;
            }
            // The path is worked out as text, without touching the disk: from the folder
            // /home/u/music, "../art/a.jpg" gives /home/u/art/a.jpg. A cover that does not exist
            // therefore does not fail the load and shows only in read_cover.
            std::filesystem::path p(cover);
            disc->cover = (p.is_absolute() ? p : folder / p).lexically_normal().string();
        } else if (k == "tracks") {
            const toml::array *tracks = value.as_array();
            if (!tracks) {
                *error = bad(value, "tracks must be a list of titles");
                return false;
            }
            // Checked before the resize, so the list's length in the file does not decide how much
            // is allocated.
            if (tracks->size() > size_t(Catalogue::max_number)) {
                *error = bad(value, "more than " + std::to_string(Catalogue::max_number) + " tracks");
                return false;
            }
            // Sized once before the loop, so each track is filled in place at its own index, track
            // 1 at 0.
            disc->tracks.resize(tracks->size());
            for (size_t i = 0; i < tracks->size(); ++i)
                if (!read_track((*tracks)[i], int(i + 1), &disc->tracks[i], error)) return false;
        } else {
            *error = bad(key, "unknown key '" + k + "' (artist, album, date, genre, cover, tracks)");
            return false;
        }
    }
    return true;
}

using Discs = std::map<std::pair<int, int>, Catalogue::Disc>;

// Goes down player, N, disc, M and checks at each level that the value is a table, since a text
// such as player = 3 parses well. An empty root passes and gives an empty catalogue.
bool read_catalogue(const toml::table &root, const std::filesystem::path &folder, Discs *discs, Bad *error) {
    for (auto &&[key, value] : root) {
        if (key.str() != "player") {
            *error = bad(key, "unknown key '" + std::string(key.str()) + "' (the catalogue holds [player.N.disc.M])");
            return false;
        }
        const toml::table *players = value.as_table();
        if (!players) {
            *error = bad(value, "player must be a table of players 1 to 3");
            return false;
        }
        for (auto &&[pkey, pvalue] : *players) {
            int player;
            if (!number_key(pkey, Catalogue::max_player, &player)) {
                *error = bad(pkey, "player '" + std::string(pkey.str()) + "' is not 1 to 3");
                return false;
            }
            const toml::table *pfields = pvalue.as_table();
            if (!pfields) {
                *error = bad(pvalue, "player " + std::to_string(player) + " must be a table");
                return false;
            }
            for (auto &&[dkey, dvalue] : *pfields) {
                if (dkey.str() != "disc") {
                    *error = bad(dkey, "unknown key '" + std::string(dkey.str()) + "' in player " +
                                           std::to_string(player) + " (disc)");
                    return false;
                }
                const toml::table *slots = dvalue.as_table();
                if (!slots) {
                    *error = bad(dvalue, "disc must be a table of discs 1 to 201");
                    return false;
                }
                for (auto &&[skey, svalue] : *slots) {
                    int slot;
                    if (!number_key(skey, Catalogue::max_number, &slot)) {
                        *error = bad(skey, "disc '" + std::string(skey.str()) + "' is not 1 to 201");
                        return false;
                    }
                    const toml::table *fields = svalue.as_table();
                    if (!fields) {
                        *error = bad(svalue, "disc " + std::to_string(slot) + " must be a table");
                        return false;
                    }
                    // The subscript creates the entry before its fields are read, so a disc table
                    // with nothing in it still counts as named: disc() finds it and discs() lists
                    // it.
                    if (!read_disc(*fields, folder, &(*discs)[{player, slot}], error)) return false;
                }
            }
        }
    }
    return true;
}

}  // namespace

bool Catalogue::load(const std::string &path, std::string *error) {
    std::string bytes, why;
    // There is no line to name when the file cannot be read, so this message is only the path and
    // the cause.
    if (!read_file(path, limits.max_file_bytes, &bytes, &why)) {
        *error = path + ": " + why;
        return false;
    }
    return load_text(bytes, path, error);
}

bool Catalogue::load_text(std::string_view bytes, const std::string &path, std::string *error) {
    std::string ascii;
    // This must come before the parse: its depth test has to refuse the text before the parser
    // recurses into it.
    Refusal refusal = ascii_text(bytes, limits.max_depth, ascii);
    if (refusal.line) {
        *error = path + ":" + std::to_string(refusal.line) + ": " + refusal.why;
        return false;
    }
    toml::table root;
    try {
        root = toml::parse(ascii, path);
    } catch (const toml::parse_error &e) {
        std::string why(e.description());
        for (char &c : why)
            if (static_cast<unsigned char>(c) < 0x20) c = ' ';  // one line, whatever the parser says
        *error = path + ":" + std::to_string(e.source().begin.line) + ": " + why;
        return false;
    }
    std::error_code ec;
    // A relative path is resolved against the working directory of this moment, so stored cover
    // paths stay right if the directory changes later. The error_code form reports a failure
    // instead of throwing.
    std::filesystem::path folder = std::filesystem::absolute(std::filesystem::path(path), ec).parent_path();
    if (ec) {
        *error = path + ": " + ec.message();
        return false;
    }
    Discs discs;
    Bad bad{0, ""};
    if (!read_catalogue(root, folder, &discs, &bad)) {
        *error = path + ":" + std::to_string(bad.line) + ": " + bad.why;
        return false;
    }
    // Nothing after this point returns false, so the discs and the path change together or not at
    // all.
    discs_ = std::move(discs);
    path_ = path;
    return true;
}

bool Catalogue::reload(std::string *error) {
    if (path_.empty()) {
        *error = "no catalogue was loaded";
        return false;
    }
    // The copy keeps load's parameter apart from path_, which load_text writes on success.
    std::string path = path_;
    return load(path, error);
}

// The pointer leads into the map and ends with the next load that succeeds, so it must not be kept
// across one.
const Catalogue::Disc *Catalogue::disc(int player, int disc) const {
    auto it = discs_.find({player, disc});
    return it == discs_.end() ? nullptr : &it->second;
}

std::string Catalogue::album(int player, int n) const {
    const Disc *d = disc(player, n);
    // A slot that is not in the file and a disc without an album end the same way: for slot 12
    // both give "Disc 12".
    return d && !d->album.empty() ? d->album : "Disc " + std::to_string(n);
}

std::string Catalogue::title(int player, int n, int track) const {
    const Disc *d = disc(player, n);
    // Track numbers count from 1 and the vector from 0. The test for at least 1 comes first
    // because 0 would otherwise index before the first element. With four tracks listed, track 5
    // gives "Track 5".
    if (d && track >= 1 && size_t(track) <= d->tracks.size() && !d->tracks[size_t(track - 1)].title.empty())
        return d->tracks[size_t(track - 1)].title;
    return "Track " + std::to_string(track);
}

std::string Catalogue::artist(int player, int n, int track) const {
    const Disc *d = disc(player, n);
    if (!d) return "";
    if (track >= 1 && size_t(track) <= d->tracks.size() && !d->tracks[size_t(track - 1)].artist.empty())
        return d->tracks[size_t(track - 1)].artist;
    // Also the answer for a track beyond those listed: the disc's artist holds for the whole disc.
    return d->artist;
}

std::string Catalogue::album_artist(int player, int n) const {
    const Disc *d = disc(player, n);
    return d ? d->artist : "";
}

std::string Catalogue::date(int player, int n) const {
    const Disc *d = disc(player, n);
    return d ? d->date : "";
}

std::string Catalogue::genre(int player, int n) const {
    const Disc *d = disc(player, n);
    return d ? d->genre : "";
}

std::vector<int> Catalogue::discs(int player) const {
    std::vector<int> slots;
    // Keys sort by player, then slot, and slots start at 1, so {player, 0} lies just before the
    // player's first disc. With (1,3), (2,1), (2,7) and (3,2) held, player 2 gives 1 and 7, and
    // the loop stops at (3,2).
    for (auto it = discs_.lower_bound({player, 0}); it != discs_.end() && it->first.first == player; ++it)
        slots.push_back(it->first.second);
    return slots;
}

bool Catalogue::read_cover(int player, int n, std::string *bytes, std::string *error) const {
    // The content is not looked at here: whoever serves the bytes has to ask image_type whether
    // they are an image.
    const Disc *d = disc(player, n);
    if (!d || d->cover.empty()) {
        *error = "disc " + std::to_string(n) + " of player " + std::to_string(player) + " has no cover";
        return false;
    }
    std::string why;
    if (!read_file(d->cover, limits.max_cover_bytes, bytes, &why)) {
        *error = d->cover + ": " + why;
        return false;
    }
    return true;
}

const char *image_type(std::string_view b) {
    // The length is compared first, so input shorter than the signature, or empty, simply does not
    // match.
    auto starts = [&](std::string_view magic, size_t at = 0) {
        return b.size() >= at + magic.size() && b.compare(at, magic.size(), magic) == 0;
    };
    if (starts("\xFF\xD8\xFF")) return "image/jpeg";
    if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    // A RIFF file has its size in bytes 4 to 7, which differs from file to file, so the format
    // name is looked for at 8. RIFF alone would also match WAV and AVI.
    if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
    return "";
}

}  // namespace mpd
}  // namespace lptbus
