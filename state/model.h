// What each changer on the bus is doing, worked out from the frames heard
// on the line: a pure model. Frames go in with the time they were heard,
// the state and what each frame changed come out. It reads no clock, opens
// nothing and knows nothing of ports, sockets or the program around it.
//
// Players are numbered 1 to 3, as buscmd's -p numbers them. Times are
// milliseconds on any clock the caller chooses, as long as it never goes
// back; the model only takes differences.
//
// Three layers, each usable alone:
//   - Frames: a frame's bit string read into a command or a reply with its
//     fields (parse_frame and friends).
//   - Answers: which reply frames from the addressed player complete a
//     command (answer_step), for a sender that waits for its answer.
//   - The model: per player state, updated by every frame (Model::hear).
#ifndef LPTBUS_STATE_MODEL_H
#define LPTBUS_STATE_MODEL_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lptbus {
namespace state {

constexpr int players = 3;
constexpr int64_t never = INT64_MIN;  // a time that has not happened

// ---------------------------------------------------------------- frames

// The 29 commands, in the order of the command table (buscmd -h).
enum class Command {
    play, stop, pause, pause_toggle, next_track, back_track, mode,
    ffwd, frew, fwd, rew, unk1, remote_off, remote_on, player_type,
    unk2, unk3, timecode_on, timecode_off, power_on, power_off,
    unk4, unk5, query_disc, query_track, play_dt, pause_dt,
    fade_down, fade_up,
};
constexpr int command_count = 29;

// The 25 replies, in the order of the reply table.
enum class Reply {
    play, stop, pause, ignored, unloading, ready, eot_30s,
    already_did_that, error, invalid_disc, invalid_disc_or_track,
    door_open, power_on, power_off, playing, time, displaying_disc,
    no_disc, goto_disc, now_at_disc, disc_info, track_info, player_type,
    mode, door_close,
};
constexpr int reply_count = 25;

// The words of the vocabulary: "play_dt", "30s_to_eot", ...
const char *name(Command c);
const char *name(Reply r);
// The command of that name (exact, case-sensitive), if any.
std::optional<Command> command_named(std::string_view name);
// How many number parameters a command takes: 0, 1 or 2.
int parameter_count(Command c);

// A command frame: address, code, and exactly its parameters.
struct CommandFrame {
    int player = 0;  // 1 to 3
    Command command = Command::play;
    int a = 0;  // first parameter (disc for play_dt, pause_dt, query_*)
    int b = 0;  // second parameter (track)
};

// The flags of a `mode` reply.
struct ModeFlags {
    bool playing = false;
    bool discs_known = false;  // clear: the changer is scanning its discs
    bool all_discs = false;    // clear: it plays one disc
    bool repeat_one = false;
    bool repeat_all = false;
    bool program = false;
    bool shuffle = false;
};

bool operator==(const ModeFlags &x, const ModeFlags &y);
inline bool operator!=(const ModeFlags &x, const ModeFlags &y) { return !(x == y); }

// A reply frame with its fields. A field the reply does not carry is 0;
// `has_*` say which are there.
struct ReplyFrame {
    int player = 0;  // 1 to 3 (buscmd prints it one lower)
    Reply reply = Reply::play;
    bool has_disc = false;  // playing, track_info, displaying_disc, no_disc,
                            // goto_disc, now_at_disc, disc_info, mode
    bool has_track = false; // playing, time, track_info, disc_info, mode
    bool has_time = false;  // playing, time, track_info, disc_info
    int disc = 0;
    int track = 0;    // disc_info: the number of tracks
    int minutes = 0;  // playing, track_info: the track's length; time: the
    int seconds = 0;  // position; disc_info: the disc's total time
    int index = 0;    // disc_info: the first track
    int frame = 0;    // disc_info: 1/75 s past the total's whole seconds
    ModeFlags mode;   // mode only
    std::string data; // player_type: the bits after the code
};

// Any frame heard: a command to a player, a reply from one, or neither
// (another address, an unknown code, a cut frame, a wrong number of
// parameter bytes, characters other than '0' and '1'). An unknown frame
// that begins with a reply address is `garbled_from` that player: it
// counts as no answer.
struct Frame {
    enum class Kind { unknown, command, reply } kind = Kind::unknown;
    CommandFrame command;  // when kind is Kind::command
    ReplyFrame reply;      // when kind is Kind::reply
    int garbled_from = 0;  // when kind is Kind::unknown: the player whose reply
                           // address it starts with, else 0
};

// Commands must have exactly their parameter bytes. Replies must have at
// least the bits of their fields and a whole number of bytes; bits past
// the fields are ignored (player_type keeps them all in `data`).
Frame parse_frame(std::string_view bits);
std::optional<CommandFrame> parse_command(std::string_view bits);
std::optional<ReplyFrame> parse_reply(std::string_view bits);

// The bit string of a command to player 1 to 3; parameters are coded in
// the number code as they are, so keep them to 0 to 201.
std::string command_bits(int player, Command c, int a = 0, int b = 0);

// The bit string of a reply from player 1 to 3: its address and code,
// then `data` as it is (the fields, each in the number code).
std::string reply_bits(int player, Reply r, std::string_view data = {});

// Replies that say the command was not carried out: error, invalid_disc,
// invalid_disc_or_track, no_disc. (already_did_that and ignored are not:
// the state is as asked, or the command means nothing to the changer.)
bool is_error(Reply r);
// Whether `r`, heard as the answer to `answered` (null: to no command
// known), refuses it: an error reply, but for no_disc that answers a
// query_disc or query_track, which is what the query asked.
bool is_refusal(Reply r, const CommandFrame *answered);

// --------------------------------------------------------------- answers

// Where a reply frame leaves a command that waits for its answer.
enum class Step {
    none,     // not this command's answer: keep waiting (another player,
              // an unasked `time`, another disc's info, ...)
    partial,  // part of the answer, more to come: goto_disc, now_at_disc
              // of play_dt and pause_dt. Wait again, and allow for a disc
              // change (the simulated changers take 1 s, real ones longer)
    done,     // the answer is complete
};

// What a reply does to a command sent to its player:
//   play                      playing
//   stop                      stop
//   pause                     pause
//   pause_toggle              pause or playing
//   next_track, back_track    playing (while playing) or track_info
//   mode                      mode
//   player_type               player_type
//   timecode_on, _off         ready
//   power_on                  power_on
//   power_off                 power_off
//   query_disc d              disc_info of disc d, or no_disc d
//   query_track d t           track_info of disc d track t, or no_disc d
//   play_dt d t               playing; or goto_disc, now_at_disc (partial),
//                             then playing
//   pause_dt d t              pause; or goto_disc, now_at_disc (partial),
//                             then pause
//   ffwd frew fwd rew unk1-5 remote_off remote_on fade_down fade_up
//                             any reply but time and 30s_to_eot
// and for every command, done on: error, already_did_that, ignored,
// invalid_disc, invalid_disc_or_track. A garbled frame is never an answer:
// parse it first and pass only replies.
Step answer_step(const CommandFrame &command, const ReplyFrame &reply);
// For a raw frame that is no known command but begins with player's
// command address: its first reply but time and 30s_to_eot completes it.
Step answer_step(int player, const ReplyFrame &reply);

// ----------------------------------------------------------------- model

enum class Known { unknown, no, yes };  // for power, door, time code
enum class Play { unknown, stopped, playing, paused };

// What is known of one slot of a player's magazine.
struct Disc {
    enum Slot { unknown, empty, present } slot = unknown;
    int tracks = 0;         // 0: not known
    int first_track = 0;    // disc_info's index; 0: not known
    int total_seconds = -1; // -1: not known
    int total_frame = -1;
    std::vector<int> track_seconds;  // [t - 1]: track t's length, -1 not
                                     // known; sized to the tracks known
    // Track t's length in seconds, or -1.
    int track_length(int track) const;
};

bool operator==(const Disc &x, const Disc &y);
inline bool operator!=(const Disc &x, const Disc &y) { return !(x == y); }

struct Player {
    // Answers: set by any reply from it, cleared by Model::no_answer.
    bool answers = false;
    int64_t last_heard = never;  // the last reply from it (not garbled)

