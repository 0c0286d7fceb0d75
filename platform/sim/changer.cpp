#include "platform/sim/changer.h"

#include <string.h>

#include "vocab/number.h"

namespace lptbus {
namespace sim {
namespace {

const char *const command_addresses[] = {"10010000", "10010001", "10010010"};
const char *const reply_addresses[] = {"10011000", "10011001", "10011010"};

// What the changer does with a command.
enum Action {
    do_play, do_stop, do_pause, do_pause_toggle, do_next_track, do_back_track, do_mode,
    do_player_type, do_timecode_on, do_timecode_off, do_power_on, do_power_off,
    do_query_disc, do_query_track, do_play_dt, do_pause_dt, do_ignore,
};

struct command_row {
    const char *code;
    int parameters;
    Action action;
};

// Every command the bus knows. A frame with another code, or with the
// wrong number of parameters for its code, is not understood and gets no
// answer.
const command_row command_table[] = {
    {"00000000", 0, do_play},          // play
    {"00000001", 0, do_stop},          // stop
    {"00000010", 0, do_pause},         // pause
    {"00000011", 0, do_pause_toggle},  // pause_toggle
    {"00001000", 0, do_next_track},    // next_track
    {"00001001", 0, do_back_track},    // back_track
    {"00001111", 0, do_mode},          // mode
    {"00010000", 0, do_ignore},        // ffwd
    {"00010001", 0, do_ignore},        // frew
    {"00010010", 0, do_ignore},        // fwd
    {"00010011", 0, do_ignore},        // rew
    {"00011111", 0, do_ignore},        // unk1
    {"00100000", 0, do_ignore},        // remote_off
    {"00100001", 0, do_ignore},        // remote_on
    {"00100010", 0, do_player_type},   // player_type
    {"00100011", 0, do_ignore},        // unk2
    {"00100100", 0, do_ignore},        // unk3
    {"00100101", 0, do_timecode_on},   // timecode_on
    {"00100110", 0, do_timecode_off},  // timecode_off
    {"00101110", 0, do_power_on},      // power_on
    {"00101111", 0, do_power_off},     // power_off
    {"01000000", 0, do_ignore},        // unk4
    {"01000001", 0, do_ignore},        // unk5
    {"01000100", 1, do_query_disc},    // query_disc <disc>
    {"01000101", 2, do_query_track},   // query_track <disc> <track>
    {"01010000", 2, do_play_dt},       // play_dt <disc> <track>
    {"01010001", 2, do_pause_dt},      // pause_dt <disc> <track>
    {"01011110", 1, do_ignore},        // fade_down
    {"01011111", 1, do_ignore},        // fade_up
    {nullptr, 0, do_ignore},
};

// Reply codes.
const char *const reply_stop = "00000001";
const char *const reply_pause = "00000010";
const char *const reply_ignored = "00000101";
const char *const reply_ready = "00001000";
const char *const reply_already_did_that = "00001110";
const char *const reply_error = "00001111";
const char *const reply_invalid_disc = "00010100";
const char *const reply_invalid_disc_or_track = "00010101";
const char *const reply_power_on = "00101110";
const char *const reply_power_off = "00101111";
const char *const reply_playing = "01010000";
const char *const reply_time = "01010001";
const char *const reply_no_disc = "01010011";
const char *const reply_goto_disc = "01010100";
const char *const reply_now_at_disc = "01011000";
const char *const reply_disc_info = "01100000";
const char *const reply_player_type = "01100001";
const char *const reply_track_info = "01100010";
const char *const reply_mode = "01110000";

// player_type's data: the magazine's capacity, then the model's revision.
const char *const type_revision = "00000001";

}  // namespace

// ---- The receiver ----

PulseDecoder::PulseDecoder(int64_t unit) : unit_(unit) {}

bool PulseDecoder::feed(bool pulse, int64_t length) {
    if (pulse) {
        // A sync begins a new frame wherever it comes, also in the middle
        // of one: the sender has started over.
        if (length >= limit(sync_min) && length <= limit(sync_max)) {
            bits_.clear();
            state_ = wait_space;
            return false;
        }
        if (state_ != wait_pulse) {
            state_ = wait_sync;
            return false;
        }
        if (length < limit(glitch_max) || length > limit(sync_max) ||
            int(bits_.size()) == max_bits) {
            state_ = wait_sync;
            return false;
        }
        bits_ += length <= limit(zero_max) ? '0' : '1';
        state_ = wait_space;
        return false;
    }
    if (state_ != wait_space) return false;
    if (length > end_of_frame()) {
        state_ = wait_sync;
        return true;
    }
    state_ = length < limit(glitch_max) ? wait_sync : wait_pulse;
    return false;
}

// ---- The line ----

bool add_changers(Sim &sim, const char *players, std::string *error, const char *magazine_file) {
    bool wanted[4] = {false, false, false, false};
    for (const char *p = players; *p; p += 2) {
        int n = p[0] - '0';
        if (n < 1 || n > 3 || wanted[n] || (p[1] != ',' && p[1] != '\0') || (p[1] == ',' && p[2] == '\0')) {
            *error = std::string("LPTBUS_SIM_PLAYERS must be distinct players 1 to 3 separated by commas (") +
                     players + ")";
            return false;
        }
        wanted[n] = true;
        if (p[1] == '\0') break;
    }
    if (!wanted[1] && !wanted[2] && !wanted[3]) return true;
    // Only a program that has changers reads their magazine.
    std::shared_ptr<const Magazine> magazine = Magazine::built_in();
    if (magazine_file && !load_magazine(magazine_file, &magazine, error)) return false;
    for (int n = 1; n <= 3; ++n)
        if (wanted[n]) sim.add_device(std::make_unique<Changer>(n, magazine));
    return true;
}

Changer::Changer(int player, std::shared_ptr<const Magazine> magazine)
    : Device("player" + std::to_string(player)),
      player_(player),
      magazine_(std::move(magazine)),
      sent_until_(-frame_spacing),
      disc_(magazine_->first_disc()) {}

void Changer::line_changed(Sim &, int64_t t, bool active) {
    // The level that has just ended goes to the receiver.
    if (decoder_.feed(line_active_, t - last_edge_))
        frame_heard(last_edge_ + decoder_.end_of_frame() + 1, decoder_.bits());
    line_active_ = active;
    last_edge_ = t;
    rearm();
}

void Changer::woken(Sim &, int64_t t) {
    // A frame is over once the line has been idle longer than a gap.
    if (!line_active_ && decoder_.receiving() && t - last_edge_ > decoder_.end_of_frame()) {
        if (decoder_.feed(false, t - last_edge_)) frame_heard(t, decoder_.bits());
    }
    while (!inbox_.empty() && inbox_.front().at <= t) {
        Command c = inbox_.front();
        inbox_.pop_front();
        advance(c.at);
        act(c);
    }
    advance(t);
    try_send(t);
    rearm();
}

void Changer::frame_heard(int64_t t, const std::string &bits) {
    if (bits.size() < 16 || bits.compare(0, 8, command_addresses[player_ - 1]) != 0) return;
    for (int i = 0; command_table[i].code; ++i) {
        const command_row &row = command_table[i];
        if (bits.compare(8, 8, row.code) != 0) continue;
        if (bits.size() != size_t(16 + 8 * row.parameters)) return;
        Command c = {t + think_time, i, 0, 0};
        if (row.parameters >= 1) c.a = bits_to_number(bits.c_str() + 16, 8);
        if (row.parameters >= 2) c.b = bits_to_number(bits.c_str() + 24, 8);
        inbox_.push_back(c);
        return;
    }
}

// Sends the next frame of the outbox when it is due, the changer's last
// frame lies a frame spacing behind, and the line has been quiet for the
// quiet time: never over a frame of the program, of another changer or
// of anything else on the line.
void Changer::try_send(int64_t t) {
    if (outbox_.empty() || line_active_) return;
    int64_t at = std::max(std::max(outbox_.front().due, sent_until_ + frame_spacing), last_edge_ + quiet_time);
    if (at > t) return;
    sent_until_ = send_frame(t, outbox_.front().bits.c_str(), changer_unit);
    outbox_.pop_front();
}

void Changer::rearm() {
    int64_t w = never;
    if (!line_active_ && decoder_.receiving()) w = last_edge_ + decoder_.end_of_frame() + 1;
    if (!inbox_.empty()) w = std::min(w, inbox_.front().at);
    if (changing_) w = std::min(w, change_done_);
    if (play_ == playing) w = std::min(w, std::min(track_origin_ + track_length(), next_tick()));
    // A frame waits for the line to fall quiet; the edge that does it
    // arms the wake-up again.
    if (!outbox_.empty() && !line_active_)
        w = std::min(w, std::max(std::max(outbox_.front().due, sent_until_ + frame_spacing), last_edge_ + quiet_time));
    wake_at(w);
}

// ---- The model ----

int64_t Changer::track_length() const { return int64_t(magazine_->slot(disc_).lengths[track_ - 1]) * second; }

int64_t Changer::position(int64_t t) const { return play_ == playing ? t - track_origin_ : paused_at_; }

// While playing with the time code on: the next whole second of the
// track to report, short of its end.
int64_t Changer::next_tick() const {
    if (!timecode_ || play_ != playing) return never;
    int64_t next = (ticks_sent_ + 1) * second;
    return next < track_length() ? track_origin_ + next : never;
}

// Brings the model up to time t: the end of a disc change, the ends of
// tracks and the seconds of the time code, in the order they fall.
void Changer::advance(int64_t t) {
    for (;;) {
        int64_t change = changing_ ? change_done_ : never;
        int64_t end = play_ == playing ? track_origin_ + track_length() : never;
        int64_t tick = next_tick();
        int64_t next = std::min(change, std::min(end, tick));
        if (next > t) return;
        if (next == change) {
            changing_ = false;
            disc_ = change_disc_;
            answer(next, reply_now_at_disc, {disc_});
            if (change_then_ == playing) {
                start_playing(next, change_track_);
                answer_playing(next);
            } else {
                track_ = change_track_;
                play_ = paused;
                paused_at_ = 0;
                answer(next, reply_pause);
            }
        } else if (next == tick) {
            ++ticks_sent_;
            answer(next, reply_time, {track_, int16_t(ticks_sent_ / 60), int16_t(ticks_sent_ % 60)});
        } else if (track_ < magazine_->slot(disc_).tracks()) {
            start_playing(next, track_ + 1);
            if (timecode_) answer_playing(next);
        } else {
            stop_at(next);
            if (timecode_) answer(next, reply_stop);
        }
    }
}

void Changer::start_playing(int64_t t, int16_t track) {
    track_ = track;
    play_ = playing;
    track_origin_ = t;
    ticks_sent_ = 0;
}

void Changer::pause_at(int64_t t) {
    paused_at_ = position(t);
    play_ = paused;
}

void Changer::resume(int64_t t) {
    track_origin_ = t - paused_at_;
    ticks_sent_ = paused_at_ / second;
    play_ = playing;
}

void Changer::stop_at(int64_t) {
    play_ = stopped;
    track_ = 1;
}

void Changer::go_to(int64_t t, int16_t disc, int16_t track, Play then) {
    play_ = stopped;
    changing_ = true;
    change_done_ = t + load_time;
    change_disc_ = disc;
    change_track_ = track;
    change_then_ = then;
    answer(t, reply_goto_disc, {disc});
}

// The reply code of the error for a disc (and track), or null when the
// disc is in the magazine (and has the track).
const char *Changer::disc_track_error(int16_t disc, int16_t track, bool need_track) const {
    if (disc < 1 || disc > magazine_->capacity()) return reply_invalid_disc;
    if (magazine_->slot(disc).tracks() == 0) return reply_no_disc;
    if (need_track && (track < 1 || track > magazine_->slot(disc).tracks())) return reply_invalid_disc_or_track;
    return nullptr;
}

void Changer::act(const Command &c) {
    const int64_t t = c.at;
    const Action action = command_table[c.code].action;
    if (!power_) {
        // Switched off, the changer only knows the power commands.
        if (action == do_power_on) {
            power_ = true;
            answer(t, reply_power_on);
        } else {
            answer(t, action == do_power_off ? reply_already_did_that : reply_error);
        }
        return;
    }
    if (changing_ && action != do_power_off) {
        answer(t, reply_error);
        return;
    }
    switch (action) {
    case do_play:
        if (play_ == playing) {
            answer(t, reply_already_did_that);
            return;
        }
        if (play_ == paused) resume(t);
        else start_playing(t, track_);
        answer_playing(t);
        return;
    case do_stop:
        if (play_ == stopped) {
            answer(t, reply_already_did_that);
            return;
        }
        stop_at(t);
        answer(t, reply_stop);
        return;
    case do_pause:
        if (play_ == paused) {
            answer(t, reply_already_did_that);
            return;
        }
        if (play_ == stopped) paused_at_ = 0;
        pause_at(t);
        answer(t, reply_pause);
        return;
    case do_pause_toggle:
        if (play_ == playing) {
            pause_at(t);
            answer(t, reply_pause);
            return;
        }
        if (play_ == paused) resume(t);
        else start_playing(t, track_);
        answer_playing(t);
        return;
    case do_next_track:
    case do_back_track: {
        int16_t track = track_ + (action == do_next_track ? 1 : -1);
        if (track < 1 || track > magazine_->slot(disc_).tracks()) {
            answer(t, reply_invalid_disc_or_track);
            return;
        }
        if (play_ == playing) {
            start_playing(t, track);
            answer_playing(t);
        } else {
            track_ = track;
            paused_at_ = 0;
            answer_track(t, reply_track_info);
        }
        return;
    }
    case do_mode:
        answer_mode(t);
        return;
    case do_player_type:
        answer_bits(t, std::string(reply_player_type) + number_to_bits(magazine_->capacity()) + type_revision);
        return;
    case do_timecode_on:
    case do_timecode_off: {
        bool on = action == do_timecode_on;
        if (timecode_ == on) {
            answer(t, reply_already_did_that);
            return;
        }
        timecode_ = on;
        if (on && play_ == playing) ticks_sent_ = position(t) / second;
        answer(t, reply_ready);
        return;
    }
    case do_power_on:
        answer(t, reply_already_did_that);
        return;
    case do_power_off:
        // Whatever was under way stops, unsent frames are lost, and the
        // time code is off when the power comes back.
        power_ = false;
        changing_ = false;
        stop_at(t);
        timecode_ = false;
        outbox_.clear();
        answer(t, reply_power_off);
        return;
    case do_query_disc:
    case do_query_track: {
        bool track_wanted = action == do_query_track;
        if (const char *error = disc_track_error(c.a, c.b, track_wanted)) {
            answer_error(t, error, c.a);
            return;
        }
        const Disc &d = magazine_->slot(c.a);
        if (track_wanted) {
            int16_t length = d.lengths[c.b - 1];
            answer(t, reply_track_info, {c.a, c.b, int16_t(length / 60), int16_t(length % 60)});
            return;
        }
        int32_t total = d.total();
        answer(t, reply_disc_info, {c.a, 1, d.tracks(), int16_t(total / 60), int16_t(total % 60), d.frame});
        return;
    }
    case do_play_dt:
    case do_pause_dt: {
        if (const char *error = disc_track_error(c.a, c.b, true)) {
            answer_error(t, error, c.a);
            return;
        }
        Play then = action == do_play_dt ? playing : paused;
        if (c.a != disc_) {
            go_to(t, c.a, c.b, then);
        } else if (then == playing) {
            start_playing(t, c.b);
            answer_playing(t);
        } else {
            track_ = c.b;
            play_ = paused;
            paused_at_ = 0;
            answer(t, reply_pause);
        }
        return;
    }
    case do_ignore:
        answer(t, reply_ignored);
        return;
    }
}

// ---- Answers ----

void Changer::answer_bits(int64_t due, const std::string &bits) {
    outbox_.push_back({due, reply_addresses[player_ - 1] + bits});
}

void Changer::answer(int64_t due, const char *code, std::initializer_list<int16_t> fields) {
    std::string bits = code;
    for (int16_t f : fields) bits += number_to_bits(f);
    answer_bits(due, bits);
}

void Changer::answer_error(int64_t due, const char *code, int16_t disc) {
    if (code == reply_no_disc) answer(due, code, {disc});
    else answer(due, code);
}

void Changer::answer_playing(int64_t due) { answer_track(due, reply_playing); }

void Changer::answer_track(int64_t due, const char *code) {
    int16_t length = magazine_->slot(disc_).lengths[track_ - 1];
    answer(due, code, {disc_, track_, int16_t(length / 60), int16_t(length % 60)});
}

// Data byte 0 bit 0: playing. Data byte 1: bit 7 the discs are known (the
// model never scans), bit 6 clear: it plays one disc; no repeat, program
// or shuffle. Data byte 2 is not used. Then the disc and the track.
void Changer::answer_mode(int64_t due) {
    std::string bits = reply_mode;
    bits += play_ == playing ? "00000001" : "00000000";
    bits += "10000000";
    bits += "00000000";
    bits += number_to_bits(disc_);
    bits += number_to_bits(track_);
    answer_bits(due, bits);
}

}  // namespace sim
}  // namespace lptbus
