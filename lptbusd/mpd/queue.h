// The queue of one MPD server, with MPD's semantics and no I/O: the songs
// (by path) with their ids, priorities and versions, the play order, the
// current song, the options (repeat, random, single, consume) and the
// rules for what plays next. The server's commands edit it; the player
// behind the server makes the changer do what it says (see "Playing it"
// below) and tells it what the changer did by itself.
//
// Playing it: the queue holds the state of playback (stop, play, pause)
// and the current song; `starts()` counts the times it asked for a song
// to start from its beginning. After each call the player compares:
//   - `starts()` moved on: start the current song (play_dt), unless the
//     changer has just moved on by itself to exactly that song;
//   - `state()` differs from the changer's: pause, resume or stop it.
// When the changer reaches a track's end by itself, the player calls
// `song_ended()`; when a button makes it play another song, `follow()`.
#ifndef LPTBUSD_MPD_QUEUE_H
#define LPTBUSD_MPD_QUEUE_H

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lptbusd/mpd/player.h"
#include "lptbusd/mpd/protocol.h"

namespace lptbus {
namespace mpd {

enum class SingleMode { off, on, oneshot };
// "0", "1" or "oneshot", as `status` shows it and `single` takes it.
const char *single_mode_name(SingleMode mode);
bool parse_single_mode(std::string_view word, SingleMode &out);

// Positions [start, end). An open end reaches the end of the queue.
struct Range {
    static constexpr unsigned open_end = UINT_MAX;
    unsigned start = 0, end = open_end;
    static Range one(unsigned position) { return Range{position, position + 1}; }
    static Range all() { return Range{}; }
};

struct QueueItem {
    std::string file;   // the song's path in the library
    unsigned id = 0;    // unique in the queue; not handed out again soon
    uint8_t priority = 0;
    uint32_t version = 0;  // the queue's version when the item last changed
};

class Queue {
public:
    // MPD's max_playlist_length by default.
    static constexpr unsigned default_max_length = 16384;
    // A song's path: not empty, at most this many bytes, valid UTF-8, no
    // control character (a line break would end a line of the protocol or
    // of a playlist file).
    static constexpr size_t max_file_bytes = 1024;
    static bool valid_file(std::string_view file);

    // A queue of at most `max_length` songs (at least 1). The random order
    // and shuffles draw from a generator seeded by `seed`.
    explicit Queue(unsigned max_length = default_max_length);
    Queue(unsigned max_length, uint64_t seed);

    // ---- The songs
    unsigned max_length() const { return max_length_; }
    unsigned length() const { return unsigned(items_.size()); }
    // In position order: for playlistinfo, playlistfind and playlistsearch.
    const std::vector<QueueItem> &items() const { return items_; }
    const QueueItem &at(unsigned position) const { return items_[position]; }
    std::optional<unsigned> position_of(unsigned id) const;
    // The positions that hold `file`, in order.
    std::vector<unsigned> positions_of(std::string_view file) const;
    // The queue's version (`playlist` in status): moves on with every
    // change, and starts again at 1 after 2^31 - 2 (items then count as
    // changed for every version), as MPD's does.
    uint32_t version() const { return version_; }
    // plchanges and plchangesposid: the positions in `range` (clipped to
    // the queue) of the items changed since a client saw `version`.
    std::vector<unsigned> changed_since(uint32_t version, Range range = Range::all()) const;
    // playlistinfo's range: the end clipped to the queue, "Bad song index"
    // when the start lies beyond it.
    std::optional<Error> clip(Range &range) const;

    // ---- Playback
    PlayState state() const { return state_; }
    std::optional<unsigned> current() const;  // position: `song` in status
    // The song that plays after the current one ends (`nextsong`), with
    // the options applied.
    std::optional<unsigned> next_song() const;
    uint64_t starts() const { return starts_; }

    // ---- The options
    bool repeat() const { return repeat_; }
    bool random() const { return random_; }
    SingleMode single() const { return single_; }
    bool consume() const { return consume_; }
    void set_repeat(bool on);
    void set_random(bool on);
    void set_single(SingleMode mode);
    void set_consume(bool on);

    // ---- Positions as clients write them
    // Where add, addid and load put songs: "N" (at most the length), or
    // "+N" / "-N" after / before the current song.
    std::optional<Error> insert_position(std::string_view word, unsigned &out) const;
    // Where move puts `range`: "N", "+N" or "-N" relative to the current
    // song (which may not lie in the range).
    std::optional<Error> move_destination(std::string_view word, Range range, unsigned &out) const;