    Known power = Known::unknown;
    Play play = Play::unknown;
    int loading_disc = 0;  // a disc change under way: goto_disc heard,
                           // now_at_disc not yet; 0 otherwise
    int disc = 0;          // 0: not known
    int track = 0;         // 0: not known
    int track_seconds = -1;  // the current track's length; -1: not known

    // The position in the track: position_ms at position_at. While
    // playing it runs on from there; see position().
    bool position_known = false;
    int64_t position_ms = 0;
    int64_t position_at = never;

    bool options_known = false;  // a mode reply has been heard
    ModeFlags options;           // repeat, shuffle, program, ...
                                 // (options.playing stays false: see play)
    Known door = Known::unknown; // yes: open
    Known timecode = Known::unknown;

    // The last error reply (is_error) and when it came.
    std::optional<Reply> last_error;
    int64_t last_error_at = never;

    std::string player_type;  // player_type's data, once heard

    std::map<int, Disc> discs;  // by disc number; absent: nothing known

    // The position at `now` (ms): while playing, position_ms plus the
    // time since position_at, held at the track's end when its length is
    // known; otherwise position_ms. -1 when not known.
    int64_t position(int64_t now) const;
    // What is known of a disc, or null.
    const Disc *disc_info(int disc) const;
};

// What a frame changed, as flags a front end maps to its events.
enum Change : uint32_t {
    change_presence = 1u << 0,  // answers changed: its first reply, or
                                // no_answer (last_heard moves silently)
    change_power = 1u << 1,
    change_play = 1u << 2,      // play state, disc, track, disc change
    change_position = 1u << 3,  // the position was set anew (each `time`)
    change_options = 1u << 4,   // mode's flags
    change_door = 1u << 5,
    change_error = 1u << 6,     // a new last error
    change_tracks = 1u << 7,    // the current disc's track list: its
                                // knowledge, or another current disc
    change_discs = 1u << 8,     // knowledge of any disc
    change_timecode = 1u << 9,
};

// The outcome of one frame.
struct Update {
    Frame frame;           // as parsed
    int player = 0;        // whose state changed (1 to 3), 0: none
    uint32_t changes = 0;  // Change flags
    // A model that learns the magazine only from its own questions (see
    // Model's constructor): the disc whose knowledge this reply would have
    // changed, not taken; 0 when there is none. The caller asks the player
    // (query_disc) to learn it.
    int unconfirmed_disc = 0;
};

class Model {
public:
    // `own_answers_only`: what is in a player's magazine (disc_info,
    // no_disc, and a track of a disc not known to be present) is learnt
    // only from the answers to commands the caller sent itself (hear's
    // `own`); a reply to another sender's command or to none would change
    // nothing there, and says so in Update::unconfirmed_disc. So another
    // sender on a shared line cannot fill the magazine with discs that are
    // not there. Otherwise (the default) every answer teaches.
    explicit Model(bool own_answers_only = false) : own_answers_only_(own_answers_only) {}

