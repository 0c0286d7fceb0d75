#include "lptbusd/mpd/queue_commands.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "lptbusd/mpd/library.h"
#include "lptbusd/mpd/library_commands.h"
#include "lptbusd/mpd/playlists.h"
#include "lptbusd/mpd/queue.h"
#include "lptbusd/mpd/session.h"

namespace lptbus {
namespace mpd {

namespace {

Queue &queue(Call &c) { return c.player().queue(); }
const Library &library(Call &c) { return c.player().library(); }

// After an edit (which may have failed, changing nothing): the player
// tells idle clients, and the command answers with the edit's error if it
// had one. The session saves the queue before the answer goes out; the
// changer follows on its own.
void edited(Call &c, std::optional<Error> error = std::nullopt) {
    c.error = std::move(error);
    c.player().queue_edited();
}

// After a playback command: it answers once the changer has done what the
// queue now says.
void played(Call &c, std::optional<Error> error = std::nullopt) {
    if (error) {
        c.error = std::move(error);
        return;
    }
    c.player().queue_played(c.later());
}

// A whole number argument, at most `max`, read as MPD 0.23 reads one (C's
// strtoul: "-1" is a number too large), with its messages. A `max` past
// UINT_MAX (plchanges' version) takes any number, cut to 32 bits.
bool number(Call &c, size_t i, unsigned long max, unsigned &out) {
    const std::string &word = c.args[i];
    char *end = nullptr;
    unsigned long v = std::strtoul(word.c_str(), &end, 10);
    if (end == word.c_str() || *end != '\0') {
        c.fail(Ack::arg, "Integer expected: " + word);
        return false;
    }
    if (v > max) {
        c.fail(Ack::arg, "Number too large: " + word);
        return false;
    }
    out = static_cast<unsigned>(v);
    return true;
}

// play's and playid's argument, a signed number as MPD reads it (C's
// strtol, within an int); -1 (or none) is the current song.
bool signed_number(Call &c, long &out) {
    out = -1;
    if (c.args.empty())
        return true;
    const std::string &word = c.args[0];
    char *end = nullptr;
    errno = 0;
    out = std::strtol(word.c_str(), &end, 10);
    if (end == word.c_str() || *end != '\0') {
        c.fail(Ack::arg, "Integer expected: " + word);
        return false;
    }
    if (errno == ERANGE || out < INT_MIN || out > INT_MAX) {
        c.fail(Ack::arg, "Number too large: " + word);
        return false;
    }
    return true;
}

bool flag(Call &c, bool &on) {
    if (parse_bool(c.args[0], on))
        return true;
    c.fail(Ack::arg, "Boolean (0/1) expected: " + c.args[0]);
    return false;
}

// A range argument ("N", "START:END", "START:", "-1" for all).
bool range(Call &c, size_t i, Range &out) {
    size_t start, end;
    if (!parse_window(c, c.args[i], start, end))
        return false;
    out.start = static_cast<unsigned>(start);
    out.end = end == SIZE_MAX ? Range::open_end : static_cast<unsigned>(end);
    return true;
}

// Where songs go: add's, addid's and load's POSITION, "+N" and "-N"
// counting from the current song.
bool position(Call &c, size_t i, std::optional<unsigned> &out) {
    if (i >= c.args.size())
        return true;
    unsigned p;
    if (auto error = queue(c).insert_position(c.args[i], p)) {
        c.error = std::move(error);
        return false;
    }
    out = p;
    return true;
}

// One song of the queue as MPD writes it: its library entry (file, tags,
// Time), or its path alone when the library does not hold it (its disc is
// not in the magazine now), then Pos, Id and a priority.
void write_item(Call &c, const Queue &q, unsigned pos) {
    const QueueItem &item = q.at(pos);
    if (const IndexedSong *s = library(c).song(item.file))
        write_song(c.session, c.out, *s);
    else
        add_pair(c.out, "file", item.file);
    add_pair(c.out, "Pos", std::to_string(pos));
    add_pair(c.out, "Id", std::to_string(item.id));
    if (item.priority)
        add_pair(c.out, "Prio", std::to_string(item.priority));
}

// A song of a stored playlist, by its path.
void write_file(Call &c, const std::string &file, bool info) {
    const IndexedSong *s = info ? library(c).song(file) : nullptr;
    if (s)
        write_song(c.session, c.out, *s);
    else
        add_pair(c.out, "file", file);
}

// The library's songs at `uri`: a song, or (when `folders`) a folder's
// songs, or every song for the root. False, answered as MPD does, when
// there are none there.
bool songs_at(Call &c, const std::string &uri, bool folders, std::vector<std::string> &files) {
    if (uri.find("://") != std::string::npos) {
        c.fail(Ack::no_exist, "Unsupported URI scheme");
        return false;
    }
    const Library &lib = library(c);
    Library::Place p = lib.locate(uri);
    size_t first = 0, count = 0;
    switch (p.kind) {
    case Library::Place::Kind::root:
        count = folders ? lib.songs().size() : 0;
        break;
    case Library::Place::Kind::folder:
        if (folders) {
            first = lib.folders()[p.index].first;
            count = lib.folders()[p.index].count;
        }
        break;
    case Library::Place::Kind::song:
        first = p.index;
        count = 1;
        break;
    case Library::Place::Kind::none:
        break;
    }
    if (count == 0 && (p.kind == Library::Place::Kind::none || !folders)) {
        c.fail(Ack::no_exist, folders ? "No such directory" : "No such song");
        return false;
    }
    for (size_t i = first; i < first + count; ++i)
        files.push_back(lib.songs()[i].song.file);
    return true;
}

// The user's stored playlists, or null, answered, when nothing is kept.
PlaylistStore *store(Call &c) {
    PlaylistStore *s = c.player().playlists();
    if (!s)
        c.fail(Ack::unknown, "Stored playlists are disabled");
    return s;
}

// After an edit of a stored playlist: its error, or the clients told.
void stored(Call &c, std::optional<Error> error) {
    if (error)
        c.error = std::move(error);
    else
        c.player().stored_playlists_changed();
}

// The songs of a stored playlist, the discs' own or the user's.
bool playlist_files(Call &c, const std::string &name, std::vector<std::string> &files) {
    if (auto disc = c.player().stored_playlist(name)) {
        for (const Song &s : *disc)
            files.push_back(s.file);
        return true;
    }
    PlaylistStore *s = c.player().playlists();
    if (!s) {
        c.fail(Ack::no_exist, "No such playlist");
        return false;
    }
    if (auto error = s->songs(name, files)) {
        c.error = std::move(error);
        return false;
    }
    return true;
}

// find's and search's filter, then `position POS` for the queue.
void find_add(Call &c, bool fold) {
    size_t end = c.args.size();
    std::optional<unsigned> at;
    if (end >= 3 && c.args[end - 2] == "position") {
        if (!position(c, end - 1, at))
            return;
        end -= 2;
    }
    std::vector<const IndexedSong *> songs;
    if (!library_select(c, fold, 0, end, songs))
        return;
    std::vector<std::string> files;
    files.reserve(songs.size());
    for (const IndexedSong *s : songs)
        files.push_back(s->song.file);
    edited(c, queue(c).add(files, at));
}

void find_in_queue(Call &c, bool fold) {
    Filter filter;
    std::string why;
    if (!filter.parse(c.args, 0, c.args.size(), fold, &why)) {
        c.fail(Ack::arg, why);
        return;
    }
    const Queue &q = queue(c);
    for (unsigned pos = 0; pos < q.length(); ++pos) {
        const IndexedSong *s = library(c).song(q.at(pos).file);
        bool match;
        if (s) {
            match = filter.matches(*s);
        } else {
            // A song the library does not hold now: its path alone.
            Song path_only;
            path_only.file = q.at(pos).file;
            match = filter.matches(IndexedSong(path_only));
        }
        if (filter.failed()) {
            c.out.clear();
            c.fail(Ack::arg, "Regular expression too complex: it gave up on a value");
            return;
        }
        if (match)
            write_item(c, q, pos);
    }
}

// searchaddpl and findaddpl: NAME, then find's arguments.
void find_add_to_playlist(Call &c, bool fold) {
    std::vector<const IndexedSong *> songs;
    PlaylistStore *s = store(c);
    if (!s || !library_select(c, fold, 1, c.args.size(), songs))
        return;
    std::vector<std::string> files;
    for (const IndexedSong *song : songs)
        files.push_back(song->song.file);
    stored(c, s->add(c.args[0], files, std::nullopt));
}

// The time of seek and seekid, or (`elapsed` given, where the changer is
// in the song) of seekcur, which may be relative ("+5", "-5"), read as MPD
// reads them. The changer starts a song only from its beginning: the time
// must be 0, or for seekcur one that reaches back to the start or past it.
bool to_start(Call &c, const std::string &word, std::optional<double> elapsed) {
    char *end = nullptr;
    double seconds = std::strtod(word.c_str(), &end);
    if (end == word.c_str() || *end != '\0') {
        c.fail(Ack::arg, "Float expected: " + word);
        return false;
    }
    const bool relative = elapsed && !word.empty() && (word[0] == '+' || word[0] == '-');
    if (!elapsed && seconds < 0) {
        c.fail(Ack::arg, "Negative value not allowed: " + word);
        return false;
    }
    if ((relative ? *elapsed + seconds : seconds) <= 0)
        return true;
    c.fail(Ack::system, "the changer cannot seek: it starts a song only from its beginning");
    return false;
}

void set_option(Call &c, void (Queue::*set)(bool)) {
    bool on;
    if (flag(c, on)) {
        (queue(c).*set)(on);
        edited(c);
    }
}

}  // namespace

// ---- the queue, as it is read

void queue_status(Call &c) {
    const Queue &q = queue(c);
    Status s = c.player().status();
    std::string &o = c.out;
    add_pair(o, "repeat", q.repeat() ? "1" : "0");
    add_pair(o, "random", q.random() ? "1" : "0");
    add_pair(o, "single", single_mode_name(q.single()));
    add_pair(o, "consume", q.consume() ? "1" : "0");
    add_pair(o, "partition", "default");
    add_pair(o, "playlist", std::to_string(q.version()));
    add_pair(o, "playlistlength", std::to_string(q.length()));
    add_pair(o, "mixrampdb", "0");
    add_pair(o, "state", q.state() == PlayState::play ? "play" : q.state() == PlayState::pause ? "pause" : "stop");
    if (std::optional<unsigned> now = q.current()) {
        add_pair(o, "song", std::to_string(*now));
        add_pair(o, "songid", std::to_string(q.at(*now).id));
        if (std::optional<unsigned> next = q.next_song()) {
            add_pair(o, "nextsong", std::to_string(*next));
            add_pair(o, "nextsongid", std::to_string(q.at(*next).id));
        }
        if (q.state() != PlayState::stop) {
            double duration = s.duration;
            if (duration < 0)
                if (const IndexedSong *song = library(c).song(q.at(*now).file))
                    duration = song->song.duration;
            add_pair(o, "time", whole(std::floor(s.elapsed)) + ":" + whole(duration));
            add_pair(o, "elapsed", seconds3(s.elapsed));
            if (duration >= 0)
                add_pair(o, "duration", seconds3(duration));
            add_pair(o, "bitrate", "1411");
            add_pair(o, "audio", "44100:16:2");
        }
    }
    if (s.updating_db)
        add_pair(o, "updating_db", std::to_string(s.updating_db));
    if (!s.error.empty())
        add_pair(o, "error", s.error);
}

void queue_currentsong(Call &c) {
    const Queue &q = queue(c);
    if (std::optional<unsigned> now = q.current())
        write_item(c, q, *now);
}

void queue_playlistinfo(Call &c) {
    const Queue &q = queue(c);
    Range r;
    if (!c.args.empty() && !range(c, 0, r))
        return;
    if (auto error = q.clip(r)) {
        c.error = std::move(error);
        return;
    }
    c.out.reserve(c.out.size() + size_t(r.end - r.start) * 200);
    for (unsigned pos = r.start; pos < r.end; ++pos)
        write_item(c, q, pos);
}

void queue_playlistid(Call &c) {
    const Queue &q = queue(c);
    if (c.args.empty()) {
        for (unsigned pos = 0; pos < q.length(); ++pos)
            write_item(c, q, pos);
        return;
    }
    unsigned id;
    if (!number(c, 0, UINT_MAX, id))
        return;
    std::optional<unsigned> pos = q.position_of(id);
    if (!pos) {
        c.fail(Ack::no_exist, "No such song");
        return;
    }
    write_item(c, q, *pos);
}

void queue_playlist(Call &c) {
    const Queue &q = queue(c);
    for (unsigned pos = 0; pos < q.length(); ++pos)
        c.out += std::to_string(pos) + ":file: " + q.at(pos).file + "\n";
}

namespace {

// plchanges and plchangesposid: the songs changed since a version, in a
// range.
bool changes(Call &c, std::vector<unsigned> &out) {
    // The version as MPD 0.23 reads it: any number C's strtoul takes, cut
    // to 32 bits ("-1" is a version from the future: every song is new to
    // it).
    unsigned version;
    Range r;
    if (!number(c, 0, ULONG_MAX, version) || (c.args.size() > 1 && !range(c, 1, r)))
        return false;
    out = queue(c).changed_since(version, r);
    return true;
}

}  // namespace

void queue_plchanges(Call &c) {
    std::vector<unsigned> changed;
    if (!changes(c, changed))
        return;
    c.out.reserve(c.out.size() + changed.size() * 200);
    for (unsigned pos : changed)
        write_item(c, queue(c), pos);
}

void queue_plchangesposid(Call &c) {
    std::vector<unsigned> changed;
    if (!changes(c, changed))
        return;
    for (unsigned pos : changed) {
        add_pair(c.out, "cpos", std::to_string(pos));
        add_pair(c.out, "Id", std::to_string(queue(c).at(pos).id));
    }
}

void queue_playlistfind(Call &c) { find_in_queue(c, false); }
void queue_playlistsearch(Call &c) { find_in_queue(c, true); }

// ---- edits

void queue_add(Call &c) {
    std::vector<std::string> files;
    std::optional<unsigned> at;
    if (songs_at(c, c.args[0], true, files) && position(c, 1, at))
        edited(c, queue(c).add(files, at));
}

void queue_addid(Call &c) {
    std::vector<std::string> files;
    std::optional<unsigned> at;
    if (!songs_at(c, c.args[0], false, files) || !position(c, 1, at))
        return;
    unsigned id = 0;
    std::optional<Error> error = queue(c).add(files, at, &id);
    if (!error)
        add_pair(c.out, "Id", std::to_string(id));
    edited(c, error);
}

void queue_findadd(Call &c) { find_add(c, false); }
void queue_searchadd(Call &c) { find_add(c, true); }

void queue_delete(Call &c) {
    Range r;
    if (range(c, 0, r))
        edited(c, queue(c).remove(r));
}

void queue_deleteid(Call &c) {
    unsigned id;
    if (number(c, 0, UINT_MAX, id))
        edited(c, queue(c).remove_id(id));
}

void queue_move(Call &c) {
    Range r;
    unsigned to;
    if (!range(c, 0, r))
        return;
    if (auto error = queue(c).move_destination(c.args[1], r, to)) {
        c.error = std::move(error);
        return;
    }
    edited(c, queue(c).move(r, to));
}

void queue_moveid(Call &c) {
    unsigned id, to;
    if (!number(c, 0, UINT_MAX, id))
        return;
    std::optional<unsigned> from = queue(c).position_of(id);
    if (!from) {
        c.fail(Ack::no_exist, "No such song");
        return;
    }
    if (auto error = queue(c).move_destination(c.args[1], Range::one(*from), to)) {
        c.error = std::move(error);
        return;
    }
    edited(c, queue(c).move_id(id, to));
}

void queue_swap(Call &c) {
    unsigned a, b;
    if (number(c, 0, UINT_MAX, a) && number(c, 1, UINT_MAX, b))
        edited(c, queue(c).swap(a, b));
}

void queue_swapid(Call &c) {
    unsigned a, b;
    if (number(c, 0, UINT_MAX, a) && number(c, 1, UINT_MAX, b))
        edited(c, queue(c).swap_id(a, b));
}

void queue_shuffle(Call &c) {
    Range r;
    if (c.args.empty() || range(c, 0, r))
        edited(c, queue(c).shuffle(r));
}

void queue_clear(Call &c) {
    queue(c).clear();
    edited(c);
}

namespace {

// prio and prioid: the ranges (or ids) one after the other, as MPD does,
// up to the first that fails; those before it keep their priority.
void prioritise(Call &c, bool by_id) {
    unsigned priority;
    if (!number(c, 0, 255, priority))
        return;
    for (size_t i = 1; i < c.args.size() && !c.error; ++i) {
        Range r;
        unsigned id;
        if (by_id ? number(c, i, UINT_MAX, id) : range(c, i, r))
            c.error = by_id ? queue(c).prioritise_id(id, uint8_t(priority)) : queue(c).prioritise(r, uint8_t(priority));
    }
    std::optional<Error> error = std::move(c.error);
    c.error.reset();
    edited(c, error);
}

}  // namespace

void queue_prio(Call &c) { prioritise(c, false); }
void queue_prioid(Call &c) { prioritise(c, true); }

void queue_load(Call &c) {
    Range r;
    std::optional<unsigned> at;
    std::vector<std::string> files;
    if ((c.args.size() > 1 && !range(c, 1, r)) || !position(c, 2, at) || !playlist_files(c, c.args[0], files))
        return;
    keep_range(files, r);
    // As MPD: the songs its library does not hold are left out.
    const Library &lib = library(c);
    files.erase(std::remove_if(files.begin(), files.end(), [&](const std::string &f) { return !lib.song(f); }),
                files.end());
    edited(c, queue(c).add(files, at));
}

// ---- playback and the options

void queue_play(Call &c) {
    long v;
    if (!signed_number(c, v))
        return;
    if (v < -1) {
        c.fail(Ack::arg, "Bad song index");
        return;
    }
    played(c, queue(c).play(v >= 0 ? std::optional<unsigned>(unsigned(v)) : std::nullopt));
}

void queue_playid(Call &c) {
    long v;
    if (!signed_number(c, v))
        return;
    if (v < -1) {
        c.fail(Ack::no_exist, "No such song");
        return;
    }
    played(c, queue(c).play_id(v >= 0 ? std::optional<unsigned>(unsigned(v)) : std::nullopt));
}

void queue_pause(Call &c) {
    std::optional<bool> on;
    bool v;
    if (!c.args.empty()) {
        if (!flag(c, v))
            return;
        on = v;
    }
    queue(c).pause(on);
    played(c);
}

void queue_stop(Call &c) {
    queue(c).stop();
    played(c);
}

void queue_next(Call &c) { played(c, queue(c).next()); }
void queue_previous(Call &c) { played(c, queue(c).previous()); }

void queue_seek(Call &c) {
    unsigned pos;
    if (number(c, 0, UINT_MAX, pos) && to_start(c, c.args[1], std::nullopt))
        played(c, queue(c).seek(pos));
}

void queue_seekid(Call &c) {
    unsigned id;
    if (number(c, 0, UINT_MAX, id) && to_start(c, c.args[1], std::nullopt))
        played(c, queue(c).seek_id(id));
}

void queue_seekcur(Call &c) {
    if (to_start(c, c.args[0], c.player().status().elapsed))
        played(c, queue(c).seek_current());
}

void queue_repeat(Call &c) { set_option(c, &Queue::set_repeat); }
void queue_random(Call &c) { set_option(c, &Queue::set_random); }
void queue_consume(Call &c) { set_option(c, &Queue::set_consume); }

void queue_single(Call &c) {
    SingleMode mode;
    if (!parse_single_mode(c.args[0], mode)) {
        c.fail(Ack::arg, "Unrecognized single mode, expected 0, 1, or oneshot");
        return;
    }
    queue(c).set_single(mode);
    edited(c);
}

// ---- stored playlists

void write_stored_playlists(Call &c) {
    for (auto &p : c.player().stored_playlists()) {
        add_pair(c.out, "playlist", p.name);
        if (!p.last_modified.empty())
            add_pair(c.out, "Last-Modified", p.last_modified);
    }
    PlaylistStore *s = c.player().playlists();
    if (!s)
        return;
    std::vector<PlaylistStore::Info> own;
    if (auto error = s->list(own)) {
        c.error = std::move(error);
        return;
    }
    for (auto &p : own) {
        add_pair(c.out, "playlist", p.name);
        if (!p.last_modified.empty())
            add_pair(c.out, "Last-Modified", p.last_modified);
    }
}

void playlists_list(Call &c) { write_stored_playlists(c); }

namespace {

void list_playlist(Call &c, bool info) {
    Range r;
    std::vector<std::string> files;
    if ((c.args.size() > 1 && !range(c, 1, r)) || !playlist_files(c, c.args[0], files))
        return;
    keep_range(files, r);
    for (const std::string &f : files)
        write_file(c, f, info);
}

}  // namespace

void playlists_listplaylist(Call &c) { list_playlist(c, false); }
void playlists_listplaylistinfo(Call &c) { list_playlist(c, true); }

void playlists_save(Call &c) {
    PlaylistStore *s = store(c);
    if (!s)
        return;
    std::vector<std::string> files;
    for (const QueueItem &item : queue(c).items())
        files.push_back(item.file);
    stored(c, s->save(c.args[0], files));
}

void playlists_rm(Call &c) {
    if (PlaylistStore *s = store(c))
        stored(c, s->remove(c.args[0]));
}

void playlists_rename(Call &c) {
    if (PlaylistStore *s = store(c))
        stored(c, s->rename(c.args[0], c.args[1]));
}

void playlists_add(Call &c) {
    PlaylistStore *s = store(c);
    std::vector<std::string> files;
    std::optional<unsigned> at;
    if (!s || !songs_at(c, c.args[1], true, files))
        return;
    if (c.args.size() > 2) {
        unsigned p;
        if (!number(c, 2, UINT_MAX, p))
            return;
        at = p;
    }
    stored(c, s->add(c.args[0], files, at));
}

void playlists_delete(Call &c) {
    PlaylistStore *s = store(c);
    Range r;
    if (s && range(c, 1, r))
        stored(c, s->remove_songs(c.args[0], r));
}

void playlists_move(Call &c) {
    PlaylistStore *s = store(c);
    unsigned from, to;
    if (s && number(c, 1, UINT_MAX, from) && number(c, 2, UINT_MAX, to))
        stored(c, s->move_song(c.args[0], from, to));
}

void playlists_clear(Call &c) {
    if (PlaylistStore *s = store(c))
        stored(c, s->clear(c.args[0]));
}

void playlists_findadd(Call &c) { find_add_to_playlist(c, false); }
void playlists_searchadd(Call &c) { find_add_to_playlist(c, true); }

}  // namespace mpd
}  // namespace lptbus
