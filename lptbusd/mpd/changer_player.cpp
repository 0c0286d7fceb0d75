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
    // Searched from the end so that the newest reply decides; answers of another kind are passed
    // over, and without a reply the result is empty.
    for (auto it = r.answers.rbegin(); it != r.answers.rend(); ++it)
        if (it->update.frame.kind == state::Frame::Kind::reply)
            return it->update.frame.reply.reply;
    return std::nullopt;
}

}  // namespace

ChangerPlayer::ChangerPlayer(daemon::Core &core, int player, const Catalogue *catalogue)
    : core_(core), player_(player), catalogue_(catalogue), started_(daemon::wall_us() / 1000000) {
    // The inventory kept is what the clients see first: no change to tell.
    refresh_library();
    refresh_playlists();
    tagged_ = magazine().discs;
}

ChangerPlayer::~ChangerPlayer() {
    if (save_timer_)
        core_.cancel(save_timer_);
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

std::vector<Song> ChangerPlayer::songs_of(int disc) const {
    if (disc <= 0)
        return {};
    const daemon::MagazineDisc *known = magazine().disc(disc);
    Library::Disc d = library_disc(catalogue_, player_, static_cast<unsigned>(disc), lengths_of(disc),
                                   known ? known->learnt : -1);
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

Status ChangerPlayer::status() const {
    const state::Player &p = state();
    Status s;
    // Where the changer is in the queue's current song, when it plays it.
    Playing now = changer_playing();
    if (queue_.state() != PlayState::stop && now.play != state::Play::stopped && now == queue_playing()) {
        int64_t ms = p.position(daemon::monotonic_ms());
        s.elapsed = ms > 0 ? ms / 1000.0 : 0;
        s.duration = p.track_seconds;
    }
    s.updating_db = core_.inventory(player_).progress().job;
    if (!p.answers)
        s.error = "player " + std::to_string(player_) + " does not answer";
    else if (switched_off())
        s.error = "player " + std::to_string(player_) + " is off";
    else if (p.last_error && p.last_error_at > error_cleared_at_)
        s.error = std::string("the changer answered ") + state::name(*p.last_error);
    else if (!queue_error_.empty())
        s.error = queue_error_;
    return s;
}

bool ChangerPlayer::switched_off() const {
    const state::Player &p = state();
    if (p.power == state::Known::no)
        return true;
    return p.answers && p.power == state::Known::unknown && p.play == state::Play::unknown && p.last_error &&
           *p.last_error == state::Reply::error;
}

// clearerror, and a command the changer carried out: the error shown
// before is over.
void ChangerPlayer::clear_error() {
    error_cleared_at_ = state().last_error_at;
    queue_error_.clear();
}

std::string ChangerPlayer::playlist_name(int disc) const {
    // "Disc 12", or with the catalogue's names "Disc 12: Artist - Album",
    // so that the slot stays in sight.
    std::string name = "Disc " + std::to_string(disc);
    // The album decides whether names are added: with an artist but no album the result is plain
    // "Disc 12", with an album but no artist "Disc 12: Album". disc_named() compares against this
    // exact text.
    const Catalogue::Disc *known = catalogue_ ? catalogue_->disc(player_, disc) : nullptr;
    if (known && !known->album.empty())
        name += ": " + (known->artist.empty() ? known->album : known->artist + " - " + known->album);
    return name;
}

// A disc's playlist by its name as listed, or by "Disc N" alone. A bare
// "N" is no disc's: a user's playlist may be named so.
int ChangerPlayer::disc_named(const std::string &name) const {
    const daemon::Magazine &m = magazine();
    for (auto &entry : m.discs)
        if (entry.second.slot == state::Disc::present && playlist_name(entry.first) == name)
            return entry.first;
    unsigned long d;
    if (name.rfind("Disc ", 0) == 0 && parse_uint(name.substr(5), 201, d) && d > 0) {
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
    return songs_of(disc);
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
            if (!picture_cache_.data && covers_logged_.insert(disc).second)
                log("cover of player " + std::to_string(player_) + " disc " + std::to_string(disc) +
                    " not served: " + why);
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
        clear_error();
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

void ChangerPlayer::set_volume(int, Done done) { done(Error{Ack::system, "No mixer"}); }

// ---- the queue on the changer ----

namespace {

// How long before its end as far as known a track the changer leaves
// counts as played to its end: its length is told in whole seconds, and a
// real changer's time runs on a clock of its own.
constexpr int64_t end_slack_ms = 1500;

// The disc and track of a library song's path ("Disc 012/Track 05").
bool song_place(const std::string &file, int &disc, int &track) {
    unsigned slot = Library::slot_of(file);
    size_t slash = file.find('/');
    unsigned long t;
    if (slot == 0 || slash == std::string::npos || file.compare(slash + 1, 6, "Track ") != 0 ||
        !parse_uint(std::string_view(file).substr(slash + 7), 201, t) || t == 0 ||
        Library::song_path(slot, static_cast<unsigned>(t)) != file)
        return false;
    disc = static_cast<int>(slot);
    track = static_cast<int>(t);
    return true;
}

const char *const queue_file = "queue.json";
const char *const refused_queue_file = "queue.refused.json";

}  // namespace

bool ChangerPlayer::disc_playlist_name(std::string_view name) {
    if (name.substr(0, 5) != "Disc ")
        return false;
    size_t digits = name.find_first_not_of("0123456789", 5);
    std::string_view number = name.substr(5, digits == std::string_view::npos ? std::string_view::npos : digits - 5);
    unsigned long disc;
    if (!parse_uint(number, 201, disc) || disc == 0)
        return false;
    return digits == std::string_view::npos || name.substr(digits, 2) == ": ";
}

ChangerPlayer::Playing ChangerPlayer::changer_playing() const {
    const state::Player &p = state();
    Playing now;
    if (!p.answers || p.loading_disc > 0)
        return now;
    if (p.power == state::Known::no || p.play == state::Play::stopped) {
        now.play = state::Play::stopped;
    } else if (p.play != state::Play::unknown && p.disc > 0 && p.track > 0) {
        now.play = p.play;
        now.disc = p.disc;
        now.track = p.track;
    }
    return now;
}

ChangerPlayer::Playing ChangerPlayer::queue_playing() const {
    Playing want;
    want.play = state::Play::stopped;
    std::optional<unsigned> current = queue_.current();
    if (queue_.state() == PlayState::stop || !current)
        return want;
    want.play = queue_.state() == PlayState::play ? state::Play::playing : state::Play::paused;
    if (!song_place(queue_.at(*current).file, want.disc, want.track))
        want.disc = want.track = 0;
    return want;
}

void ChangerPlayer::drive(bool asked, Done done) {
    Playing want = queue_playing();
    const bool restart = queue_.starts() != starts_done_;
    acted();
    if (want.play != state::Play::stopped && want.disc == 0) {
        // A path that names no track of the changer (a state file's): the
        // queue cannot play it.
        queue_error_ = "not a song of the changer: " + queue_.at(*queue_.current()).file;
        queue_.stop();
        acted();
        commit();
        done(Error{Ack::no_exist, queue_error_});
        return;
    }
    std::string word;
    std::vector<int> params;
    if (want.play == state::Play::stopped) {
        // Stopped: a changer that plays for the queue is stopped. One whose
        // state is not known yet (lptbusd has just started, and its queue
        // waits stopped until the changer is heard) is left alone, unless
        // a client asked for the stop.
        const bool playing = expected_.play == state::Play::playing || expected_.play == state::Play::paused;
        if ((playing || (asked && expected_.play == state::Play::unknown)) && state().power != state::Known::no)
            word = "stop";
        else if (expected_.play == state::Play::unknown) {
            done(std::nullopt);
            return;
        }
    } else if (restart || expected_.play == state::Play::unknown || expected_.play == state::Play::stopped ||
               expected_.disc != want.disc || expected_.track != want.track) {
        word = want.play == state::Play::playing ? "play_dt" : "pause_dt";
        params = {want.disc, want.track};
    } else if (want.play != expected_.play) {
        word = want.play == state::Play::playing ? "play" : "pause";
    }
    expected_ = want;
    if (word.empty()) {
        done(std::nullopt);
        return;
    }
    ++under_way_;
    Done finish = [this, done = std::move(done)](std::optional<Error> error) {
        if (--under_way_ == 0)
            settle();
        done(std::move(error));
    };
    if (word == "stop" || word == "pause")
        send(word, std::move(params), std::move(finish));
    else
        powered(word, std::move(params), std::move(finish));
}

void ChangerPlayer::settle() {
    Playing now = changer_playing();
    // A command refused, or the changer told to do something else
    // meanwhile: what it does now is what the queue shows.
    if (now.play != state::Play::unknown && now != expected_)
        follow_changer(now);
    commit();
}

void ChangerPlayer::follow_changer(const Playing &now) {
    if (now.play == state::Play::stopped) {
        queue_.stop();
    } else if (std::optional<Error> error = queue_.follow(Library::song_path(unsigned(now.disc), unsigned(now.track)))) {
        queue_error_ = "the queue cannot take the song the changer plays: " + error->message;
    } else if (now.play == state::Play::paused) {
        queue_.pause(true);
    }
    expected_ = now;
    acted();
}

void ChangerPlayer::changer_moved(uint32_t changes) {
    const state::Player &p = state();
    // When the track that played ends, and when the one playing now will.
    const int64_t ended = track_end_;
    track_end_ = p.play == state::Play::playing && p.position_known && p.track_seconds > 0
                     ? p.position_at + int64_t(p.track_seconds) * 1000 - p.position_ms
                     : state::never;
    if (under_way_ > 0)
        return;
    Playing now = changer_playing();
    if (now.play == state::Play::unknown) {
        // Gone quiet: what it does is taken anew once it answers again.
        if (!p.answers)
            followed_ = false;
        return;
    }
    if (!followed_) {
        // The changer's state known again (lptbusd started, or the player
        // came back): it decides what is current.
        followed_ = true;
        follow_changer(now);
        commit();
        return;
    }
    const bool at_end = expected_.play == state::Play::playing && now.play != state::Play::paused &&
                        ended != state::never && p.last_heard >= ended - end_slack_ms;
    if (now == expected_) {
        // The same track again: the changer's own repeat at its end.
        bool again = at_end && (changes & state::change_position) && p.position_known && p.position_ms == 0 &&
                     p.position_at == p.last_heard;
        if (!again)
            return;
    }
    if (!at_end) {
        // A button, or another client: the queue follows.
        follow_changer(now);
        commit();
        return;
    }
    // The track played to its end: the queue's next song, at once when the
    // changer went elsewhere; the state file afterwards.
    queue_.song_ended();
    if (queue_playing() == now) {
        expected_ = now;
        acted();
    } else {
        drive(false, [](std::optional<Error>) {});
    }
    commit();
}

void ChangerPlayer::note(bool by_command) {
    unsigned changes = queue_.take_changes();
    if (!changes)
        return;
    unsaved_ = true;
    command_unsaved_ |= by_command;
    if (notify_)
        notify_(changes);
}

void ChangerPlayer::commit() {
    note(false);
    if (unsaved_ && !save_timer_)
        save_timer_ = core_.timer(0, [this] {  // a time past: the loop's next round
            save_timer_ = 0;
            save();
        });
}

std::optional<Error> ChangerPlayer::save() {
    if (save_timer_) {
        core_.cancel(save_timer_);
        save_timer_ = 0;
    }
    if (!unsaved_)
        return std::nullopt;
    const bool by_command = command_unsaved_;
    unsaved_ = command_unsaved_ = false;
    std::string why;
    if (!keep_queue_ || folder_->write_file(queue_file, queue_.save_state(), &why)) {
        save_error_.clear();
        return std::nullopt;
    }
    if (save_error_ != why)
        log("MPD queue of player " + std::to_string(player_) + " not saved: " + why);
    save_error_ = why;
    if (!by_command)
        return std::nullopt;
    return Error{Ack::system, "the queue is changed but not saved: " + why};
}

void ChangerPlayer::queue_edited() {
    note(true);
    // An edit moves the changer only when it changed what plays: the
    // current song started anew, or the state of playback (the current
    // song deleted, the queue cleared).
    if (queue_.starts() != starts_done_ || queue_.state() != state_done_)
        drive(false, [](std::optional<Error>) {});
}

void ChangerPlayer::queue_played(Done done) {
    note(true);
    drive(true, std::move(done));
}

void ChangerPlayer::retag() {
    const std::map<int, daemon::MagazineDisc> &discs = magazine().discs;
    std::set<unsigned> slots;
    for (auto &d : discs) {
        auto before = tagged_.find(d.first);
        if (before == tagged_.end() || before->second != d.second)
            slots.insert(unsigned(d.first));
    }
    for (auto &d : tagged_)
        if (!discs.count(d.first))
            slots.insert(unsigned(d.first));
    tagged_ = discs;
    if (slots.empty())
        return;
    queue_.songs_retagged([&](const std::string &file) { return slots.count(Library::slot_of(file)) > 0; });
    commit();
}

void ChangerPlayer::stored_playlists_changed() {
    if (notify_)
        notify_(sub_stored_playlist);
}

void ChangerPlayer::log(const std::string &line) const {
    if (log_)
        log_(line);
    else
        fprintf(stderr, "lptbusd: %s\n", line.c_str());
}

// The queue and the user's playlists are kept in the state folder, in
// mpd/playerN: queue.json and playlists/NAME.m3u. A queue file that is
// refused, or that cannot be read, is told and put aside as
// queue.refused.json, never lost: one that cannot be put aside either is
// left as it is, and the queue is not kept until lptbusd starts again.
void ChangerPlayer::restore() {
    Store *root = core_.store();
    if (!root)
        return;
    const std::string who = "MPD queue of player " + std::to_string(player_);
    std::string why;
    std::unique_ptr<Store> mpd = root->folder("mpd", &why);
    if (mpd)
        folder_ = mpd->folder("player" + std::to_string(player_), &why);
    if (!folder_) {
        log(who + " not kept: " + why);
        return;
    }
    playlist_folder_ = folder_->folder("playlists", &why);
    if (playlist_folder_)
        playlists_ = std::make_unique<PlaylistStore>(*playlist_folder_, PlaylistLimits{}, disc_playlist_name);
    else
        log("stored playlists of player " + std::to_string(player_) + " not kept: " + why);
    std::string text;
    bool refused = false;
    switch (folder_->read_file(queue_file, queue_.state_file_limit(), text, &why)) {
    case Store::Read::ok:
        if (!queue_.load_state(text, &why)) {
            refused = true;
            why = folder_->path() + "/" + queue_file + ": " + why;
        }
        break;
    case Store::Read::missing:
        break;
    case Store::Read::failed:
        refused = true;
        break;
    }
    keep_queue_ = true;
    if (refused) {
        std::string ignored;
        folder_->remove_file(refused_queue_file, &ignored);
        keep_queue_ = folder_->rename_file(queue_file, refused_queue_file, &ignored) == Store::Rename::ok;
        log(who + " not restored: " + why +
            (keep_queue_ ? " (kept as " + std::string(refused_queue_file) + ")"
                         : " (left as it is: the queue is not kept until lptbusd starts again)"));
    }
    // Stopped at its current song until the changer is heard: then what it
    // plays is the current song (changer_moved).
    queue_.stop();
    queue_.take_changes();
    acted();
}

unsigned ChangerPlayer::changed(uint32_t changes) {
    // First: at a track's end the next song's play_dt goes before anything
    // else this change makes lptbusd send.
    changer_moved(changes);
    unsigned subsystems = 0;
    if (changes & (state::change_presence | state::change_power | state::change_play | state::change_door |
                   state::change_error | state::change_timecode))
        subsystems |= sub_player;
    // The changer does something else, without a new error: whatever
    // did so, the error before is over (MPD's player forgets its error
    // when a song starts).
    if ((changes & state::change_play) && !(changes & state::change_error))
        clear_error();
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
        retag();
    return subsystems;
}

unsigned ChangerPlayer::catalogue_changed() {
    picture_disc_ = 0;
    picture_cache_ = {};
    covers_logged_.clear();
    library_stale_ = true;
    refresh_playlists();
    queue_.songs_retagged([](const std::string &) { return true; });
    commit();
    return sub_stored_playlist | sub_database;
}

}  // namespace mpd
}  // namespace lptbus
