/*
 * Turns one line of client JSON into a ClientRequest, and turns the daemon's state, heard frames,
 * results and scans into the JSON objects sent back. Nothing is kept between calls: parse_request
 * fills the request it is handed, and the writers build fresh values from their arguments, reading
 * at most the clocks besides. A value that is not known is left out of an object instead of being
 * sent as null or a marker, and readers rely on that. player_line goes the other way, from a
 * player object back to text, and so checks the type of each field it uses.
 */
#include "lptbusd/protocol.h"

#include <stdio.h>

#include "lptbusd/json_input.h"
#include "version/version.h"

namespace lptbus {
namespace daemon {

using nlohmann::json;

namespace {

// Stores the reason and yields false, so that a check can end its function with one return
// statement. The pointer is written without a test, so callers must pass a real string.
bool fail(std::string *error, const std::string &why) {
    *error = why;
    return false;
}

// A missing key counts as success and leaves *out alone, so the default already in ClientRequest
// stands. Only a value of another type is an error; 0 and 1 are not taken for booleans.
bool flag(const json &o, const char *key, bool *out, std::string *error) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_boolean()) return fail(error, std::string("\"") + key + "\" must be true or false");
    *out = it->get<bool>();
    return true;
}

// A word of the vocabulary's kind: 1 to 32 letters, digits and '_'.
bool word_like(const std::string &w) {
    if (w.empty() || w.size() > 32) return false;
    for (char c : w)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// The null for an unknown state lets callers test and use the word in one if, which drops the
// field when there is nothing to say.
const char *known(state::Known k, const char *yes, const char *no) {
    return k == state::Known::yes ? yes : k == state::Known::no ? no : nullptr;
}

// Converts a monotonic time to wall-clock seconds by taking its age off the present wall time.
// With at_ms 7000, now_ms 10000 and now_wall_us 5000000000, the age is 3000 ms and the result is
// 4997. Both "now" values must belong to the same moment, or the result is off by their
// difference.
int64_t wall_seconds_of(int64_t at_ms, int64_t now_ms, int64_t now_wall_us) {
    return (now_wall_us - (now_ms - at_ms) * 1000) / 1000000;
}

}  // namespace

// Checks run from cheap to specific: length, nesting, syntax, then fields. The request is reset
// first, so whatever the line omits keeps the defaults of the struct. After a failure the fields
// read so far stay filled in, so only the id is of use then. Keys that a command does not look at
// are ignored.
bool parse_request(const std::string &line, size_t max_line, ClientRequest *request, std::string *error) {
    *request = ClientRequest();
    if (line.size() > max_line) return fail(error, "request too long");
    // Runs on the raw text, before the parser builds a tree from it.
    if (json_deeper_than(line, max_json_depth)) return fail(error, "a request " + too_deep_text());
    // The last argument turns exceptions off: bad syntax gives a discarded value, tested on the
    // next line.
    json o = json::parse(line, nullptr, false);
    if (o.is_discarded()) return fail(error, "not JSON");
    if (!o.is_object()) return fail(error, "a request must be an object");
    // Taken before "cmd" so that the refusals further down can still be matched to their request
    // by the client. An id that is an array or object is refused and not echoed, which leaves
    // request->id null.
    auto id = o.find("id");
    if (id != o.end()) {
        if (!id->is_primitive()) return fail(error, "\"id\" must be a number or a string");
        request->id = *id;
    }
    auto cmd = o.find("cmd");
    if (cmd == o.end() || !cmd->is_string()) return fail(error, "no \"cmd\"");
    const std::string &name = cmd->get_ref<const std::string &>();
    if (name == "status") {
        request->kind = ClientRequest::status;
        return true;
    }
    if (name == "watch") {
        request->kind = ClientRequest::watch;
        // The chain stops at the first flag of a wrong type, and that flag's message is the one
        // reported. A bare watch gives frames and changes but no scans, as the struct's defaults
        // say.
        return flag(o, "enable", &request->watch_enable, error) && flag(o, "frames", &request->watch_frames, error) &&
               flag(o, "changes", &request->watch_changes, error) && flag(o, "scans", &request->watch_scans, error);
    }
    if (name == "scan" || name == "inventory") {
        request->kind = name == "scan" ? ClientRequest::scan : ClientRequest::inventory;
        auto player = o.find("player");
        if (player != o.end()) {
            int64_t p;
            if (!whole_number(*player, 1, state::players, &p)) return fail(error, "\"player\" must be 1 to 3");
            request->player = int(p);
        }
        // An inventory is always of the whole magazine, so "slot" and "rescan" are not even
        // checked for it.
        if (request->kind == ClientRequest::inventory) return true;
        auto slot = o.find("slot");
        if (slot != o.end()) {
            int64_t n;
            // The range starts at 1 because 0 in request->slot means all slots; a client asks for
            // all by leaving the key out.
            if (!whole_number(*slot, 1, max_slot, &n)) return fail(error, "\"slot\" must be 1 to 201");
            request->slot = int(n);
        }
        return flag(o, "rescan", &request->rescan, error);
    }
    // The name is quoted back only if it is a short plain word, which keeps long or odd text from
    // the client out of the error message.
    if (name != "send") return fail(error, word_like(name) ? "unknown cmd \"" + name + "\"" : "unknown cmd");
    request->kind = ClientRequest::send;
    Request &r = request->command;
    // Read before the two forms of send part, so it applies to raw bits and to named commands
    // alike.
    auto timeout = o.find("timeout");
    if (timeout != o.end()) {
        int64_t ms;
        if (!whole_number(*timeout, 1, 60000, &ms)) return fail(error, "\"timeout\" must be 1 to 60000 ms");
        r.timeout_ms = int(ms);
    }
    auto bits = o.find("bits");
    auto command = o.find("command");
    // Raw bits and a named command exclude each other. This branch returns by itself, so "player"
    // and "params" are not read for raw bits.
    if (bits != o.end()) {
        if (command != o.end()) return fail(error, "\"bits\" and \"command\" together");
        if (!bits->is_string() || bits->get_ref<const std::string &>().empty()) return fail(error, "\"bits\" must be a bit string");
        r.raw_bits = bits->get<std::string>();
        if (r.raw_bits.find_first_not_of("01") != std::string::npos) return fail(error, "\"bits\" must be a bit string");
        if (r.raw_bits.size() > 200) return fail(error, "\"bits\" longer than 200");
        return true;
    }
    if (command == o.end() || !command->is_string()) return fail(error, "send needs \"command\" or \"bits\"");
    r.word = command->get<std::string>();
    // Checks only the shape of the word; whether such a command exists is not decided here.
    if (!word_like(r.word)) return fail(error, "bad \"command\"");
    auto player = o.find("player");
    if (player != o.end()) {
        int64_t p;
        if (!whole_number(*player, 1, state::players, &p)) return fail(error, "\"player\" must be 1 to 3");
        r.player = int(p);
    }
    auto params = o.find("params");
    if (params != o.end()) {
        if (!params->is_array() || params->size() > 2) return fail(error, "\"params\" must be a list of up to 2 numbers");
        for (const json &v : *params) {
            int64_t n;
            if (!whole_number(v, 0, 255, &n)) return fail(error, "a parameter must be a number 0 to 255");
            r.params.push_back(int(n));
        }
    }
    return true;
}

json greeting() {
    return {{"class", "version"}, {"program", "lptbusd"}, {"release", LPTBUS_VERSION},
            {"proto_major", proto_major}, {"proto_minor", proto_minor}};
}

json error_object(const std::string &message, const json &id) {
    json o = {{"class", "error"}, {"message", message}};
    if (!id.is_null()) o["id"] = id;
    return o;
}

// The index in the table is the bit number, so the order of names must follow the state::Change
// flags. For example, changes = 5 has bits 0 and 2 set and gives "presence" and "play". Bits
// beyond the table are passed over.
std::vector<std::string> change_names(uint32_t changes) {
    static const char *const names[] = {"presence", "power", "play", "position", "options",
                                        "door", "error", "tracks", "discs", "timecode"};
    std::vector<std::string> out;
    for (int i = 0; i < int(sizeof names / sizeof names[0]); ++i)
        if (changes & (1u << i)) out.push_back(names[i]);
    return out;
}

// "player" and "answers" are the only fields sure to be present. The rest depend on what is known,
// with 0, a negative number or an unknown state standing for "not known" in the model.
json player_object(const state::Player &p, int number, int64_t now_ms, int64_t now_wall_us) {
    json o = {{"player", number}, {"answers", p.answers}};
    if (p.last_heard != state::never) o["last_heard"] = wall_seconds_of(p.last_heard, now_ms, now_wall_us);
    if (const char *s = known(p.power, "on", "off")) o["power"] = s;
    switch (p.play) {
    case state::Play::playing: o["state"] = "playing"; break;
    case state::Play::paused: o["state"] = "paused"; break;
    case state::Play::stopped: o["state"] = "stopped"; break;
    case state::Play::unknown: break;
    }
    if (p.loading_disc) o["loading_disc"] = p.loading_disc;
    if (p.disc) o["disc"] = p.disc;
    if (p.track) o["track"] = p.track;
    int64_t position = p.position(now_ms);
    // The integer division cuts to tenths of a second before the conversion to double: 72345 ms
    // becomes 723, then 72.3.
    if (position >= 0) o["position"] = double(position / 100) / 10.0;
    if (p.track_seconds >= 0) o["length"] = p.track_seconds;
    if (p.options_known) {
        // Repeating one track takes precedence if both repeat flags are set.
        o["repeat"] = p.options.repeat_one ? "one" : p.options.repeat_all ? "all" : "off";
        o["shuffle"] = p.options.shuffle;
        o["program"] = p.options.program;
        o["all_discs"] = p.options.all_discs;
    }
    if (const char *s = known(p.door, "open", "closed")) o["door"] = s;
    if (const char *s = known(p.timecode, "on", "off")) o["timecode"] = s;
    if (p.last_error) {
        o["error"] = state::name(*p.last_error);
        o["error_time"] = wall_seconds_of(p.last_error_at, now_ms, now_wall_us);
    }
    if (!p.player_type.empty()) o["player_type"] = p.player_type;
    json discs = json::array();
    for (const auto &d : p.discs) {
        const state::Disc &disc = d.second;
        // An entry with neither a slot state nor a track count would tell the reader nothing.
        if (disc.slot == state::Disc::unknown && disc.tracks == 0) continue;
        json j = {{"disc", d.first}};
        if (disc.slot != state::Disc::unknown) j["slot"] = disc.slot == state::Disc::empty ? "empty" : "present";
        if (disc.tracks) j["tracks"] = disc.tracks;
        if (disc.first_track) j["first_track"] = disc.first_track;
        if (disc.total_seconds >= 0) j["total"] = disc.total_seconds;
        if (!disc.track_seconds.empty()) j["track_lengths"] = disc.track_seconds;
        discs.push_back(j);
    }
    if (!discs.empty()) o["discs"] = discs;
    return o;
}

json status_object(const state::Model &model, const json &id) {
    // Read once for all players, so that their positions and times refer to the same moment.
    int64_t now = monotonic_ms(), wall = wall_us();
    json players = json::array();
    for (int n = 1; n <= state::players; ++n) players.push_back(player_object(model.player(n), n, now, wall));
    json o = {{"class", "status"}, {"time", double(wall) / 1e6}, {"players", players}};
    if (!id.is_null()) o["id"] = id;
    return o;
}

json frame_object(const HeardFrame &f) {
    json o = {{"class", "frame"}, {"seq", f.seq}, {"time", double(f.wall_us) / 1e6}, {"bits", f.bits},
              {"source", f.own ? "lptbusd" : "line"}};
    if (!f.text.empty()) o["text"] = f.text;
    const state::Frame &frame = f.update.frame;
    if (frame.kind == state::Frame::Kind::command) {
        o["kind"] = "command";
        o["player"] = frame.command.player;
        o["name"] = state::name(frame.command.command);
    } else if (frame.kind == state::Frame::Kind::reply) {
        o["kind"] = "reply";
        o["player"] = frame.reply.player;
        o["name"] = state::name(frame.reply.reply);
    } else {
        o["kind"] = "unknown";
    }
    return o;
}

json change_object(const state::Model &model, int player, uint32_t changes) {
    return {{"class", "change"},
            {"player", player},
            {"changes", change_names(changes)},
            {"state", player_object(model.player(player), player, monotonic_ms(), wall_us())}};
}

// "answers" is present even when empty, while the fields about sending appear only if they hold
// something; "sent", for instance, is missing while sent_wall_us is 0.
json result_object(const Result &r, const json &id) {
    json answers = json::array();
    for (const HeardFrame &f : r.answers) answers.push_back(frame_object(f));
    json o = {{"class", "send"}, {"ok", r.answered}, {"bits", r.bits}};
    if (!id.is_null()) o["id"] = id;
    if (r.player) o["player"] = r.player;
    if (!r.text.empty()) o["command"] = r.text;
    if (r.tries) o["tries"] = r.tries;
    if (r.sent_wall_us) o["sent"] = double(r.sent_wall_us) / 1e6;
    o["answers"] = answers;
    if (!r.error.empty()) o["error"] = r.error;
    return o;
}

json watch_object(const ClientRequest &r) {
    json o = {{"class", "watch"},
              {"enable", r.watch_enable},
              {"frames", r.watch_frames},
              {"changes", r.watch_changes},
              {"scans", r.watch_scans}};
    if (!r.id.is_null()) o["id"] = r.id;
    return o;
}

namespace {

json with_id(json o, const json &id) {
    if (!id.is_null()) o["id"] = id;
    return o;
}

// Shared by the running scan in an inventory, the progress event and the end event, so a field
// added here shows up in all three. The object is taken by value and returned with the fields
// added.
json progress_fields(json o, const ScanProgress &p) {
    o["job"] = p.job;
    o["last_job"] = p.last_job;
    o["rescan"] = p.rescan;
    o["phase"] = p.phase == ScanProgress::Phase::discs ? "discs" : "tracks";
    o["slots_done"] = p.slots_done;
    o["slots"] = p.slots;
    o["discs_done"] = p.discs_done;
    o["discs"] = p.discs;
    o["questions_done"] = p.questions_done;
    o["questions_left"] = p.questions_left;
    // A negative ms_left means no estimate, and the field is dropped. Otherwise it is cut to
    // tenths: 95870 ms gives 95.8.
    if (p.ms_left >= 0) o["left"] = double(p.ms_left / 100) / 10.0;
    return o;
}

}  // namespace

json inventory_object(int player, const Inventory &inv, const json &id) {
    const Magazine &m = inv.magazine();
    json discs = json::array(), empty = json::array();
    for (auto &entry : m.discs) {
        const MagazineDisc &d = entry.second;
        // Empty slots go in a plain list of numbers and discs in full objects. A slot whose state
        // is unknown lands in neither list.
        if (d.slot == state::Disc::empty) empty.push_back(entry.first);
        if (d.slot != state::Disc::present) continue;
        json j = {{"slot", entry.first}, {"tracks", d.tracks}, {"lengths", d.track_seconds}};
        if (d.total_seconds >= 0) j["total"] = d.total_seconds;
        if (d.learnt >= 0) j["learnt"] = d.learnt;
        discs.push_back(j);
    }
    json o = {{"class", "inventory"}, {"player", player}, {"slots", m.slots}, {"discs", discs}, {"empty", empty}};
    if (m.scanned >= 0) o["scanned"] = m.scanned;
    if (inv.scanning()) o["scan"] = progress_fields(json::object(), inv.progress());
    return with_id(o, id);
}

json scan_object(int player, unsigned job, const json &id) {
    return with_id({{"class", "scan"}, {"player", player}, {"job", job}}, id);
}

json scan_progress_object(int player, const ScanProgress &p) {
    return progress_fields({{"class", "scan_progress"}, {"player", player}}, p);
}

json scan_end_object(int player, const Inventory &inv) {
    const Magazine &m = inv.magazine();
    int unknown = 0;
    // Counts the tracks whose length is negative, meaning unknown, on discs that are present:
    // lengths of 210, -1 and 185 add 1.
    for (auto &d : m.discs)
        if (d.second.slot == state::Disc::present)
            for (int s : d.second.track_seconds) unknown += s < 0;
    // Uses the record of the ended scan, not inv.progress(), since another scan may already be
    // running when this event is written.
    json o = progress_fields({{"class", "scan_end"}, {"player", player}}, inv.ended());
    o["whole"] = inv.ended_whole();
    o["present"] = m.present();
    o["tracks"] = m.tracks();
    o["lengths_unknown"] = unknown;
    o["seconds"] = m.known_seconds();
    return o;
}

// Minutes and seconds have two digits and hours as many as needed: 3599 gives 59:59 and 3600 gives
// 1:00:00. Negative input is shown as 00:00. Even the largest int64_t leaves 16 digits of hours,
// which fits the buffer.
std::string clock_text(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char text[32];
    if (seconds >= 3600)
        snprintf(text, sizeof text, "%lld:%02d:%02d", (long long)(seconds / 3600), int(seconds / 60 % 60), int(seconds % 60));
    else
        snprintf(text, sizeof text, "%02d:%02d", int(seconds / 60), int(seconds % 60));
    return text;
}

namespace {

// Fields of an object from outside, of the type asked or not at all.
int64_t int_field(const json &o, const char *key, int64_t otherwise) {
    auto it = o.find(key);
    return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : otherwise;
}
std::string text_field(const json &o, const char *key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool flag_field(const json &o, const char *key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string player_line(const json &p) {
    if (!p.is_object()) return "player ?: unknown";
    std::string line = "player " + std::to_string(int_field(p, "player", 0)) + ":";
    if (!flag_field(p, "answers")) {
        // A player that was heard at some time is told apart from one never heard by the mere
        // presence of "last_heard", which player_object leaves out in the second case.
        line += p.contains("last_heard") ? " not answering" : " not found";
        return line;
    }
    std::string state = text_field(p, "state");
    // Power off wins over any play state still in the object; "answering" is the fallback when
    // neither is known.
    if (text_field(p, "power") == "off") line += " power off";
    else if (!state.empty()) line += " " + state;
    else line += " answering";
    if (int64_t d = int_field(p, "loading_disc", 0)) line += ", loading disc " + std::to_string(d);
    if (p.contains("disc")) line += " disc " + std::to_string(int_field(p, "disc", 0));
    if (p.contains("track")) line += " track " + std::to_string(int_field(p, "track", 0));
    auto position = p.find("position");
    if (position != p.end() && position->is_number()) {
        double seconds = position->get<double>();
        // The range is tested before the cast, because converting a double that does not fit an
        // int64_t is undefined behaviour. Anything outside it shows as 00:00.
        line += " " + clock_text(seconds >= 0 && seconds < 1e9 ? int64_t(seconds) : 0);
        int64_t length = int_field(p, "length", -1);
        if (length >= 0 && length < 1000000000) line += " of " + clock_text(length);
    }
    std::string repeat = text_field(p, "repeat");
    if (!repeat.empty() && repeat != "off") line += ", repeat " + repeat;
    if (flag_field(p, "shuffle")) line += ", shuffle";
    if (flag_field(p, "program")) line += ", program";
    if (text_field(p, "door") == "open") line += ", door open";
    std::string error = text_field(p, "error");
    if (!error.empty()) line += ", last error " + error;
    return line;
}

}  // namespace daemon
}  // namespace lptbus
