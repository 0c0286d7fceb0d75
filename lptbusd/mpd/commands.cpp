/*
 * Holds the table that ties each MPD command name to its argument bounds, its need of permission
 * and its handler, together with the handlers that belong to neither the library, the queue nor
 * the playlists. A handler reads its arguments from the Call, appends reply lines to `c.out`, and
 * refuses through `c.fail` or `c.error`. Handlers index `c.args` without looking at its size, so
 * the table's bounds must have been applied before one is called. The formatting functions at the
 * end turn songs and their lengths into reply lines, obeying the tags the session has enabled.
 */
#include "lptbusd/mpd/commands.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "lptbusd/mpd/library.h"
#include "lptbusd/mpd/library_commands.h"
#include "lptbusd/mpd/queue_commands.h"
#include "lptbusd/mpd/session.h"

namespace lptbus {
namespace mpd {

namespace {

// On false the refusal is already in the Call, so a handler only has to return.
bool arg_uint(Call &c, size_t i, unsigned long max, unsigned long &v) {
    if (parse_uint(c.args[i], max, v))
        return true;
    c.fail(Ack::arg, "Integer expected: " + c.args[i]);
    return false;
}

void h_clearerror(Call &c) { c.player().clear_error(); }

void h_setvol(Call &c) {
    long v;
    if (!parse_int(c.args[0], 0, 100, v)) {
        c.fail(Ack::arg, "Integer expected: " + c.args[0]);
        return;
    }
    // The outcome goes through the Done from `c.later()`, so it can be given after this handler
    // has returned.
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

void h_crossfade(Call &c) {
    unsigned long v;
    if (!arg_uint(c, 0, 3600, v))
        return;
    // Zero asks for no crossfade, which is how things already stand, so it succeeds; a length such
    // as 5 is refused instead of being silently ignored.
    if (v != 0)
        c.fail(Ack::system, "the changer has no crossfade");
}

void h_replay_gain_status(Call &c) { add_pair(c.out, "replay_gain_mode", "off"); }

// No decoders: the changer plays its discs itself.
void h_nothing(Call &c) { (void)c; }

// --- pictures ---

void picture(Call &c, bool with_type) {
    // The shared body of albumart and readpicture: one chunk of the image per call, from the
    // offset the client gives. The two differ in the type line and in how a missing picture is
    // answered.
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
    // This must come before the subtraction below, which is unsigned and would wrap. An offset
    // equal to the size passes and gives an empty chunk, "binary: 0".
    if (offset > bytes.size()) {
        c.fail(Ack::arg, "Offset too large");
        return;
    }
    // With 20000 bytes, a chunk of 8192 and offset 16384, 3616 bytes are left and n is 3616. The
    // size line still says 20000, which is how the client knows where to stop.
    size_t n = std::min(bytes.size() - offset, c.session.binary_chunk());
    add_pair(c.out, "size", std::to_string(bytes.size()));
    if (with_type && !pic.mime.empty())
        add_pair(c.out, "type", pic.mime);
    add_pair(c.out, "binary", std::to_string(n));
    // Appended raw, by count, as image bytes may hold newlines or zeros. The newline after them is
    // not counted in n.
    c.out.append(bytes, offset, n);
    c.out += '\n';
}
void h_albumart(Call &c) { picture(c, false); }
void h_readpicture(Call &c) { picture(c, true); }

void h_binarylimit(Call &c) {
    unsigned long v;
    if (!arg_uint(c, 0, 16 * 1024 * 1024, v))
        return;
    // Small numbers get through the parse above so that they get a message of their own; 64 is the
    // least accepted.
    if (v < 64) {
        c.fail(Ack::arg, "Value too small");
        return;
    }
    // Kept in the session, so one client's limit leaves the others' chunks as they were.
    c.session.binary_limit = v;
}

// --- the connection and the server ---

void h_ok(Call &c) { (void)c; }

void h_commands(Call &c, bool allowed) {
    // What this connection may run now: before the password, only those
    // that need no permission.
    Session &s = c.session;
    bool open = s.permitted();
    // Each command lands in exactly one of the two lists. Without permission, ping (which needs
    // none) is in commands and play in notcommands; with permission, commands lists the whole
    // table and notcommands is empty.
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
        // "clear" leaves no tag enabled, while "all" takes the whole of all_tag_types().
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
    // The names are gathered here first and the session is changed only at the end, so an unknown
    // name among them leaves its tags untouched. Naming a tag twice does no harm.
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
        // Enable only adds and disable only removes: with Artist and Album on, disabling Artist
        // and Title leaves Album. Walking all_tag_types() keeps the result in that order whatever
        // order the client used.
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

// True only for output 0, the one h_outputs reports; otherwise the refusal is already set.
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
// Output 0 is reported as enabled at all times, so nothing is left to do once the id is checked.
void h_enableoutput(Call &c) { output_zero(c); }
void h_disableoutput(Call &c) {
    if (output_zero(c))
        c.fail(Ack::system, "the changer's output cannot be turned off");
}

// The songs are the library's: no stream is played by URL.
void h_urlhandlers(Call &c) { (void)c; }

// Name, least and most arguments (-1: no upper bound), whether permission is needed, handler. The
// handler is null for close, idle and noidle, so a caller must deal with these before calling
// through the pointer. The order shows in the replies of commands and notcommands.
const std::vector<Command> table = {
    {"add", 1, 2, true, queue_add},
    {"addid", 1, 2, true, queue_addid},
    {"albumart", 2, 2, true, h_albumart},
    {"binarylimit", 1, 1, false, h_binarylimit},
    {"clear", 0, 0, true, queue_clear},
    {"clearerror", 0, 0, true, h_clearerror},
    {"close", 0, 0, false, nullptr},
    {"commands", 0, 0, false, h_commands_allowed},
    {"consume", 1, 1, true, queue_consume},
    {"count", 1, -1, true, library_count},
    {"crossfade", 1, 1, true, h_crossfade},
    {"currentsong", 0, 0, true, queue_currentsong},
    {"decoders", 0, 0, true, h_nothing},
    {"delete", 1, 1, true, queue_delete},
    {"deleteid", 1, 1, true, queue_deleteid},
    {"disableoutput", 1, 1, true, h_disableoutput},
    {"enableoutput", 1, 1, true, h_enableoutput},
    {"find", 1, -1, true, library_find},
    {"findadd", 1, -1, true, queue_findadd},
    {"findaddpl", 2, -1, true, playlists_findadd},
    {"getvol", 0, 0, true, h_getvol},
    {"idle", 0, -1, false, nullptr},
    {"list", 1, -1, true, library_list},
    {"listall", 0, 1, true, library_listall},
    {"listallinfo", 0, 1, true, library_listallinfo},
    {"listplaylist", 1, 2, true, playlists_listplaylist},
    {"listplaylistinfo", 1, 2, true, playlists_listplaylistinfo},
    {"listplaylists", 0, 0, true, playlists_list},
    {"load", 1, 3, true, queue_load},
    {"lsinfo", 0, 1, true, library_lsinfo},
    {"move", 2, 2, true, queue_move},
    {"moveid", 2, 2, true, queue_moveid},
    {"next", 0, 0, true, queue_next},
    {"noidle", 0, 0, false, nullptr},
    {"notcommands", 0, 0, false, h_notcommands},
    {"outputs", 0, 0, true, h_outputs},
    {"password", 1, 1, false, h_ok},
    {"pause", 0, 1, true, queue_pause},
    {"ping", 0, 0, false, h_ok},
    {"play", 0, 1, true, queue_play},
    {"playid", 0, 1, true, queue_playid},
    {"playlist", 0, 0, true, queue_playlist},
    {"playlistadd", 2, 3, true, playlists_add},
    {"playlistclear", 1, 1, true, playlists_clear},
    {"playlistdelete", 2, 2, true, playlists_delete},
    {"playlistfind", 1, -1, true, queue_playlistfind},
    {"playlistid", 0, 1, true, queue_playlistid},
    {"playlistinfo", 0, 1, true, queue_playlistinfo},
    {"playlistmove", 3, 3, true, playlists_move},
    {"playlistsearch", 1, -1, true, queue_playlistsearch},
    {"plchanges", 1, 2, true, queue_plchanges},
    {"plchangesposid", 1, 2, true, queue_plchangesposid},
    {"previous", 0, 0, true, queue_previous},
    {"prio", 2, -1, true, queue_prio},
    {"prioid", 2, -1, true, queue_prioid},
    {"random", 1, 1, true, queue_random},
    {"readpicture", 2, 2, true, h_readpicture},
    {"rename", 2, 2, true, playlists_rename},
    {"repeat", 1, 1, true, queue_repeat},
    {"replay_gain_status", 0, 0, true, h_replay_gain_status},
    {"rescan", 0, 1, true, library_rescan},
    {"rm", 1, 1, true, playlists_rm},
    {"save", 1, 1, true, playlists_save},
    {"search", 1, -1, true, library_search},
    {"searchadd", 1, -1, true, queue_searchadd},
    {"searchaddpl", 2, -1, true, playlists_searchadd},
    {"seek", 2, 2, true, queue_seek},
    {"seekcur", 1, 1, true, queue_seekcur},
    {"seekid", 2, 2, true, queue_seekid},
    {"setvol", 1, 1, true, h_setvol},
    {"shuffle", 0, 1, true, queue_shuffle},
    {"single", 1, 1, true, queue_single},
    {"stats", 0, 0, true, library_stats},
    {"status", 0, 0, true, queue_status},
    {"stop", 0, 0, true, queue_stop},
    {"swap", 2, 2, true, queue_swap},
    {"swapid", 2, 2, true, queue_swapid},
    {"tagtypes", 0, -1, false, h_tagtypes},
    {"update", 0, 1, true, library_update},
    {"urlhandlers", 0, 0, true, h_urlhandlers},
    {"volume", 1, 1, true, h_volume},
};

}  // namespace

// Negative lengths give "0.000", and 215.5 gives "215.500". A number too long for the buffer gives
// an empty string, not a cut one.
std::string seconds3(double s) {
    // As printf's "%.3f", without its cost (a reply of 2000 songs has as
    // many durations).
    char buf[64];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, s < 0 ? 0.0 : s, std::chars_format::fixed, 3);
    return std::string(buf, r.ec == std::errc() ? r.ptr : buf);
}

// Rounds to the nearest second, halves upwards: 215.4 gives "215", 215.5 gives "216". Negative
// gives "0".
std::string whole(double s) { return std::to_string(static_cast<long long>(s < 0 ? 0 : std::floor(s + 0.5))); }

// The match is exact, case included, and an unknown name gives null. The pointer is into the
// constant table, so it may be kept.
const Command *find_command(std::string_view name) {
    for (auto &cmd : table)
        if (name == cmd.name)
            return &cmd;
    return nullptr;
}

const std::vector<Command> &command_table() { return table; }

// Built at the first call and shared afterwards, in the order of TagType's values, which
// h_tagtypes passes on to the session's list.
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

void write_song(const Session &session, std::string &out, const IndexedSong &indexed) {
    const Song &song = indexed.song;
    add_pair(out, "file", song.file);
    // A negative time means none is known, and the line is left out.
    if (song.modified >= 0)
        add_pair(out, "Last-Modified", format_time(song.modified));
    for (size_t i = 0; i < song.tags.size(); ++i) {
        // `types` runs parallel to the song's tags and spares a lookup by name. Where it is
        // shorter, or holds `count`, the tag's name decides instead.
        TagType type = i < indexed.types.size() ? indexed.types[i] : TagType::count;
        if (type != TagType::count ? session.tag_enabled(type) : session.tag_enabled(song.tags[i].first))
            add_pair(out, song.tags[i].first, song.tags[i].second);
    }
    // A length not yet known is negative and gets neither line, so a client does not take it for
    // zero. A known one is sent twice, as whole seconds and to the millisecond.
    if (song.duration >= 0) {
        add_pair(out, "Time", whole(song.duration));
        add_pair(out, "duration", seconds3(song.duration));
    }
}

}  // namespace mpd
}  // namespace lptbus
