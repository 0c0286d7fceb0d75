// What the MPD front end asks of the player behind one server: a view of
// its queue and state, and the actions MPD's commands map onto. The
// changer's mapping (changer_player.h) implements it on lptbusd's state;
// the tests implement it with a fake.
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

// One song of the queue or of a stored playlist.
struct Song {
    std::string file;  // never empty: libmpdclient starts a song at file:
    unsigned pos = 0;
    unsigned id = 0;
    double duration = -1;  // seconds; negative when unknown
    long long modified = -1;  // Last-Modified, seconds since 1970; negative when unknown
    // Tags in the order they are sent (Artist, Album, Title, Track, Date...).
    std::vector<std::pair<std::string, std::string>> tags;
};

struct Status {
    PlayState state = PlayState::stop;
    bool repeat = false, random = false, single = false, consume = false;
    unsigned playlist = 1;  // the queue's version
    std::optional<unsigned> song;  // position of the current song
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

// The result of an action, told once it is done: nothing, or the ACK.
using Done = std::function<void(std::optional<Error>)>;

class Player {
public:
    virtual ~Player() = default;

    virtual Status status() const = 0;
    virtual std::vector<Song> queue() const = 0;
    virtual std::vector<StoredPlaylist> stored_playlists() const = 0;
    // The songs of a stored playlist, or nullopt when there is none of
    // that name.
    virtual std::optional<std::vector<Song>> stored_playlist(const std::string &name) const = 0;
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

    // Actions. Each calls `done` exactly once, possibly before it returns.
    virtual void play(std::optional<unsigned> pos, Done done) = 0;
    virtual void pause(std::optional<bool> on, Done done) = 0;  // nullopt: toggle
    virtual void stop(Done done) = 0;
    virtual void next(Done done) = 0;
    virtual void previous(Done done) = 0;
    virtual void load(const std::string &name, Done done) = 0;
    virtual void clear(Done done) = 0;
    virtual void add(const std::string &uri, Done done) = 0;
    virtual void seek(double seconds, bool relative, Done done) = 0;
    virtual void set_volume(int volume, Done done) = 0;
    // Options: repeat, random, single, consume.
    virtual void set_option(const std::string &option, bool on, Done done) = 0;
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