    // One frame heard on the line at `at` (ms), whoever sent it: the
    // caller's own commands too, when its receiver does not hear them;
    // `own` says a command frame is the caller's. Commands are remembered
    // per player until their answer is complete (answer_step), so that the
    // reply is read in their light (the `pause` after `pause_dt 2 3` means
    // paused at the start of disc 2 track 3). Unknown frames change
    // nothing. Update::player is the player a command is addressed to or a
    // reply comes from.
    Update hear(std::string_view bits, int64_t at, bool own = true);

    // The caller waited in vain for an answer from `player`: it no longer
    // answers. Returns change_presence if it did answer before, else 0.
    uint32_t no_answer(int player, int64_t at);

    // What the caller kept of `player` from before it started (a program
    // that was restarted): paused at `disc` and `track`, `position_ms` into
    // the track. A mode reply's flags tell playing from not playing only,
    // so a player asked at start would show a pause as a stop. Given before
    // the player's first reply: when that reply is a mode that says not
    // playing at the same disc and track, the player is paused there at
    // that position; any other first reply, or no_answer, forgets it.
    void remember_pause(int player, int disc, int track, int64_t position_ms);
    // The pause remembered for `player` and not yet taken or forgotten.
    struct KeptPause {
        int disc = 0, track = 0;
        int64_t position_ms = 0;
    };
    const std::optional<KeptPause> &kept_pause(int player) const;

    // Player 1 to 3; any other number is a programming error (asserted).
    const Player &player(int n) const;

private:
    struct Slot {
        Player player;
        std::optional<CommandFrame> asked;  // the last command it was sent
        bool asked_own = true;              // by the caller
        std::optional<KeptPause> kept;      // remember_pause(), until the first reply
    };
    Slot slots_[players];
    bool own_answers_only_ = false;

    uint32_t apply(Slot &slot, const ReplyFrame &r, int64_t at, int *unconfirmed_disc);
};

}  // namespace state
}  // namespace lptbus

#endif