    // ---- Edits. Each returns nothing or MPD's error, and changes nothing
    // when it fails.
    // Appends `files` (at `position` when given). When they do not all fit
    // none is added. `first_id` gets the id of the first.
    std::optional<Error> add(const std::vector<std::string> &files, std::optional<unsigned> position,
                             unsigned *first_id = nullptr);
    std::optional<Error> remove(Range range);
    std::optional<Error> remove_id(unsigned id);
    std::optional<Error> move(Range range, unsigned to);
    std::optional<Error> move_id(unsigned id, unsigned to);
    std::optional<Error> swap(unsigned position1, unsigned position2);
    std::optional<Error> swap_id(unsigned id1, unsigned id2);
    std::optional<Error> shuffle(Range range = Range::all());
    void clear();
    std::optional<Error> prioritise(Range range, uint8_t priority);
    std::optional<Error> prioritise_id(unsigned id, uint8_t priority);

    // ---- Playback commands
    std::optional<Error> play(std::optional<unsigned> position);
    std::optional<Error> play_id(std::optional<unsigned> id);
    void pause(std::optional<bool> on);  // nullopt: toggle; nothing when stopped
    void stop();
    std::optional<Error> next();
    std::optional<Error> previous();
    // A seek to the start of a song: restarts it (or starts it).
    std::optional<Error> seek(unsigned position);
    std::optional<Error> seek_id(unsigned id);
    std::optional<Error> seek_current();

    // ---- What the changer did by itself
    // The current song played to its end: the next one starts (or, in
    // single mode, is paused at its start; or playback stops).
    void song_ended();
    // The changer plays `file` on its own (its buttons). The queue's
    // current song becomes it: the occurrence of `file` that plays next,
    // else the first after the current song, else the first; a song the
    // queue does not hold joins it just after the current song. A full
    // queue cannot take one: then it has no current song and stops, and
    // the error says so.
    std::optional<Error> follow(std::string_view file);

    // The library's tags of some songs changed (a disc's track lengths
    // learnt, the names read anew): those `which` names count as changed
    // for plchanges, and the version moves on when any does.
    void songs_retagged(const std::function<bool(const std::string &file)> &which);

    // What changed since the last call, as idle's bits: sub_playlist,
    // sub_player, sub_options.
    unsigned take_changes();

    // ---- The state file: the songs with their ids, the order, the
    // current song, the state and the options, as one line of JSON.
    std::string save_state() const;
    // Replaces the whole queue with a saved one; the queue is left as it
    // was when `text` is refused (torn, foreign, from a newer lptbusd, or
    // not a queue this one could have made), with the reason in `why`.
    bool load_state(std::string_view text, std::string *why);
    // The largest state file this queue can write.
    size_t state_file_limit() const;

    // The invariants (for the tests and the fuzz target): ids and the id
    // table agree, the order is a permutation, the current song is valid.
    bool consistent(std::string *why) const;

private:
    class Edit;

    // The songs and their order.
    unsigned append_item(std::string file);
    void delete_item(unsigned position);
    void swap_items(unsigned a, unsigned b);
    void move_items(unsigned start, unsigned end, unsigned to);
    void touch(unsigned position) { items_[position].version = version_; }
    void modified();
    unsigned order_of(unsigned position) const;
    unsigned take_id();

    // The random order.
    void shuffle_order_range(unsigned start, unsigned end);
    void shuffle_order_by_priority(unsigned start, unsigned end);
    void shuffle_order() { shuffle_order_by_priority(0, length()); }
    void shuffle_order_keeping_current();
    void shuffle_order_first(unsigned start, unsigned end);
    void shuffle_order_last_by_priority(unsigned start, unsigned end);
    void shuffle_items(unsigned start, unsigned end);
    unsigned move_order(unsigned from, unsigned to);
    unsigned move_order_before(unsigned from, unsigned to);
    unsigned move_order_after(unsigned from, unsigned to);
    unsigned move_order_to_current(unsigned order);
    bool set_priority(unsigned position, uint8_t priority, int after_order, bool reorder);

    // Playback.
    int next_order(unsigned order, bool honour_single) const;
    unsigned new_round(unsigned next);
    void consume_song(unsigned id);
    void play_order(unsigned order);
    void song_started();
    void stop_playback();
    void seek_order(unsigned order);
    void delete_position(unsigned position);
    bool playing() const { return state_ != PlayState::stop; }

    unsigned max_length_;
    unsigned id_space_;  // ids are 1 .. id_space_ - 1
    std::vector<QueueItem> items_;
    std::vector<unsigned> order_;  // order -> position (identity unless random)
    std::vector<int> id_position_;  // id -> position, -1 when free
    unsigned next_id_ = 1;
    uint32_t version_ = 1;
    int current_ = -1;  // the current song's place in the order
    PlayState state_ = PlayState::stop;
    bool repeat_ = false, random_ = false, consume_ = false;
    SingleMode single_ = SingleMode::off;
    uint64_t starts_ = 0;
    unsigned changes_ = 0;
    std::mt19937_64 random_engine_;
};

}  // namespace mpd
}  // namespace lptbus

#endif
