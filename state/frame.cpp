// Frames read into commands and replies, and the replies that answer each
// command.
#include <cassert>

#include "state/model.h"
#include "vocab/number.h"

namespace lptbus {
namespace state {

namespace {

// Command addresses of players 1 to 3; their reply addresses have bit 3 set.
const char *const command_addresses[players] = {"10010000", "10010001", "10010010"};
const char *const reply_addresses[players] = {"10011000", "10011001", "10011010"};

// The row's index is the command's enum value, and `parameters` counts the 8-bit numbers that
// follow the code. parse_command() derives the exact frame length from it.
struct CommandRow {
    const char *name;
    const char *code;
    int parameters;
};

// In the order of enum class Command.
const CommandRow command_table[command_count] = {
    {"play", "00000000", 0},        {"stop", "00000001", 0},
    {"pause", "00000010", 0},       {"pause_toggle", "00000011", 0},
    {"next_track", "00001000", 0},  {"back_track", "00001001", 0},
    {"mode", "00001111", 0},        {"ffwd", "00010000", 0},
    {"frew", "00010001", 0},        {"fwd", "00010010", 0},
    {"rew", "00010011", 0},         {"unk1", "00011111", 0},
    {"remote_off", "00100000", 0},  {"remote_on", "00100001", 0},
    {"player_type", "00100010", 0}, {"unk2", "00100011", 0},
    {"unk3", "00100100", 0},        {"timecode_on", "00100101", 0},
    {"timecode_off", "00100110", 0}, {"power_on", "00101110", 0},
    {"power_off", "00101111", 0},   {"unk4", "01000000", 0},
    {"unk5", "01000001", 0},        {"query_disc", "01000100", 1},
    {"query_track", "01000101", 2}, {"play_dt", "01010000", 2},
    {"pause_dt", "01010001", 2},    {"fade_down", "01011110", 1},
    {"fade_up", "01011111", 1},
};

// The fields that follow a reply's code, in order.
enum class Layout {
    bare,        // nothing
    disc,        // disc
    disc_track,  // disc, track, minutes, seconds (playing, track_info)
    time,        // track, minutes, seconds
    disc_info,   // disc, index, tracks, minutes, seconds, frame
    raw,         // any bits (player_type)
    mode,        // three flag bytes, disc, track
};

// Bits a frame of each layout needs, address and code included.
int needed_bits(Layout l) {
    // Sixteen bits of address and code plus eight for each field: disc_info has six fields, 16 + 6
    // * 8 = 64, and mode has five bytes, 16 + 5 * 8 = 56. Raw data may be empty, so 16 is enough
    // there.
    switch (l) {
    case Layout::bare: return 16;
    case Layout::disc: return 24;
    case Layout::disc_track: return 48;
    case Layout::time: return 40;
    case Layout::disc_info: return 64;
    case Layout::raw: return 16;
    case Layout::mode: return 56;
    }
    return 16;
}

// As with commands, the row's index is the enum value; a row out of place would make parse_reply()
// report the wrong reply and reply_bits() send the wrong code.
struct ReplyRow {
    const char *name;
    const char *code;
    Layout layout;
};

// In the order of enum class Reply.
const ReplyRow reply_table[reply_count] = {
    {"play", "00000000", Layout::bare},
    {"stop", "00000001", Layout::bare},
    {"pause", "00000010", Layout::bare},
    {"ignored", "00000101", Layout::bare},
    {"unloading", "00000110", Layout::bare},
    {"ready", "00001000", Layout::bare},
    {"30s_to_eot", "00001100", Layout::bare},
    {"already_did_that", "00001110", Layout::bare},
    {"error", "00001111", Layout::bare},
    {"invalid_disc", "00010100", Layout::bare},
    {"invalid_disc_or_track", "00010101", Layout::bare},
    {"door_open", "00011000", Layout::bare},
    {"power_on", "00101110", Layout::bare},
    {"power_off", "00101111", Layout::bare},
    {"playing", "01010000", Layout::disc_track},
    {"time", "01010001", Layout::time},
    {"displaying_disc", "01010010", Layout::disc},
    {"no_disc", "01010011", Layout::disc},
    {"goto_disc", "01010100", Layout::disc},
    {"now_at_disc", "01011000", Layout::disc},
    {"disc_info", "01100000", Layout::disc_info},
    {"track_info", "01100010", Layout::disc_track},
    {"player_type", "01100001", Layout::raw},
    {"mode", "01110000", Layout::mode},
    {"door_close", "10000011", Layout::bare},
};

// True for an empty string as well; the parsers check the length separately.
bool all_bits(std::string_view s) {
    for (char c : s)
        if (c != '0' && c != '1') return false;
    return true;
}

// The player (1 to 3) whose address of the table the frame begins with.
int player_of(std::string_view bits, const char *const (&addresses)[players]) {
    // Zero stands for no player, which is why players count from 1. A frame shorter than an
    // address belongs to nobody.
    if (bits.size() < 8) return 0;
    for (int i = 0; i < players; ++i)
        if (bits.compare(0, 8, addresses[i]) == 0) return i + 1;
    return 0;
}

// The number at bit `at`; the caller has checked that all eight are there.
int number_at(std::string_view bits, size_t at) {
    // copy() writes no terminator, so the ninth byte is for the NUL.
    char byte[9];
    bits.copy(byte, 8, at);
    byte[8] = 0;
    return bits_to_number(byte, 8);
}

}  // namespace

const char *name(Command c) { return command_table[int(c)].name; }
const char *name(Reply r) { return reply_table[int(r)].name; }
int parameter_count(Command c) { return command_table[int(c)].parameters; }

// The match is exact, case included.
std::optional<Command> command_named(std::string_view name) {
    for (int i = 0; i < command_count; ++i)
        if (name == command_table[i].name) return Command(i);
    return std::nullopt;
}

// A command must have exactly the length its row asks for: query_track, with two parameters, is 16
// + 2 * 8 = 32 bits, and 24 or 40 bits are rejected. Each code occurs once in the table, so a
// wrong length ends the search at once.
std::optional<CommandFrame> parse_command(std::string_view bits) {
    int player = player_of(bits, command_addresses);
    if (player == 0 || bits.size() < 16 || !all_bits(bits)) return std::nullopt;
    for (int i = 0; i < command_count; ++i) {
        const CommandRow &row = command_table[i];
        if (bits.compare(8, 8, row.code) != 0) continue;
        if (bits.size() != size_t(16 + 8 * row.parameters)) return std::nullopt;
        CommandFrame c;
        c.player = player;
        c.command = Command(i);
        // Parameters follow the code in order, `a` in bits 16 to 23 and `b` in bits 24 to 31. A
        // field the command does not use keeps its initial value.
        if (row.parameters >= 1) c.a = number_at(bits, 16);
        if (row.parameters >= 2) c.b = number_at(bits, 24);
        return c;
    }
    return std::nullopt;
}

// Unlike a command, a reply may be longer than its layout needs, as long as it is made of whole
// bytes. A time reply of 48 bits is accepted and its last byte ignored; one of 32 bits is
// rejected, as the layout needs 40.
std::optional<ReplyFrame> parse_reply(std::string_view bits) {
    int player = player_of(bits, reply_addresses);
    if (player == 0 || bits.size() < 16 || bits.size() % 8 != 0 || !all_bits(bits)) return std::nullopt;
    for (int i = 0; i < reply_count; ++i) {
        const ReplyRow &row = reply_table[i];
        if (bits.compare(8, 8, row.code) != 0) continue;
        // This check is what allows the cases below to index `bits` without looking at the length
        // again.
        if (bits.size() < size_t(needed_bits(row.layout))) return std::nullopt;
        ReplyFrame r;
        r.player = player;
        r.reply = Reply(i);
        switch (row.layout) {
        case Layout::bare:
            break;
        case Layout::disc:
            r.has_disc = true;
            r.disc = number_at(bits, 16);
            break;
        case Layout::disc_track:
            r.has_disc = r.has_track = r.has_time = true;
            r.disc = number_at(bits, 16);
            r.track = number_at(bits, 24);
            r.minutes = number_at(bits, 32);
            r.seconds = number_at(bits, 40);
            break;
        case Layout::time:
            r.has_track = r.has_time = true;
            r.track = number_at(bits, 16);
            r.minutes = number_at(bits, 24);
            r.seconds = number_at(bits, 32);
            break;
        case Layout::disc_info:
            // Here `track` holds the number of tracks on the disc, not a track being played.
            r.has_disc = r.has_track = r.has_time = true;
            r.disc = number_at(bits, 16);
            r.index = number_at(bits, 24);
            r.track = number_at(bits, 32);
            r.minutes = number_at(bits, 40);
            r.seconds = number_at(bits, 48);
            r.frame = number_at(bits, 56);
            break;
        case Layout::raw:
            // Everything after the code is kept as it came, as a string of '0' and '1' that may be
            // empty.
            r.data = std::string(bits.substr(16));
            break;
        case Layout::mode:
            // Data byte 0 bit 0, data byte 1 bits 7 to 4, 1 and 0.
            r.has_disc = r.has_track = true;
            // The string has the highest bit first, so bit b of data byte n is at 16 + 8 * n + 7 -
            // b. Byte 0 bit 0 is therefore at 23, byte 1 bit 7 at 24 and byte 1 bit 0 at 31.
            r.mode.playing = bits[23] == '1';
            r.mode.discs_known = bits[24] == '1';
            r.mode.all_discs = bits[25] == '1';
            r.mode.repeat_one = bits[26] == '1';
            r.mode.repeat_all = bits[27] == '1';
            r.mode.program = bits[30] == '1';
            r.mode.shuffle = bits[31] == '1';
            // The third flag byte, bits 32 to 39, is skipped, so the disc starts at 40.
            r.disc = number_at(bits, 40);
            r.track = number_at(bits, 48);
            break;
        }
        return r;
    }
    return std::nullopt;
}

// Command and reply addresses differ in bit 3, so no frame can be both and the order of the
// attempts does not matter.
Frame parse_frame(std::string_view bits) {
    Frame f;
    if (auto c = parse_command(bits)) {
        f.kind = Frame::Kind::command;
        f.command = *c;
    } else if (auto r = parse_reply(bits)) {
        f.kind = Frame::Kind::reply;
        f.reply = *r;
    } else {
        // Set when the frame starts with a player's whole reply address but the rest cannot be
        // read. It is 0 for everything else, including a malformed command.
        f.garbled_from = player_of(bits, reply_addresses);
    }
    return f;
}

// Only as many parameters as the command takes are appended; the others are ignored. For player 1,
// play gives "1001000000000000", whatever `a` and `b` are.
std::string command_bits(int player, Command c, int a, int b) {
    assert(player >= 1 && player <= players);
    std::string bits = command_addresses[player - 1];
    bits += command_table[int(c)].code;
    int n = parameter_count(c);
    if (n >= 1) bits += number_to_bits(int16_t(a));
    if (n >= 2) bits += number_to_bits(int16_t(b));
    return bits;
}

// `data` is appended unchecked, so the caller must supply the fields as bits, in the order of the
// reply's layout; otherwise parse_reply() will reject or misread the frame.
std::string reply_bits(int player, Reply r, std::string_view data) {
    assert(player >= 1 && player <= players);
    std::string bits = reply_addresses[player - 1];
    bits += reply_table[int(r)].code;
    bits += data;
    return bits;
}

// `ignored` and `already_did_that` do not count as errors, although they do end a command in
// answer_step().
bool is_error(Reply r) {
    return r == Reply::error || r == Reply::invalid_disc || r == Reply::invalid_disc_or_track ||
           r == Reply::no_disc;
}

// To a query, no_disc is a proper answer: the slot is empty. To any other command, or with
// `answered` null, it counts as an error.
bool is_refusal(Reply r, const CommandFrame *answered) {
    if (r == Reply::no_disc && answered &&
        (answered->command == Command::query_disc || answered->command == Command::query_track))
        return false;
    return is_error(r);
}

// ---- Answers ----

namespace {

// Replies that end any command: it failed, or there was nothing to do.
bool ends_any(Reply r) {
    // no_disc is absent because it names a disc: the commands that expect it first compare that
    // disc with the one they asked for.
    return r == Reply::error || r == Reply::already_did_that || r == Reply::ignored ||
           r == Reply::invalid_disc || r == Reply::invalid_disc_or_track;
}

// Frames a changer sends unasked while it plays.
bool unasked(Reply r) { return r == Reply::time || r == Reply::eot_30s; }

}  // namespace

// The loose rule, for when no particular reply is expected: whatever the player sends ends the
// wait, except the frames it sends unasked during play.
Step answer_step(int player, const ReplyFrame &reply) {
    if (reply.player != player || unasked(reply.reply)) return Step::none;
    return Step::done;
}

Step answer_step(const CommandFrame &command, const ReplyFrame &reply) {
    if (reply.player != command.player) return Step::none;
    // Tested before the switch, so these replies end even a command whose own case does not list
    // them.
    if (ends_any(reply.reply)) return Step::done;
    const Reply r = reply.reply;
    auto done_if = [](bool yes) { return yes ? Step::done : Step::none; };
    switch (command.command) {
    // The command ends with `playing`, the reply that carries disc and track; a bare `play` reply
    // leaves it waiting.
    case Command::play: return done_if(r == Reply::playing);
    case Command::stop: return done_if(r == Reply::stop);
    case Command::pause: return done_if(r == Reply::pause);
    case Command::pause_toggle: return done_if(r == Reply::pause || r == Reply::playing);
    case Command::next_track:
    case Command::back_track: return done_if(r == Reply::playing || r == Reply::track_info);
    case Command::mode: return done_if(r == Reply::mode);
    case Command::player_type: return done_if(r == Reply::player_type);
    case Command::timecode_on:
    case Command::timecode_off: return done_if(r == Reply::ready);
    case Command::power_on: return done_if(r == Reply::power_on);
    case Command::power_off: return done_if(r == Reply::power_off);
    // The disc must match, so that a reply about another disc is not taken for this answer. After
    // a query for disc 5, disc_info for disc 6 gives Step::none and the wait goes on.
    case Command::query_disc:
        return done_if((r == Reply::disc_info || r == Reply::no_disc) && reply.disc == command.a);
    case Command::query_track:
        // no_disc carries no track, so only its disc can be compared.
        return done_if((r == Reply::track_info && reply.disc == command.a && reply.track == command.b) ||
                       (r == Reply::no_disc && reply.disc == command.a));
    case Command::play_dt:
    case Command::pause_dt:
        // Changing discs takes several replies. goto_disc and now_at_disc for the requested disc
        // show progress without ending the command; for another disc they fall through to the last
        // test, which gives Step::none.
        if ((r == Reply::goto_disc || r == Reply::now_at_disc) && reply.disc == command.a)
            return Step::partial;
        if (r == Reply::no_disc) return done_if(reply.disc == command.a);
        // Only the kind of reply is compared here: `playing` ends play_dt whatever disc and track
        // it reports.
        return done_if(r == (command.command == Command::play_dt ? Reply::playing : Reply::pause));
    // No particular reply is tied to these commands, so the loose rule of the other overload
    // decides.
    case Command::ffwd: case Command::frew: case Command::fwd: case Command::rew:
    case Command::unk1: case Command::unk2: case Command::unk3: case Command::unk4:
    case Command::unk5: case Command::remote_off: case Command::remote_on:
    case Command::fade_down: case Command::fade_up:
        return answer_step(command.player, reply);
    }
    // The switch has no default and each case returns, so only a value outside those listed gets
    // here.
    return Step::none;
}

}  // namespace state
}  // namespace lptbus
