#include "lptbusd/mpd/changer_player.h"

#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "lptbusd/mpd/catalogue.h"
#include "lptbusd/mpd/library_disc.h"
#include "vocab/number.h"

namespace lptbus {
namespace mpd {

namespace {

// Slots scanned when the changer does not say how many it has.
constexpr int default_slots = 10;

std::optional<state::Reply> last_reply(const daemon::Result &r) {
    for (auto it = r.answers.rbegin(); it != r.answers.rend(); ++it)
        if (it->update.frame.kind == state::Frame::Kind::reply)
            return it->update.frame.reply.reply;
    return std::nullopt;
}

}  // namespace

ChangerPlayer::ChangerPlayer(daemon::Core &core, int player, const Catalogue *catalogue)
    : core_(core), player_(player), catalogue_(catalogue), started_(daemon::wall_us() / 1000000) {
    refresh_version();
}

int ChangerPlayer::queue_disc() const {
    const state::Player &p = state();
    return p.loading_disc > 0 ? p.loading_disc : p.disc;
}

std::vector<double> ChangerPlayer::lengths_of(int disc) const {
    const state::Player &p = state();
    const state::Disc *info = p.disc_info(disc);
    int tracks = info ? info->tracks : 0;
    // Until the disc's track count is known, the queue reaches the track
    // playing.
    if (tracks <= 0 && disc == p.disc)
        tracks = p.track;
    std::vector<double> lengths;
    for (int t = 1; t <= tracks; ++t) {
        int length = info ? info->track_length(t) : -1;
        if (length < 0 && disc == p.disc && t == p.track)
            length = p.track_seconds;
        lengths.push_back(length);
    }
    return lengths;
}

std::vector<Song> ChangerPlayer::songs_of(int disc, bool with_ids) const {
    if (disc <= 0)
        return {};
    auto found = learnt_.find(disc);
    Library::Disc d = library_disc(catalogue_, player_, static_cast<unsigned>(disc), lengths_of(disc),
                                   found == learnt_.end() ? -1 : found->second);
    for (size_t i = 0; i < d.songs.size(); ++i) {
        Song &s = d.songs[i];
        s.pos = static_cast<unsigned>(i);
        // Stable for as long as the disc is in the drive, and never the
        // same for two songs of the player.
        s.id = with_ids ? static_cast<unsigned>(disc * 1000 + i + 1) : 0;
    }
    return std::move(d.songs);
}

const Library &ChangerPlayer::library() const {
    if (library_stale_) {
        std::vector<Library::Disc> discs;
        for (auto &entry : state().discs)
            if (entry.second.slot == state::Disc::present && entry.second.tracks > 0) {
                auto found = learnt_.find(entry.first);
                discs.push_back(library_disc(catalogue_, player_, static_cast<unsigned>(entry.first),
                                             lengths_of(entry.first),
                                             found == learnt_.end() ? -1 : found->second));
            }
        library_.assign(std::move(discs), -1);
        library_stale_ = false;
    }
    return library_;
}

// What the library holds changes with the discs present and their tracks
// (their lengths too, which clients read from it); the database event is
// told when discs come or go or their track counts change. Each disc's
// Last-Modified is when its contents were last learnt anew.
unsigned ChangerPlayer::refresh_library() {
    library_stale_ = true;
    std::ostringstream key;
    long long now = static_cast<long long>(daemon::wall_us() / 1000000);
    std::map<int, long long> learnt;
    for (auto &entry : state().discs) {
        const state::Disc &d = entry.second;
        if (d.slot != state::Disc::present || d.tracks <= 0)
            continue;
        key << entry.first << ':' << d.tracks << ':' << d.total_seconds << ':' << d.total_frame << '/';
        auto before = learnt_.find(entry.first);
        learnt[entry.first] = before != learnt_.end() && discs_[entry.first] == d.tracks * 100000 + d.total_seconds
                                  ? before->second
                                  : now;
        discs_[entry.first] = d.tracks * 100000 + d.total_seconds;
    }
    learnt_ = std::move(learnt);
    if (key.str() == library_key_)
        return 0;
    library_key_ = key.str();
    return sub_database;
}

std::vector<Song> ChangerPlayer::queue() const { return songs_of(queue_disc(), true); }

// The queue's version moves on whenever what it lists would read
// differently: another disc, more known of it, another catalogue.
unsigned ChangerPlayer::refresh_version() {
    std::ostringstream key;
    int disc = queue_disc();
    key << disc << '/' << catalogue_generation_;
    for (auto &s : songs_of(disc, true))
        key << '/' << s.duration;
    if (key.str() == queue_key_)
        return 0;
    queue_key_ = key.str();
    ++version_;
    return sub_playlist;
}

Status ChangerPlayer::status() const {
    const state::Player &p = state();
    Status s;
    s.state = p.play == state::Play::playing  ? PlayState::play
              : p.play == state::Play::paused ? PlayState::pause
                                              : PlayState::stop;
    s.playlist = version_;
    s.repeat = p.options.repeat_one || p.options.repeat_all;
    s.single = p.options.repeat_one;
    s.random = p.options.shuffle;
    if (p.disc > 0 && p.track > 0 && p.loading_disc == 0)
        s.song = static_cast<unsigned>(p.track - 1);
    int64_t ms = p.position(daemon::monotonic_ms());
    s.elapsed = ms > 0 ? ms / 1000.0 : 0;
    s.duration = p.track_seconds;
    if (!p.answers)
        s.error = "player " + std::to_string(player_) + " does not answer";
    else if (switched_off())
        s.error = "player " + std::to_string(player_) + " is off";
    else if (p.last_error && p.last_error_at > error_cleared_at_)
        s.error = std::string("the changer answered ") + state::name(*p.last_error);
    return s;
}

bool ChangerPlayer::switched_off() const {
    const state::Player &p = state();
    if (p.power == state::Known::no)
        return true;
    return p.answers && p.power == state::Known::unknown && p.play == state::Play::unknown && p.last_error &&
           *p.last_error == state::Reply::error;
}

void ChangerPlayer::clear_error() { error_cleared_at_ = state().last_error_at; }

std::string ChangerPlayer::playlist_name(int disc) const {
    // "Disc 12", or with the catalogue's names "Disc 12: Artist - Album",
    // so that the slot stays in sight.
    std::string name = "Disc " + std::to_string(disc);
    const Catalogue::Disc *known = catalogue_ ? catalogue_->disc(player_, disc) : nullptr;
    if (known && !known->album.empty())
        name += ": " + (known->artist.empty() ? known->album : known->artist + " - " + known->album);
    return name;
}

// A stored playlist's name as listed, or "Disc N", or "N".
int ChangerPlayer::disc_named(const std::string &name) const {
    const state::Player &p = state();
    for (auto &entry : p.discs)
        if (entry.second.slot == state::Disc::present && playlist_name(entry.first) == name)
            return entry.first;
    std::string digits = name.rfind("Disc ", 0) == 0 ? name.substr(5) : name;
    unsigned long d;
    if (parse_uint(digits, 201, d) && d > 0) {
        const state::Disc *info = p.disc_info(static_cast<int>(d));
        if (info && info->slot == state::Disc::present)
            return static_cast<int>(d);
    }
    return 0;
}

// A disc's playlist was last modified when the disc was learnt; one not
// learnt whole yet, when lptbusd started.
std::string ChangerPlayer::last_modified(int disc) const {
    auto found = learnt_.find(disc);
    return format_time(found != learnt_.end() ? found->second : started_);
}

std::vector<StoredPlaylist> ChangerPlayer::stored_playlists() const {
    std::vector<StoredPlaylist> out;
    for (auto &entry : state().discs)
        if (entry.second.slot == state::Disc::present)
            out.push_back({playlist_name(entry.first), last_modified(entry.first)});
    return out;
}

std::optional<std::vector<Song>> ChangerPlayer::stored_playlist(const std::string &name) const {
    int disc = disc_named(name);
    if (!disc)
        return std::nullopt;
    return songs_of(disc, false);
}

bool ChangerPlayer::picture(const std::string &u, Picture &out, Error &error) const {
    // A queue's song, or a library's song or folder.
    int disc = static_cast<int>(Library::slot_of(u));
    if (disc == 0) {
        error = {Ack::no_exist, "No such file"};
        return false;
    }
    if (picture_disc_ != disc) {
        // Read once per disc (until the catalogue is read again); what
        // fails is remembered too, and told in the log once.
        picture_disc_ = disc;
        picture_cache_ = {};
        const Catalogue::Disc *known = catalogue_ ? catalogue_->disc(player_, disc) : nullptr;
        std::string bytes, why;
        if (known && !known->cover.empty()) {
            // Only an image by its first bytes: never any other file the
            // catalogue names (or a link leads to).
            if (catalogue_->read_cover(player_, disc, &bytes, &why)) {
                std::string mime = image_type(bytes);
                if (mime.empty())
                    why = known->cover + ": not a JPEG, PNG, GIF or WebP image";
                else
                    picture_cache_ = {std::make_shared<const std::string>(std::move(bytes)), mime};
            }
            if (!picture_cache_.data && covers_logged_.insert(disc).second) {
                std::string line = "cover of player " + std::to_string(player_) + " disc " + std::to_string(disc) +
                                   " not served: " + why;
                if (log_)
                    log_(line);
                else
                    fprintf(stderr, "lptbusd: %s\n", line.c_str());
            }
        }
    }
    if (!picture_cache_.data) {
        error = {Ack::no_exist, "No file exists"};
        return false;
    }
    out = picture_cache_;
    return true;
}

bool ChangerPlayer::update(const std::string &, bool, unsigned &, Error &error) {
    // The scan of the magazine that fills the library is not there yet.
    error = {Ack::no_exist, "Not implemented"};
    return false;
}

// ---- actions ----

void ChangerPlayer::send(const std::string &word, std::vector<int> params, Done done,
                         std::function<bool(state::Reply, Done &)> on_reply) {
    daemon::Request r;
    r.player = player_;
    r.word = word;
    r.params = std::move(params);
    core_.submit(r, [this, done = std::move(done), on_reply = std::move(on_reply), word](const daemon::Result &result) mutable {
        if (!result.answered) {
            done(Error{Ack::system, result.error.empty() ? "no answer from the changer" : result.error});
            return;
        }
        std::optional<state::Reply> reply = last_reply(result);
        if (reply && on_reply && on_reply(*reply, done))
            return;
        if (reply && state::is_error(*reply)) {
            done(Error{Ack::system, word + ": the changer answered " + state::name(*reply)});
            return;
        }
        succeeded();
        done(std::nullopt);
    });
}

void ChangerPlayer::powered(const std::string &word, std::vector<int> params, Done done) {
    auto again = [this, word, params](Done d) { send(word, params, std::move(d)); };
    // `refused`: the action's own refusal, which stands if the changer
    // turns out to have been on.
    auto switch_on = [this, again](Done d, std::optional<Error> refused) {
        send("power_on", {}, std::move(d), [again, refused](state::Reply r, Done &dd) {
            if (r == state::Reply::power_on || (!refused && r == state::Reply::already_did_that)) {
                again(std::move(dd));
                return true;
            }
            if (!refused)
                return false;  // power_on's own refusal
            dd(refused);
            return true;
        });
    };
    if (state().power == state::Known::no) {
        switch_on(std::move(done), std::nullopt);
        return;
    }
    send(word, params, std::move(done), [this, word, switch_on](state::Reply r, Done &d) {
        if (r != state::Reply::error || state().power == state::Known::yes)
            return false;
        switch_on(std::move(d), Error{Ack::system, word + ": the changer answered error"});
        return true;
    });
}

void ChangerPlayer::play(std::optional<unsigned> pos, Done done) {
    std::vector<int> params;
    if (pos) {
        int disc = queue_disc();
        if (disc <= 0) {
            done(Error{Ack::player_sync, "the changer's disc is not known"});
            return;
        }
        params = {disc, static_cast<int>(*pos) + 1};
    }
    powered(params.empty() ? "play" : "play_dt", params, std::move(done));
}

void ChangerPlayer::pause(std::optional<bool> on, Done done) {
    // As MPD: pausing a stopped player does nothing; toggling goes between
    // playing and paused only.
    state::Play play = state().play;
    bool playing = play == state::Play::playing, paused = play == state::Play::paused;
    bool want_pause = on ? *on : playing;
    if (want_pause && playing)
        send("pause", {}, std::move(done));
    else if (!want_pause && paused)
        send("play", {}, std::move(done));
    else
        done(std::nullopt);
}

void ChangerPlayer::stop(Done done) {
    // Nothing plays on a changer that is off: stopped as asked.
    if (state().power == state::Known::no) {
        done(std::nullopt);
        return;
    }
    send("stop", {}, std::move(done));
}

void ChangerPlayer::next(Done done) {
    // Past the last track MPD stops.
    send("next_track", {}, std::move(done), [this](state::Reply r, Done &d) {
        if (r != state::Reply::invalid_disc_or_track)
            return false;
        if (state().play == state::Play::playing || state().play == state::Play::paused)
            send("stop", {}, std::move(d));
        else
            d(std::nullopt);
        return true;
    });
}

void ChangerPlayer::previous(Done done) {
    // Before the first track MPD starts the first one again.
    send("back_track", {}, std::move(done), [this](state::Reply r, Done &d) {
        if (r != state::Reply::invalid_disc_or_track)
            return false;
        int disc = queue_disc();
        if (state().play == state::Play::playing && disc > 0)
            send("play_dt", {disc, 1}, std::move(d));
        else
            d(std::nullopt);
        return true;
    });
}

void ChangerPlayer::load(const std::string &name, Done done) {
    int disc = disc_named(name);
    if (!disc) {
        done(Error{Ack::no_exist, "No such playlist"});
        return;
    }
    powered("play_dt", {disc, 1}, std::move(done));
}

void ChangerPlayer::clear(Done done) {
    // The queue is the disc in the drive: it cannot be emptied, but what
    // a client means by clearing it, nothing playing, can be done.
    if (state().play == state::Play::playing || state().play == state::Play::paused)
        send("stop", {}, std::move(done));
    else
        done(std::nullopt);
}

void ChangerPlayer::add(const std::string &u, Done done) {
    (void)u;
    done(Error{Ack::no_exist, "Unsupported URI scheme: the changer plays its own discs, see listplaylists"});
}

void ChangerPlayer::seek(double, bool, Done done) {
    done(Error{Ack::system, "the changer cannot seek"});
}

void ChangerPlayer::set_volume(int, Done done) { done(Error{Ack::system, "No mixer"}); }

void ChangerPlayer::set_option(const std::string &option, bool on, Done done) {
    Status s = status();
    bool now = option == "repeat" ? s.repeat : option == "random" ? s.random : option == "single" ? s.single : s.consume;
    if (on == now) {
        done(std::nullopt);
        return;
    }
    done(Error{Ack::system, "the changer's " + option + " is set on the changer itself"});
}

// ---- learning what the queue and the playlists need ----

void ChangerPlayer::enqueue_query(const std::string &word, int a, int b, bool first) {
    daemon::Request r;
    r.player = player_;
    r.word = word;
    r.params = {a};
    if (word == "query_track")
        r.params.push_back(b);
    for (auto it = queries_.begin(); it != queries_.end(); ++it)
        if (it->word == r.word && it->params == r.params) {
            if (!first)
                return;
            queries_.erase(it);
            break;
        }
    if (first)
        queries_.push_front(std::move(r));
    else
        queries_.push_back(std::move(r));
}

void ChangerPlayer::forget_queries() {
    queries_.clear();
    scanned_ = false;
}

void ChangerPlayer::learn() {
    const state::Player &p = state();
    if (!p.answers)
        return;
    if (!scanned_) {
        // Which discs are there: once, when the player first answers.
        scanned_ = true;
        daemon::Request type;
        type.player = player_;
        type.word = "player_type";
        asking_ = true;
        core_.submit(type, [this](const daemon::Result &result) {
            asking_ = false;
            if (!result.answered) {
                forget_queries();
                return;
            }
            const std::string &data = state().player_type;
            int slots = data.size() >= 8 ? bits_to_number(data.c_str(), 8) : 0;
            if (slots <= 0)
                slots = default_slots;
            for (int d = 1; d <= slots; ++d)
                enqueue_query("query_disc", d);
            learn();
        });
        return;
    }
    // The current disc's track lengths, for the queue's durations.
    int disc = queue_disc();
    if (disc > 0) {
        const state::Disc *info = p.disc_info(disc);
        if (!info || info->tracks <= 0) {
            enqueue_query("query_disc", disc, 0, true);
        } else {
            for (int t = 1; t <= info->tracks; ++t)
                if (info->track_length(t) < 0)
                    enqueue_query("query_track", disc, t);
        }
    }
    if (asking_)
        return;
    while (!queries_.empty()) {
        daemon::Request r = std::move(queries_.front());
        queries_.pop_front();
        // Skip what has been learnt meanwhile.
        const state::Disc *info = p.disc_info(r.params[0]);
        if (r.word == "query_disc" && info && info->slot != state::Disc::unknown &&
            (info->slot == state::Disc::empty || info->tracks > 0))
            continue;
        if (r.word == "query_track" && info && info->track_length(r.params[1]) >= 0)
            continue;
        asking_ = true;
        core_.submit(r, [this](const daemon::Result &result) {
            asking_ = false;
            // No answer (the player has gone, or lptbusd is ending): the
            // scan starts again when the player is heard again.
            if (!result.answered)
                forget_queries();
            else
                learn();
        });
        return;
    }
}

unsigned ChangerPlayer::changed(uint32_t changes) {
    unsigned subsystems = 0;
    if (changes & (state::change_presence | state::change_power | state::change_play | state::change_door |
                   state::change_error | state::change_timecode))
        subsystems |= sub_player;
    if (changes & state::change_options)
        subsystems |= sub_options;
    if (changes & state::change_discs) {
        // A disc found or gone changes the stored playlists; a track's
        // length learnt does not.
        std::string names;
        for (auto &p : stored_playlists())
            names += p.name + '\n';
        if (names != playlists_key_) {
            playlists_key_ = names;
            subsystems |= sub_stored_playlist;
        }
    }
    if (changes & (state::change_discs | state::change_door))
        subsystems |= refresh_library();
    subsystems |= refresh_version();
    if (changes & (state::change_presence | state::change_play | state::change_tracks))
        learn();
    // The changer does something else, without a new error: whatever
    // did so, the error before is over (MPD's player forgets its error
    // when a song starts).
    if ((changes & state::change_play) && !(changes & state::change_error))
        succeeded();
    return subsystems;
}

unsigned ChangerPlayer::catalogue_changed() {
    ++catalogue_generation_;
    picture_disc_ = 0;
    picture_cache_ = {};
    covers_logged_.clear();
    library_stale_ = true;
    playlists_key_.clear();
    for (auto &p : stored_playlists())
        playlists_key_ += p.name + '\n';
    return refresh_version() | sub_stored_playlist | sub_database;
}

}  // namespace mpd
}  // namespace lptbus
