// One changer as an MPD player: a queue of any songs of its library (the
// discs present), played on the changer with its commands in lptbusd's
// one queue; the discs' own playlists beside the user's; the queue and the
// user's playlists kept in lptbusd's state folder.
//
// Playing the queue on the changer, which has no queue of its own:
//   - the queue decides, after a client's command: its current song
//     starts with play_dt (pause_dt when it waits paused at its start),
//     and pause, play (to resume) and stop follow its state;
//   - the changer decides, whoever made it do so (its buttons, another
//     client of lptbusd): when what it plays differs from what the queue
//     last had it do, the queue follows it (Queue::follow: a song the
//     queue does not hold joins it after the current song). So the queue
//     never shows a current song other than the one the changer plays;
//   - but a track that ends is the queue's: when the changer moves on by
//     itself at a track's end (or stops after a disc's last track), the
//     queue's next song plays. The changer is left alone when it already
//     plays that song; otherwise it gets the song's play_dt at once.
// While lptbusd's own commands for the queue are under way, what the
// changer does is looked at only once they are all done.
#ifndef LPTBUSD_MPD_CHANGER_PLAYER_H
#define LPTBUSD_MPD_CHANGER_PLAYER_H

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lptbusd/core.h"
#include "lptbusd/mpd/library.h"
#include "lptbusd/mpd/player.h"
#include "lptbusd/mpd/playlists.h"
#include "lptbusd/mpd/queue.h"
#include "lptbusd/store.h"

namespace lptbus {
namespace mpd {

class Catalogue;

class ChangerPlayer : public Player {
public:
    // `catalogue` names the discs and tracks; null: "Disc 12", "Track 5".
    ChangerPlayer(daemon::Core &core, int player, const Catalogue *catalogue);
    ~ChangerPlayer() override;

    // After a change of the player's state (core's on_change): the
    // subsystems of idle it touches.
    unsigned changed(uint32_t changes);
    // After a change of its inventory (core's on_inventory): the same.
    unsigned inventory_changed(uint32_t changes);
    // After the catalogue was read anew.
    unsigned catalogue_changed();

    // Where a line for the log goes (a missing or refused cover, a state
    // file that cannot be read or written); standard error by default.
    void set_log(std::function<void(const std::string &)> log) { log_ = std::move(log); }
    // Where the changes of the queue and the stored playlists that no
    // frame caused (a client's edit, a command done) are told: the
    // server's idle clients.
    void set_notify(std::function<void(unsigned subsystems)> notify) { notify_ = std::move(notify); }

    // Reads the queue and opens the user's stored playlists, in the state
    // folder (core.h): once, after set_log, before any client comes.
    void restore();

    Queue &queue() override { return queue_; }
    void queue_edited() override;
    void queue_played(Done done) override;
    std::optional<Error> save() override;
    Status status() const override;
    std::vector<StoredPlaylist> stored_playlists() const override;
    std::optional<std::vector<Song>> stored_playlist(const std::string &name) const override;
    PlaylistStore *playlists() override { return playlists_.get(); }
    void stored_playlists_changed() override;
    bool picture(const std::string &uri, Picture &out, Error &error) const override;
    const Library &library() const override;
    bool update(const std::string &path, bool rescan, unsigned &job, Error &error) override;

    void clear_error() override;
    void set_volume(int volume, Done done) override;

    // The names of the discs' own playlists, "Disc 12" and "Disc 12: ...",
    // which the user's may not take.
    static bool disc_playlist_name(std::string_view name);

private:
    // What the changer plays: its state and, unless stopped, the disc and
    // track (0 when stopped, where the track does not matter).
    struct Playing {
        state::Play play = state::Play::unknown;
        int disc = 0, track = 0;
        bool operator==(const Playing &o) const { return play == o.play && disc == o.disc && track == o.track; }
        bool operator!=(const Playing &o) const { return !(*this == o); }
    };
    // The changer's state as the model has it, or unknown while it is not
    // known, does not answer, or changes discs.
    Playing changer_playing() const;
    // What the queue wants the changer to play.
    Playing queue_playing() const;
    // Makes the changer do what the queue says (see the top); `done` once
    // it has. `asked`: for a client's playback command.
    void drive(bool asked, Done done);
    // The queue's starts() and state() acted upon (driven, or taken from
    // the changer).
    void acted() {
        starts_done_ = queue_.starts();
        state_done_ = queue_.state();
    }
    // Our commands are all done: the changer's state is looked at.
    void settle();
    // The queue takes what the changer plays (its buttons rule).
    void follow_changer(const Playing &now);
    // After a change of the changer's state: the queue follows it, or
    // plays its next song at a track's end.
    void changer_moved(uint32_t changes);
    // After the queue changed (by a client's command: `by_command`): idle
    // clients are told, and the state file is to be written (save()).
    void note(bool by_command);
    // The same for a change that no command made (the changer moved on, a
    // disc's lengths learnt): the state file is written at the loop's next
    // round, once for all such changes of this round.
    void commit();
    // After the discs' knowledge changed: the queue's songs of the discs
    // that changed read anew (their lengths, for plchanges).
    void retag();
    void log(const std::string &line) const;

