// One changer as an MPD player: the queue is the current disc's tracks,
// the stored playlists are the discs present, and MPD's actions become the
// changer's commands in lptbusd's one queue.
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

namespace lptbus {
namespace mpd {

class Catalogue;

class ChangerPlayer : public Player {
public:
    // `catalogue` names the discs and tracks; null: "Disc 12", "Track 5".
    ChangerPlayer(daemon::Core &core, int player, const Catalogue *catalogue);

    // After a change of the player's state (core's on_change): the
    // subsystems of idle it touches.
    unsigned changed(uint32_t changes);
    // After a change of its inventory (core's on_inventory): the same.
    unsigned inventory_changed(uint32_t changes);
    // After the catalogue was read anew.
    unsigned catalogue_changed();

    // Where a line for the log goes (a missing or refused cover); standard
    // error by default.
    void set_log(std::function<void(const std::string &)> log) { log_ = std::move(log); }

    Status status() const override;
    std::vector<Song> queue() const override;
    std::vector<StoredPlaylist> stored_playlists() const override;
    std::optional<std::vector<Song>> stored_playlist(const std::string &name) const override;
    bool picture(const std::string &uri, Picture &out, Error &error) const override;
    const Library &library() const override;
    bool update(const std::string &path, bool rescan, unsigned &job, Error &error) override;

    void clear_error() override;
    void play(std::optional<unsigned> pos, Done done) override;
    void pause(std::optional<bool> on, Done done) override;
    void stop(Done done) override;
    void next(Done done) override;
    void previous(Done done) override;
    void load(const std::string &name, Done done) override;
    void clear(Done done) override;
    void add(const std::string &uri, Done done) override;
    void seek(double seconds, bool relative, Done done) override;
    void set_volume(int volume, Done done) override;
    void set_option(const std::string &option, bool on, Done done) override;

private:
    const state::Player &state() const { return core_.model().player(player_); }
    const daemon::Magazine &magazine() const { return core_.inventory(player_).magazine(); }
    int queue_disc() const;
    // A disc's track lengths as far as known (-1: not yet).
    std::vector<double> lengths_of(int disc) const;
    std::vector<Song> songs_of(int disc, bool with_ids) const;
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
    unsigned refresh_version();
    // The changer is off: known so, or it has answered nothing but
    // `error` since lptbusd started.
    bool switched_off() const;
    // Sends a command that makes the changer play, switching it on first
    // when it is off: power_on before, when it is known to be off; power_on
    // and once more, when a changer not known to be on answers `error`.
    void powered(const std::string &word, std::vector<int> params, Done done);
    // A command the changer carried out: the error shown before is over.
    void succeeded() { error_cleared_at_ = state().last_error_at; }

    daemon::Core &core_;
    int player_;
    const Catalogue *catalogue_;
    unsigned version_ = 1;
    std::string queue_key_;
    std::string playlists_key_;  // the stored playlists' names last told
    mutable int picture_disc_ = 0;  // the cover read last (0: none),
    mutable Picture picture_cache_;  // its image, or none when it failed
    mutable std::set<int> covers_logged_;  // discs whose cover failed, told once
    unsigned catalogue_generation_ = 0;
    mutable Library library_;  // the discs present, built when read after a change
    mutable bool library_stale_ = true;
    std::string library_key_;  // the discs and their lengths last told
    long long started_;
    // The model's last error is shown until clearerror or a later success.
    int64_t error_cleared_at_ = state::never;
    std::function<void(const std::string &)> log_;
};

}  // namespace mpd
}  // namespace lptbus

#endif
