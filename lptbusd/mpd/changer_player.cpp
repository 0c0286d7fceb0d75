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
    // The inventory kept is what the clients see first: no change to tell.
    refresh_library();
    refresh_playlists();
}

int ChangerPlayer::queue_disc() const {
    const state::Player &p = state();
    return p.loading_disc > 0 ? p.loading_disc : p.disc;
}

std::vector<double> ChangerPlayer::lengths_of(int disc) const {
    // The inventory's, else what the frames heard told (a `playing`'s
    // length, a disc asked about by a client).
    const state::Player &p = state();
    const state::Disc *known = magazine().disc(disc), *heard = p.disc_info(disc);
    if (known && known->slot != state::Disc::present)
        known = nullptr;
    int tracks = known ? known->tracks : heard ? heard->tracks : 0;
    // Until the disc's track count is known, the queue reaches the track
    // playing.
    if (tracks <= 0 && disc == p.disc)
        tracks = p.track;
    std::vector<double> lengths;
    for (int t = 1; t <= tracks; ++t) {
        int length = known ? known->track_length(t) : -1;
        if (length < 0 && heard)
            length = heard->track_length(t);
        if (length < 0 && disc == p.disc && t == p.track)
            length = p.track_seconds;
        lengths.push_back(length);
    }
    return lengths;
}

std::vector<Song> ChangerPlayer::songs_of(int disc, bool with_ids) const {
    if (disc <= 0)
        return {};
    const daemon::MagazineDisc *known = magazine().disc(disc);
    Library::Disc d = library_disc(catalogue_, player_, static_cast<unsigned>(disc), lengths_of(disc),
                                   known ? known->learnt : -1);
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
        const daemon::Magazine &m = magazine();
        for (auto &entry : m.discs)
            if (entry.second.slot == state::Disc::present && entry.second.tracks > 0)
                discs.push_back(library_disc(catalogue_, player_, static_cast<unsigned>(entry.first),
                                             lengths_of(entry.first), entry.second.learnt));
        library_.assign(std::move(discs), m.scanned);
        library_stale_ = false;
    }
    return library_;
}

// What the library holds changes with the inventory: its discs and their
// lengths (and stats' db_update, the last scan's end). The database event
// is told when the songs read otherwise than when last told: a scan that
// finds nothing new wakes no client, as MPD's update that changes nothing.
unsigned ChangerPlayer::refresh_library() {
    library_stale_ = true;
    std::ostringstream key;
    const daemon::Magazine &m = magazine();
    for (auto &entry : m.discs) {
        const daemon::MagazineDisc &d = entry.second;
        if (d.slot != state::Disc::present || d.tracks <= 0)
            continue;
        key << '/' << entry.first << ':' << d.learnt;
        for (int s : d.track_seconds)
            key << ',' << s;
    }
    if (key.str() == library_key_)
        return 0;
    library_key_ = key.str();
    return sub_database;
}

unsigned ChangerPlayer::refresh_playlists() {
    std::string names;
    for (auto &p : stored_playlists())
        names += p.name + '\n';
    if (names == playlists_key_)
        return 0;
    playlists_key_ = names;
    return sub_stored_playlist;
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
    s.updating_db = core_.inventory(player_).progress().job;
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
    const daemon::Magazine &m = magazine();
    for (auto &entry : m.discs)
        if (entry.second.slot == state::Disc::present && playlist_name(entry.first) == name)
            return entry.first;
    std::string digits = name.rfind("Disc ", 0) == 0 ? name.substr(5) : name;
    unsigned long d;
    if (parse_uint(digits, 201, d) && d > 0) {
        const state::Disc *info = m.disc(static_cast<int>(d));
        if (info && info->slot == state::Disc::present)
            return static_cast<int>(d);
    }
    return 0;
}

// A disc's playlist was last modified when the disc was learnt; one not
// learnt whole yet, when lptbusd started.
std::string ChangerPlayer::last_modified(int disc) const {
    const daemon::MagazineDisc *known = magazine().disc(disc);
    return format_time(known && known->learnt >= 0 ? known->learnt : started_);
}

std::vector<StoredPlaylist> ChangerPlayer::stored_playlists() const {
    std::vector<StoredPlaylist> out;
    for (auto &entry : magazine().discs)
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

// A scan of the magazine, of one slot for a path in its folder; a path
// that names no slot is taken, as MPD takes a folder that is not there,
// and scans nothing.
bool ChangerPlayer::update(const std::string &path, bool rescan, unsigned &job, Error &) {
    int slot = path.empty() ? 0 : static_cast<int>(Library::slot_of(path));
    if (!path.empty() && slot == 0)
        slot = -1;
    job = core_.start_scan(player_, rescan ? daemon::ScanKind::rescan : daemon::ScanKind::update, slot);
    return true;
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

unsigned ChangerPlayer::changed(uint32_t changes) {
    unsigned subsystems = 0;
    if (changes & (state::change_presence | state::change_power | state::change_play | state::change_door |
                   state::change_error | state::change_timecode))
        subsystems |= sub_player;
    if (changes & state::change_options)
        subsystems |= sub_options;
    subsystems |= refresh_version();
    // The changer does something else, without a new error: whatever
    // did so, the error before is over (MPD's player forgets its error
    // when a song starts).
    if ((changes & state::change_play) && !(changes & state::change_error))
        succeeded();
    return subsystems;
}

// The library follows the inventory. While a scan runs the database event
// waits for the end of its discs phase and for its own end, as MPD tells
// it at the end of an update rather than for each file.
unsigned ChangerPlayer::inventory_changed(uint32_t changes) {
    using daemon::Inventory;
    unsigned subsystems = 0;
    if (changes & (Inventory::scan_started | Inventory::scan_ended))
        subsystems |= sub_update;
    if (changes & (Inventory::discs_changed | Inventory::lengths_changed))
        library_stale_ = true;
    bool scanning = core_.inventory(player_).scanning();
    if ((changes & (Inventory::phase_ended | Inventory::scan_ended)) ||
        (!scanning && (changes & Inventory::discs_changed)))
        subsystems |= refresh_library();
    if (changes & Inventory::discs_changed)
        subsystems |= refresh_playlists();
    if (changes & (Inventory::discs_changed | Inventory::lengths_changed))
        subsystems |= refresh_version();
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
