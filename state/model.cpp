// The changers' state, updated frame by frame. Each reply is applied to a
// copy's original, and what changed is read off by comparing the two, so
// the flags always agree with the state.
#include <algorithm>
#include <cassert>

#include "state/model.h"

namespace lptbus {
namespace state {

// Compares `playing` too, but apply() clears it in both stored sets, so a mere change between
// playing and stopped never shows up as change_options.
bool operator==(const ModeFlags &x, const ModeFlags &y) {
    return x.playing == y.playing && x.discs_known == y.discs_known && x.all_discs == y.all_discs &&
           x.repeat_one == y.repeat_one && x.repeat_all == y.repeat_all && x.program == y.program &&
           x.shuffle == y.shuffle;
}

// The length lists must match in size as well: a list that only grew by entries of -1 counts as
// different knowledge.
bool operator==(const Disc &x, const Disc &y) {
    return x.slot == y.slot && x.tracks == y.tracks && x.first_track == y.first_track &&
           x.total_seconds == y.total_seconds && x.total_frame == y.total_frame &&
           x.track_seconds == y.track_seconds;
}

namespace {

int seconds_of(const ReplyFrame &r) { return r.minutes * 60 + r.seconds; }

// Adds a track's length to what is known of its disc.
void learn_track(Player &p, int disc, int track, int seconds) {
    // Tracks count from 1; a 0 would index one before the start of the list below.
    if (track < 1) return;
    // Creates the entry when the disc is not in the map yet. Its track count then stays 0, not
    // known, although the disc is present.
    Disc &d = p.discs[disc];
    d.slot = Disc::present;
    // Only ever grows the list: hearing track 5 of a disc with no lengths yet gives five entries,
    // the first four -1.
    if (int(d.track_seconds.size()) < track) d.track_seconds.resize(size_t(track), -1);
    d.track_seconds[size_t(track - 1)] = seconds;
}

void set_position(Player &p, int64_t ms, int64_t at) {
    p.position_known = true;
    p.position_ms = ms;
    p.position_at = at;
}

// Resets the values as well as the flag, so that two unknown positions compare equal when apply()
// looks for changes.
void forget_position(Player &p) {
    p.position_known = false;
    p.position_ms = 0;
    p.position_at = never;
}

// Moves to a disc and track; the track's length from what is known.
void go_to(Player &p, int disc, int track) {
    p.disc = disc;
    p.track = track;
    // Looks the length up afresh, so whatever the reply teaches must be stored before this call.
    // An unknown disc, or track 0, gives -1 rather than the previous track's length.
    const Disc *d = p.disc_info(disc);
    p.track_seconds = d ? d->track_length(track) : -1;
}

bool asked_is(const std::optional<CommandFrame> &asked, std::initializer_list<Command> commands) {
    if (!asked) return false;
    return std::find(commands.begin(), commands.end(), asked->command) != commands.end();
}

}  // namespace

int Disc::track_length(int track) const {
    if (track < 1 || track > int(track_seconds.size())) return -1;
    return track_seconds[size_t(track - 1)];
}

int64_t Player::position(int64_t now) const {
    if (!position_known) return -1;
    // Paused or stopped, the position stands still however late `now` is.
    if (play != Play::playing) return position_ms;
    // With 5000 ms set at time 10000, asking at 12500 gives 7500; if the track is known to last 7
    // s, the next line holds it at 7000. A `now` before position_at adds nothing.
    int64_t ms = position_ms + std::max<int64_t>(0, now - position_at);
    if (track_seconds >= 0) ms = std::min<int64_t>(ms, int64_t(track_seconds) * 1000);
    return ms;
}

const Disc *Player::disc_info(int disc) const {
    // Uses find, as operator[] would add an entry and so turn a question into knowledge. The
    // pointer is into the map and dies with its entry, for instance when a door reply clears the
    // discs.
    auto it = discs.find(disc);
    return it == discs.end() ? nullptr : &it->second;
}

const Player &Model::player(int n) const {
    assert(n >= 1 && n <= players);
    return slots_[n - 1].player;
}

uint32_t Model::no_answer(int player, int64_t) {
    assert(player >= 1 && player <= players);
    // Dropped before the early return, so the kept pause goes even when the player was not
    // answering anyway. The command in `asked` stays, and a late reply can still be matched to it.
    slots_[player - 1].kept.reset();
    Player &p = slots_[player - 1].player;
    if (!p.answers) return 0;
    p.answers = false;
    return change_presence;
}

void Model::remember_pause(int player, int disc, int track, int64_t position_ms) {
    assert(player >= 1 && player <= players);
    slots_[player - 1].kept = KeptPause{disc, track, position_ms};
}

const std::optional<Model::KeptPause> &Model::kept_pause(int player) const {
    assert(player >= 1 && player <= players);
    return slots_[player - 1].kept;
}

Update Model::hear(std::string_view bits, int64_t at, bool own) {
    Update u;
    u.frame = parse_frame(bits);
    if (u.frame.kind == Frame::Kind::command) {
        // Remembered, so that its answer is read in its light.
        Slot &slot = slots_[u.frame.command.player - 1];
        // Replaces a command still waiting for its answer: only the latest one to each player is
        // matched. No state changes until the reply comes.
        slot.asked = u.frame.command;
        slot.asked_own = own;
        u.player = u.frame.command.player;
    } else if (u.frame.kind == Frame::Kind::reply) {
        u.player = u.frame.reply.player;
        u.changes = apply(slots_[u.player - 1], u.frame.reply, at, &u.unconfirmed_disc);
    }
    return u;
}

uint32_t Model::apply(Slot &slot, const ReplyFrame &r, int64_t at, int *unconfirmed_disc) {
    Player &p = slot.player;
    // A full copy, disc map included, taken before anything below touches `p`; the flags at the
    // end come from comparing the two.
    const Player before = p;
    // A reference into the slot, not a copy: it turns empty once slot.asked is reset, so that has
    // to wait until the reply has been fully read.
    const std::optional<CommandFrame> &asked = slot.asked;
    // A pause kept from before the caller started: for this reply only.
    const std::optional<KeptPause> kept = slot.kept;
    slot.kept.reset();

    p.answers = true;
    p.last_heard = at;

    // A reply that is not a command's answer, or not a known one: read
    // as unasked.
    bool answers_asked = asked && answer_step(*asked, r) != Step::none;
    std::optional<CommandFrame> none;
    const std::optional<CommandFrame> &to = answers_asked ? asked : none;

    // What is in the magazine: learnt from this reply when it may teach
    // (see the constructor); otherwise a track's length only for a disc
    // known to be there, and the rest left to the caller's own question.
    const bool teaches = !own_answers_only_ || (answers_asked && slot.asked_own);
    // Knowledge that is already the same returns first, so a repeated reply neither changes
    // anything nor reports the disc as unconfirmed.
    auto learn_slot = [&](int disc, const Disc &learnt) {
        const Disc *known = p.disc_info(disc);
        if (known && *known == learnt) return;
        if (teaches) p.discs[disc] = learnt;
        else *unconfirmed_disc = disc;
    };
    auto learn_length = [&](int disc, int track, int seconds) {
        const Disc *known = p.disc_info(disc);
        // A disc whose track count is 0, not known, accepts any track; one known to have 12 tracks
        // accepts 12 but not 13, which is then reported as unconfirmed unless this reply may
        // teach.
        bool there = known && known->slot == Disc::present && (known->tracks == 0 || track <= known->tracks);
        if (teaches || there) learn_track(p, disc, track, seconds);
        else if (track >= 1 && !(known && known->track_length(track) == seconds)) *unconfirmed_disc = disc;
    };

    // The play resumed from a pause keeps its position.
    auto start_playing = [&](bool may_resume) {
        // Must be worked out before the next line overwrites the paused state it tests.
        bool resume = may_resume && p.play == Play::paused && p.position_known;
        p.play = Play::playing;
        p.power = Known::yes;
        p.loading_disc = 0;
        set_position(p, resume ? p.position_ms : 0, at);
    };

    switch (r.reply) {
    case Reply::play:
        // When already playing, the reply changes nothing here and the position runs on
        // undisturbed. Otherwise only a pause with a known position says where play starts from.
        if (p.play != Play::playing) {
            bool resume = p.play == Play::paused && p.position_known;
            p.play = Play::playing;
            p.power = Known::yes;
            p.loading_disc = 0;
            if (resume) set_position(p, p.position_ms, at);
            else forget_position(p);
        }
        break;
    case Reply::stop:
        // Stopped, the changer goes back to the first track.
        p.play = Play::stopped;
        p.loading_disc = 0;
        // With no disc known (0) there is nothing to go back on, and the track is left alone.
        if (p.disc) go_to(p, p.disc, 1);
        set_position(p, 0, at);
        break;
    case Reply::pause:
        if (asked_is(to, {Command::pause_dt})) {
            go_to(p, to->a, to->b);
            set_position(p, 0, at);
        } else if (p.play == Play::playing) {
            set_position(p, p.position(at), at);
        } else if (p.play == Play::stopped) {
            set_position(p, 0, at);
        }
        // Set after the branches above, which choose by the old state; position() also runs on
        // only while that is still playing. Playing from 5000 ms at time 10000 and paused at
        // 12000, the position becomes 7000.
        p.play = Play::paused;
        p.power = Known::yes;
        p.loading_disc = 0;
        break;
    case Reply::ready:
    case Reply::already_did_that:
        // Either way the state is now what was asked.
        if (asked_is(to, {Command::timecode_on})) p.timecode = Known::yes;
        if (asked_is(to, {Command::timecode_off})) p.timecode = Known::no;
        // `ready` confirms only the time code commands; the lines below are for already_did_that,
        // which tells that the state asked for was there before.
        if (r.reply == Reply::ready) break;
        if (asked_is(to, {Command::power_on})) p.power = Known::yes;
        if (asked_is(to, {Command::power_off})) p.power = Known::no;
        // If the model already had it playing, the position is still good and is kept; otherwise
        // nobody knows when play began.
        if (asked_is(to, {Command::play}) && p.play != Play::playing) {
            p.play = Play::playing;
            forget_position(p);
        }
        if (asked_is(to, {Command::stop})) p.play = Play::stopped;
        if (asked_is(to, {Command::pause})) p.play = Play::paused;
        break;
    case Reply::ignored:
    case Reply::unloading:
    case Reply::eot_30s:
    case Reply::displaying_disc:
        break;
    case Reply::error:
    case Reply::invalid_disc:
    case Reply::invalid_disc_or_track:
        break;  // the last error, below
    case Reply::door_open:
    case Reply::door_close:
        // Discs may have been changed by hand: what was known of them is
        // known no longer.
        p.door = r.reply == Reply::door_open ? Known::yes : Known::no;
        // The current disc and track numbers stay; only the contents and lengths go.
        p.discs.clear();
        p.track_seconds = -1;
        break;
    case Reply::power_on:
        p.power = Known::yes;
        p.play = Play::stopped;
        p.loading_disc = 0;
        p.timecode = Known::no;
        if (p.disc) go_to(p, p.disc, 1);
        set_position(p, 0, at);
        break;
    case Reply::power_off:
        p.power = Known::no;
        p.play = Play::stopped;
        p.loading_disc = 0;
        p.timecode = Known::no;
        forget_position(p);
        break;
    case Reply::playing:
        learn_length(r.disc, r.track, seconds_of(r));
        {
            // Compared before go_to() below overwrites the old disc and track. Only the same track
            // can resume from a pause; another one starts at 0.
            bool same = r.disc == p.disc && r.track == p.track;
            start_playing(same && asked_is(to, {Command::play, Command::pause_toggle}));
        }
        go_to(p, r.disc, r.track);
        // The reply's own length wins over go_to()'s lookup, which finds nothing new when
        // learn_length() did not take it.
        p.track_seconds = seconds_of(r);
        break;
    case Reply::time:
        // Only a playing changer sends the time code.
        if (r.track != p.track) go_to(p, p.disc, r.track);
        p.play = Play::playing;
        p.power = Known::yes;
        p.timecode = Known::yes;
        p.loading_disc = 0;
        set_position(p, int64_t(seconds_of(r)) * 1000, at);
        break;
    case Reply::no_disc: {
        // Starts from a blank Disc, so the tracks and lengths of a disc formerly in that slot are
        // dropped.
        Disc d;
        d.slot = Disc::empty;
        learn_slot(r.disc, d);
        break;
    }
    case Reply::goto_disc:
        p.loading_disc = r.disc;
        p.play = Play::stopped;
        p.power = Known::yes;
        forget_position(p);
        break;
    case Reply::now_at_disc:
        p.loading_disc = 0;
        // Track 0 means not known yet: a later reply, such as `playing`, names it.
        go_to(p, r.disc, 0);
        forget_position(p);
        break;
    case Reply::disc_info: {
        const Disc *known = p.disc_info(r.disc);
        // Starts from what is known, so track lengths heard earlier survive. The resize below cuts
        // the list to the new track count or fills it up with -1.
        Disc d = known ? *known : Disc();
        d.slot = Disc::present;
        d.tracks = r.track;
        d.first_track = r.index;
        d.total_seconds = seconds_of(r);
        d.total_frame = r.frame;
        d.track_seconds.resize(size_t(r.track), -1);
        learn_slot(r.disc, d);
        break;
    }
    case Reply::track_info:
        learn_length(r.disc, r.track, seconds_of(r));
        // The skip was answered without playing, so the player now stands at the start of the new
        // track. To any other command, track_info is mere information and moves nothing.
        if (asked_is(to, {Command::next_track, Command::back_track})) {
            go_to(p, r.disc, r.track);
            set_position(p, 0, at);
        } else if (r.disc == p.disc && r.track == p.track) {
            p.track_seconds = seconds_of(r);
        }
        break;
    case Reply::player_type:
        p.player_type = r.data;
        break;
    case Reply::mode:
        p.options_known = true;
        p.options = r.mode;
        p.options.playing = false;  // kept in p.play
        p.power = Known::yes;
        // On the same disc and track the position is kept, so that regular mode queries do not
        // lose it.
        if (r.disc != p.disc || r.track != p.track) {
            go_to(p, r.disc, r.track);
            forget_position(p);
        }
        if (r.mode.playing) {
            // Tested before the state is set: play that began unheard has no known starting time.
            if (p.play != Play::playing) forget_position(p);
            p.play = Play::playing;
        } else if (kept && kept->disc == r.disc && kept->track == r.track) {
            p.play = Play::paused;
            set_position(p, kept->position_ms, at);
        } else if (p.play != Play::paused) {
            p.play = Play::stopped;
        }
        break;
    }

    // no_disc answers a query as knowledge; to anything else it is an error.
    if (is_refusal(r.reply, to ? &*to : nullptr)) {
        p.last_error = r.reply;
        p.last_error_at = at;
    }
    // A partial answer keeps the command: after pause_dt 2 3, goto_disc and now_at_disc leave it
    // in place, and the final `pause` can still take disc 2, track 3 from it.
    if (answers_asked && answer_step(*asked, r) == Step::done) slot.asked.reset();

    uint32_t c = 0;
    if (p.answers != before.answers) c |= change_presence;
    if (p.power != before.power) c |= change_power;
    if (p.play != before.play || p.loading_disc != before.loading_disc || p.disc != before.disc ||
        p.track != before.track || p.track_seconds != before.track_seconds)
        c |= change_play;
    // position_at counts too, so a position set to the same value at a later time is still
    // reported.
    if (p.position_known != before.position_known || p.position_ms != before.position_ms ||
        p.position_at != before.position_at)
        c |= change_position;
    if (p.options_known != before.options_known || p.options != before.options) c |= change_options;
    if (p.door != before.door) c |= change_door;
    // Compared by time, not by kind, so the same error coming again later is reported again.
    if (p.last_error_at != before.last_error_at) c |= change_error;
    if (p.discs != before.discs) c |= change_discs;
    // `was` points into the copy's own map, so it stays valid even when this reply cleared or
    // replaced the player's discs.
    const Disc *now = p.disc_info(p.disc), *was = before.disc_info(before.disc);
    if (p.disc != before.disc || (now == nullptr) != (was == nullptr) || (now && *now != *was))
        c |= change_tracks;
    if (p.timecode != before.timecode) c |= change_timecode;
    return c;
}

}  // namespace state
}  // namespace lptbus
