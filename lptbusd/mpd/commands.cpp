#include "lptbusd/mpd/commands.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "lptbusd/mpd/library.h"
#include "lptbusd/mpd/library_commands.h"
#include "lptbusd/mpd/session.h"

namespace lptbus {
namespace mpd {

namespace {

std::string seconds3(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", s < 0 ? 0.0 : s);
    return buf;
}

std::string whole(double s) { return std::to_string(static_cast<long long>(s < 0 ? 0 : std::floor(s + 0.5))); }

bool arg_uint(Call &c, size_t i, unsigned long max, unsigned long &v) {
    if (parse_uint(c.args[i], max, v))
        return true;
    c.fail(Ack::arg, "Integer expected: " + c.args[i]);
    return false;
}

bool arg_bool(Call &c, size_t i, bool &v) {
    if (parse_bool(c.args[i], v))
        return true;
    c.fail(Ack::arg, "Boolean (0/1) expected: " + c.args[i]);
    return false;
}

void songs_in_range(Call &c, const std::vector<Song> &songs, bool with_position) {
    unsigned long start = 0, end = songs.size();
    if (!c.args.empty()) {
        if (!parse_range(c.args[0], songs.size(), start, end)) {
            c.fail(Ack::arg, "Bad song index: " + c.args[0]);
            return;
        }
        if (end > songs.size() && !(c.args[0].find(':') != std::string::npos && start <= songs.size())) {
            c.fail(Ack::arg, "Bad song index");
            return;
        }
        if (end > songs.size())
            end = songs.size();
    }
    for (unsigned long i = start; i < end; ++i)
        write_song(c.session, c.out, songs[i], with_position);
}

// --- the queue and the player's state ---

void h_status(Call &c) {
    Status s = c.player().status();
    auto q = c.player().queue();
    std::string &o = c.out;
    add_pair(o, "repeat", s.repeat ? "1" : "0");
    add_pair(o, "random", s.random ? "1" : "0");
    add_pair(o, "single", s.single ? "1" : "0");
    add_pair(o, "consume", s.consume ? "1" : "0");
    add_pair(o, "partition", "default");
    add_pair(o, "playlist", std::to_string(s.playlist));
    add_pair(o, "playlistlength", std::to_string(q.size()));
    add_pair(o, "mixrampdb", "0");
    add_pair(o, "state", s.state == PlayState::play ? "play" : s.state == PlayState::pause ? "pause" : "stop");
    if (s.song && *s.song < q.size()) {
        const Song &song = q[*s.song];
        add_pair(o, "song", std::to_string(*s.song));
        add_pair(o, "songid", std::to_string(song.id));
        if (!s.random && *s.song + 1 < q.size()) {
            add_pair(o, "nextsong", std::to_string(*s.song + 1));
            add_pair(o, "nextsongid", std::to_string(q[*s.song + 1].id));
        }
        if (s.state != PlayState::stop) {
            double duration = s.duration >= 0 ? s.duration : song.duration;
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

void h_currentsong(Call &c) {
    Status s = c.player().status();
    auto q = c.player().queue();
    if (s.song && *s.song < q.size())
        write_song(c.session, c.out, q[*s.song], true);
}

void h_playlistinfo(Call &c) { songs_in_range(c, c.player().queue(), true); }

void h_playlist(Call &c) {
    for (auto &song : c.player().queue())
        c.out += std::to_string(song.pos) + ":file: " + song.file + "\n";
}

void h_playlistid(Call &c) {
    auto q = c.player().queue();
    if (c.args.empty()) {
        for (auto &song : q)
            write_song(c.session, c.out, song, true);
        return;
    }
    unsigned long id;
    if (!arg_uint(c, 0, ~0u, id))
        return;
    for (auto &song : q)
        if (song.id == id)
            return write_song(c.session, c.out, song, true);
    c.fail(Ack::no_exist, "No such song");
}

// Every song when the client's version is older than the queue's.
bool changed_since(Call &c, unsigned long &version) {
    if (!arg_uint(c, 0, ~0u, version))
        return false;
    return version != c.player().status().playlist;
}

void h_plchanges(Call &c) {
    unsigned long version;
    if (!changed_since(c, version))
        return;
    auto q = c.player().queue();
    for (auto &song : q)
        write_song(c.session, c.out, song, true);
}

void h_plchangesposid(Call &c) {
    unsigned long version;
    if (!changed_since(c, version))
        return;
    for (auto &song : c.player().queue()) {
        add_pair(c.out, "cpos", std::to_string(song.pos));
        add_pair(c.out, "Id", std::to_string(song.id));
    }
}

// --- playback ---

// The optional argument of play and playid: false, answered, when it is not
// an integer; otherwise `v` is the number, or -1 when it is absent.
bool song_arg(Call &c, long &v) {
    v = -1;
    if (c.args.empty() || parse_int(c.args[0], -1, ~0u >> 1, v))
        return true;
    c.fail(Ack::arg, "Integer expected: " + c.args[0]);
    return false;
}

void h_play(Call &c) {
    long v;
    if (!song_arg(c, v))
        return;
    std::optional<unsigned> pos;
    if (v >= 0) {
        if (static_cast<size_t>(v) >= c.player().queue().size()) {
            c.fail(Ack::arg, "Bad song index");
            return;
        }
        pos = static_cast<unsigned>(v);
    }
    c.player().play(pos, c.later());
}

void h_playid(Call &c) {
    long v;
    if (!song_arg(c, v))
        return;
    std::optional<unsigned> pos;
    if (v >= 0) {
        for (auto &song : c.player().queue())
            if (song.id == static_cast<unsigned long>(v))
                pos = song.pos;
        if (!pos) {
            c.fail(Ack::no_exist, "No such song");
            return;
        }
    }
    c.player().play(pos, c.later());
}

void h_pause(Call &c) {
    std::optional<bool> on;
    if (!c.args.empty()) {
        bool v;
        if (!arg_bool(c, 0, v))
            return;
        on = v;
    }
    c.player().pause(on, c.later());
}

void h_clearerror(Call &c) { c.player().clear_error(); }

void h_stop(Call &c) { c.player().stop(c.later()); }
void h_next(Call &c) { c.player().next(c.later()); }
void h_previous(Call &c) { c.player().previous(c.later()); }

bool parse_time(const std::string &word, double &seconds, bool &relative) {
    relative = !word.empty() && (word[0] == '+' || word[0] == '-');
    char *end = nullptr;
    seconds = std::strtod(word.c_str(), &end);
    return !word.empty() && end && *end == '\0' && std::isfinite(seconds);
}

void h_seekcur(Call &c) {
    double seconds;
    bool relative;
    if (!parse_time(c.args[0], seconds, relative)) {
        c.fail(Ack::arg, "Number expected: " + c.args[0]);
        return;
    }
    c.player().seek(seconds, relative, c.later());
}

void h_seek(Call &c) {
    unsigned long pos;
    double seconds;
    bool relative;
    if (!arg_uint(c, 0, ~0u, pos))
        return;
    if (!parse_time(c.args[1], seconds, relative) || relative) {
        c.fail(Ack::arg, "Number expected: " + c.args[1]);
        return;
    }
    c.player().seek(seconds, false, c.later());
}

void h_setvol(Call &c) {
    long v;
    if (!parse_int(c.args[0], 0, 100, v)) {
        c.fail(Ack::arg, "Integer expected: " + c.args[0]);
        return;
    }
    c.player().set_volume(static_cast<int>(v), c.later());
}

void h_volume(Call &c) {
    long v;
    if (!parse_int(c.args[0], -100, 100, v)) {
        c.fail(Ack::arg, "Integer expected: " + c.args[0]);
        return;
    }
    c.player().set_volume(static_cast<int>(v), c.later());
}

void h_getvol(Call &c) { (void)c; /* no mixer: no volume line, as MPD */ }

template <const char *Option>
void h_option(Call &c) {
    bool on;
    if (std::string(Option) == "single" && c.args[0] == "oneshot") {
        on = true;
    } else if (!arg_bool(c, 0, on)) {
        return;
    }
    c.player().set_option(Option, on, c.later());
}
constexpr const char opt_repeat[] = "repeat", opt_random[] = "random", opt_single[] = "single",
                     opt_consume[] = "consume";

void h_crossfade(Call &c) {
    unsigned long v;
    if (!arg_uint(c, 0, 3600, v))
        return;
    if (v != 0)
        c.fail(Ack::system, "the changer has no crossfade");
}

void h_replay_gain_status(Call &c) { add_pair(c.out, "replay_gain_mode", "off"); }

// --- stored playlists: the discs present ---

void h_listplaylists(Call &c) {
    for (auto &p : c.player().stored_playlists()) {
        add_pair(c.out, "playlist", p.name);
        if (!p.last_modified.empty())
            add_pair(c.out, "Last-Modified", p.last_modified);
    }
}

void stored(Call &c, bool info) {
    auto songs = c.player().stored_playlist(c.args[0]);
    if (!songs) {
        c.fail(Ack::no_exist, "No such playlist");
        return;
    }
    for (auto &song : *songs) {
        if (info)
            write_song(c.session, c.out, song, false);
        else
            add_pair(c.out, "file", song.file);
    }
}
void h_listplaylist(Call &c) { stored(c, false); }
void h_listplaylistinfo(Call &c) { stored(c, true); }

void h_load(Call &c) {
    if (!c.player().stored_playlist(c.args[0])) {
        c.fail(Ack::no_exist, "No such playlist");
        return;
    }
    c.player().load(c.args[0], c.later());
}

void h_clear(Call &c) { c.player().clear(c.later()); }
void h_add(Call &c) { c.player().add(c.args[0], c.later()); }

// No decoders: the changer plays its discs itself.
void h_nothing(Call &c) { (void)c; }

// --- pictures ---

void picture(Call &c, bool with_type) {
    unsigned long offset;
    if (!arg_uint(c, 1, ~0u, offset))
        return;
    Picture pic;
    Error error;
    if (!c.player().picture(c.args[0], pic, error)) {
        // readpicture answers nothing for a song without a picture.
        if (with_type && error.code == Ack::no_exist)
            return;
        c.error = error;
        return;
    }
    const std::string &bytes = *pic.data;
    if (offset > bytes.size()) {
        c.fail(Ack::arg, "Offset too large");
        return;
    }
    size_t n = std::min(bytes.size() - offset, c.session.binary_chunk());
    add_pair(c.out, "size", std::to_string(bytes.size()));
    if (with_type && !pic.mime.empty())
        add_pair(c.out, "type", pic.mime);
    add_pair(c.out, "binary", std::to_string(n));
    c.out.append(bytes, offset, n);
    c.out += '\n';
}
void h_albumart(Call &c) { picture(c, false); }
void h_readpicture(Call &c) { picture(c, true); }

void h_binarylimit(Call &c) {
    unsigned long v;
    if (!arg_uint(c, 0, 16 * 1024 * 1024, v))
        return;
    if (v < 64) {
        c.fail(Ack::arg, "Value too small");
        return;
    }
    c.session.binary_limit = v;
}

// --- the connection and the server ---

void h_ok(Call &c) { (void)c; }

void h_commands(Call &c, bool allowed) {
    // What this connection may run now: before the password, only those
    // that need no permission.
    Session &s = c.session;
    bool open = s.permitted();
    for (auto &cmd : command_table())
        if ((open || !cmd.needs_permission) == allowed)
            add_pair(c.out, "command", cmd.name);
}
void h_commands_allowed(Call &c) { h_commands(c, true); }
void h_notcommands(Call &c) { h_commands(c, false); }

void h_tagtypes(Call &c) {
    // As MPD: the sub command first, then the tags it names, any of MPD's
    // (a tag none of the songs carries, such as Comment, changes nothing).
    Session &s = c.session;
    if (c.args.empty()) {
        for (auto &t : s.tags())
            add_pair(c.out, "tagtype", t);
        return;
    }
    const std::string &sub = c.args[0];
    const bool more = c.args.size() > 1;
    if (sub == "all" || sub == "clear") {
        if (more) {
            c.fail(Ack::arg, "Too many arguments");
            return;
        }
        s.set_tags(sub == "all" ? all_tag_types() : std::vector<std::string>{});
        return;
    }
    if (sub != "enable" && sub != "disable") {
        c.fail(Ack::arg, "Unknown sub command");
        return;
    }
    if (!more) {
        c.fail(Ack::arg, "Not enough arguments");
        return;
    }
    std::vector<bool> listed(tag_type_count, false);
    for (size_t i = 1; i < c.args.size(); ++i) {
        TagType t = parse_tag_name(c.args[i]);
        if (t == TagType::count) {
            c.fail(Ack::arg, "Unknown tag type");
            return;
        }
        listed[static_cast<unsigned>(t)] = true;
    }
    std::vector<std::string> result;
    for (auto &t : all_tag_types()) {
        bool named = listed[static_cast<unsigned>(parse_tag_name(t))];
        if (sub == "enable" ? (s.tag_enabled(t) || named) : (s.tag_enabled(t) && !named))
            result.push_back(t);
    }
    s.set_tags(std::move(result));
}

void h_outputs(Call &c) {
    add_pair(c.out, "outputid", "0");
    add_pair(c.out, "outputname", "changer");
    add_pair(c.out, "plugin", "lptbus");
    add_pair(c.out, "outputenabled", "1");
}

bool output_zero(Call &c) {
    unsigned long id;
    if (!arg_uint(c, 0, ~0u, id))
        return false;
    if (id != 0) {
        c.fail(Ack::no_exist, "No such audio output");
        return false;
    }
    return true;
}
void h_enableoutput(Call &c) { output_zero(c); }
void h_disableoutput(Call &c) {
    if (output_zero(c))
        c.fail(Ack::system, "the changer's output cannot be turned off");
}

// The songs are the library's: no stream is played by URL.
void h_urlhandlers(Call &c) { (void)c; }

const std::vector<Command> table = {
    {"add", 1, 2, true, h_add},
    {"albumart", 2, 2, true, h_albumart},
    {"binarylimit", 1, 1, false, h_binarylimit},
    {"clear", 0, 0, true, h_clear},
    {"clearerror", 0, 0, true, h_clearerror},
    {"close", 0, 0, false, nullptr},
    {"commands", 0, 0, false, h_commands_allowed},
    {"consume", 1, 1, true, h_option<opt_consume>},
    {"count", 1, -1, true, library_count},
    {"crossfade", 1, 1, true, h_crossfade},
    {"currentsong", 0, 0, true, h_currentsong},
    {"decoders", 0, 0, true, h_nothing},
    {"disableoutput", 1, 1, true, h_disableoutput},
    {"enableoutput", 1, 1, true, h_enableoutput},
    {"find", 1, -1, true, library_find},
    {"getvol", 0, 0, true, h_getvol},
    {"idle", 0, -1, false, nullptr},
    {"list", 1, -1, true, library_list},
    {"listall", 0, 1, true, library_listall},
    {"listallinfo", 0, 1, true, library_listallinfo},
    {"listplaylist", 1, 2, true, h_listplaylist},
    {"listplaylistinfo", 1, 2, true, h_listplaylistinfo},
    {"listplaylists", 0, 0, true, h_listplaylists},
    {"load", 1, 3, true, h_load},
    {"lsinfo", 0, 1, true, library_lsinfo},
    {"next", 0, 0, true, h_next},
    {"noidle", 0, 0, false, nullptr},
    {"notcommands", 0, 0, false, h_notcommands},
    {"outputs", 0, 0, true, h_outputs},
    {"password", 1, 1, false, h_ok},
    {"pause", 0, 1, true, h_pause},
    {"ping", 0, 0, false, h_ok},
    {"play", 0, 1, true, h_play},
    {"playid", 0, 1, true, h_playid},
    {"playlist", 0, 0, true, h_playlist},
    {"playlistid", 0, 1, true, h_playlistid},
    {"playlistinfo", 0, 1, true, h_playlistinfo},
    {"plchanges", 1, 2, true, h_plchanges},
    {"plchangesposid", 1, 2, true, h_plchangesposid},
    {"previous", 0, 0, true, h_previous},
    {"random", 1, 1, true, h_option<opt_random>},
    {"readpicture", 2, 2, true, h_readpicture},
    {"repeat", 1, 1, true, h_option<opt_repeat>},
    {"replay_gain_status", 0, 0, true, h_replay_gain_status},
    {"rescan", 0, 1, true, library_rescan},
    {"search", 1, -1, true, library_search},
    {"seek", 2, 2, true, h_seek},
    {"seekcur", 1, 1, true, h_seekcur},
    {"seekid", 2, 2, true, h_seek},
    {"setvol", 1, 1, true, h_setvol},
    {"single", 1, 1, true, h_option<opt_single>},
    {"stats", 0, 0, true, library_stats},
    {"status", 0, 0, true, h_status},
    {"stop", 0, 0, true, h_stop},
    {"tagtypes", 0, -1, false, h_tagtypes},
    {"update", 0, 1, true, library_update},
    {"urlhandlers", 0, 0, true, h_urlhandlers},
    {"volume", 1, 1, true, h_volume},
};

}  // namespace

const Command *find_command(std::string_view name) {
    for (auto &cmd : table)
        if (name == cmd.name)
            return &cmd;
    return nullptr;
}

const std::vector<Command> &command_table() { return table; }

const std::vector<std::string> &all_tag_types() {
    // MPD's tags, but Comment, which MPD leaves out unless told to keep it.
    static const std::vector<std::string> tags = [] {
        std::vector<std::string> v;
        for (unsigned i = 0; i < tag_type_count; ++i)
            if (static_cast<TagType>(i) != TagType::comment)
                v.push_back(tag_name(static_cast<TagType>(i)));
        return v;
    }();
    return tags;
}

void write_song(const Session &session, std::string &out, const Song &song, bool with_position) {
    add_pair(out, "file", song.file);
    if (song.modified >= 0)
        add_pair(out, "Last-Modified", format_time(song.modified));
    for (auto &tag : song.tags)
        if (session.tag_enabled(tag.first))
            add_pair(out, tag.first, tag.second);
    if (song.duration >= 0) {
        add_pair(out, "Time", whole(song.duration));
        add_pair(out, "duration", seconds3(song.duration));
    }
    if (with_position) {
        add_pair(out, "Pos", std::to_string(song.pos));
        add_pair(out, "Id", std::to_string(song.id));
    }
}

}  // namespace mpd
}  // namespace lptbus
