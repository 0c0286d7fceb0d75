// What the MPD front end asks of the player behind one server: its queue,
// which the commands edit and the player plays, where it is in the current
// song, the stored playlists and the library. The changer's mapping
// (changer_player.h) implements it on lptbusd's state; the tests implement
// it with a fake.
#ifndef LPTBUSD_MPD_PLAYER_H
#define LPTBUSD_MPD_PLAYER_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lptbusd/mpd/protocol.h"

namespace lptbus {
namespace mpd {

enum class PlayState { stop, play, pause };

// One song of the library (a queue's or a stored playlist's song is its
// path, read with the library's song of that path).
struct Song {
    std::string file;  // never empty: libmpdclient starts a song at file:
    double duration = -1;  // seconds; negative when unknown
    long long modified = -1;  // Last-Modified, seconds since 1970; negative when unknown
    // Tags in the order they are sent (Artist, Album, Title, Track, Date...).
    std::vector<std::pair<std::string, std::string>> tags;
};

// What the player adds to the queue's own state in `status`: where the
// changer is in the current song, and the error to show.
struct Status {
    double elapsed = 0, duration = -1;  // seconds; duration < 0: unknown
    std::string error;  // the last error, empty when none
    unsigned updating_db = 0;  // the scan of the magazine under way (its job); 0: none
};

struct StoredPlaylist {
    std::string name;
    std::string last_modified;  // ISO 8601, may be empty
};

struct Picture {
    // The whole image, shared and never changed: a reply takes its slice
    // of it without a copy of the rest.
    std::shared_ptr<const std::string> data;
    std::string mime;  // may be empty
};

class Library;
class Queue;
class PlaylistStore;

// The result of an action, told once it is done: nothing, or the ACK.
using Done = std::function<void(std::optional<Error>)>;

class Player {
public:
    virtual ~Player() = default;

    // The queue (MPD's playlist, queue.h): what the commands edit, and what
    // the player plays.
    virtual Queue &queue() = 0;
    // After a command edited the queue or its options: idle clients are
    // told, and the changer follows when the edit changed what plays (the
    // current song deleted, say); the edit does not wait for it, as MPD's
    // edits do not wait for the decoder.
    virtual void queue_edited() = 0;
    // After a playback command: the same, and the changer is made to do
    // what the queue says (start, pause, resume or stop its current song).
    // `done` is called exactly once, possibly before this returns: when the
    // changer has done it (at once when there is nothing to do), or with
    // its refusal.
    virtual void queue_played(Done done) = 0;
    // Writes what the commands changed since the last call (the queue's
    // state file), once for a whole command list: the session calls it
    // before it answers, and before it waits for the changer, so that what
    // a client was told is done is kept. The error when the commands'
    // changes could not be written.
    virtual std::optional<Error> save() = 0;
    // Where the changer is in the current song, and the error to show.
    virtual Status status() const = 0;

    // The discs' own playlists, read-only: their names, and the songs of
    // one (nullopt when there is none of that name).
    virtual std::vector<StoredPlaylist> stored_playlists() const = 0;
    virtual std::optional<std::vector<Song>> stored_playlist(const std::string &name) const = 0;
    // The user's own stored playlists (playlists.h), beside the discs';
    // null when nothing can be kept (no state folder).
    virtual PlaylistStore *playlists() = 0;
    // After a command changed the user's stored playlists: idle clients
    // are told.
    virtual void stored_playlists_changed() = 0;
    // The cover of the song `uri` (the queue's file: or a stored
    // playlist's), or an error (no_exist when there is none).
    virtual bool picture(const std::string &uri, Picture &out, Error &error) const = 0;
    // The music library: every track of the discs present (library.h).
    virtual const Library &library() const = 0;
    // MPD's update and rescan: starts a new scan of the magazine, of all
    // of it (`path` "") or of a folder or song in it, and gives the scan's
    // number for `updating_db`; or false with the ACK.
    virtual bool update(const std::string &path, bool rescan, unsigned &job, Error &error) = 0;

    // Forgets the error `status` shows (MPD's clearerror).
    virtual void clear_error() = 0;
    virtual void set_volume(int volume, Done done) = 0;
};

// The subsystems of idle, as bits.
enum Subsystem : unsigned {
    sub_database = 1u << 0,
    sub_update = 1u << 1,
    sub_stored_playlist = 1u << 2,
    sub_playlist = 1u << 3,
    sub_player = 1u << 4,
    sub_mixer = 1u << 5,
    sub_output = 1u << 6,
    sub_options = 1u << 7,
    sub_partition = 1u << 8,
    sub_sticker = 1u << 9,
    sub_subscription = 1u << 10,
    sub_message = 1u << 11,
    sub_neighbor = 1u << 12,
    sub_mount = 1u << 13,
    sub_all = (1u << 14) - 1,
};
// The name of the subsystem of bit `bit`, or nullptr.
const char *subsystem_name(unsigned bit);
// The bit of a subsystem's name, or 0.
unsigned subsystem_bit(std::string_view name);

}  // namespace mpd
}  // namespace lptbus

#endif