    const state::Player &state() const { return core_.model().player(player_); }
    const daemon::Magazine &magazine() const { return core_.inventory(player_).magazine(); }
    // A disc's track lengths as far as known (-1: not yet).
    std::vector<double> lengths_of(int disc) const;
    std::vector<Song> songs_of(int disc) const;
    std::string last_modified(int disc) const;
    // After the inventory changed: the library is built anew when next
    // read; sub_database when it reads otherwise than last told.
    unsigned refresh_library();
    // sub_stored_playlist when the discs' playlists are named otherwise.
    unsigned refresh_playlists();
    std::string playlist_name(int disc) const;
    int disc_named(const std::string &name) const;
    // Sends a command; `done` gets the changer's refusal as an ACK.
    // `on_reply` may take a reply in hand first (returns true if it did).
    void send(const std::string &word, std::vector<int> params, Done done,
              std::function<bool(state::Reply, Done &)> on_reply = nullptr);
    // The changer is off: known so, or it has answered nothing but
    // `error` since lptbusd started.
    bool switched_off() const;
    // Sends a command that makes the changer play, switching it on first
    // when it is off: power_on before, when it is known to be off; power_on
    // and once more, when a changer not known to be on answers `error`.
    void powered(const std::string &word, std::vector<int> params, Done done);

    daemon::Core &core_;
    int player_;
    const Catalogue *catalogue_;
    std::string playlists_key_;  // the stored playlists' names last told
    mutable int picture_disc_ = 0;  // the cover read last (0: none),
    mutable Picture picture_cache_;  // its image, or none when it failed
    mutable std::set<int> covers_logged_;  // discs whose cover failed, told once
    mutable Library library_;  // the discs present, built when read after a change
    mutable bool library_stale_ = true;
    std::string library_key_;  // the discs and their lengths last told
    long long started_;
    // The model's last error is shown until clearerror or a later success.
    int64_t error_cleared_at_ = state::never;
    std::function<void(const std::string &)> log_;

    // The queue and where it is kept.
    Queue queue_;
    std::unique_ptr<Store> folder_;           // mpd/playerN in the state folder; null: nothing kept
    std::unique_ptr<Store> playlist_folder_;  // its playlists folder
    std::unique_ptr<PlaylistStore> playlists_;
    std::function<void(unsigned)> notify_;
    bool keep_queue_ = false;  // the queue's file is written (not when one there could not be read or set aside)
    bool unsaved_ = false;     // the queue changed since its file was written,
    bool command_unsaved_ = false;  // by a client's command
    daemon::Core::Id save_timer_ = 0;  // commit()'s write, at the loop's next round
    std::string save_error_;  // the last save that failed, told once until one works
    // The changer as lptbusd's commands for the queue leave it: what it
    // plays once those under way are done (unknown before it was known).
    Playing expected_;
    uint64_t starts_done_ = 0;  // the queue's starts() acted upon,
    PlayState state_done_ = PlayState::stop;  // and its state()
    unsigned under_way_ = 0;    // our commands for the queue on their way
    bool followed_ = false;     // the changer's state taken since it answered
    int64_t track_end_ = state::never;  // when the track it plays ends (the model's time)
    std::string queue_error_;   // what the queue could not follow, shown until a success
    std::map<int, daemon::MagazineDisc> tagged_;  // the discs as the queue's songs last showed them
};

}  // namespace mpd
}  // namespace lptbus

#endif
