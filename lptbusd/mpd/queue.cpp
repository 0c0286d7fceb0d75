/*
 * Keeps a queue of songs with its playback state, options and play order, and saves and restores
 * it as one line of JSON. items_ holds the songs by position, order_ lists those positions in the
 * order they play, and current_ is an index into order_, not a position; out of random mode the
 * two are equal. id_position_ leads from a song's id back to its position, so code that moves
 * songs must bring items_, order_, id_position_ and current_ along together. A typical edit checks
 * its arguments, opens an Edit, changes the state and calls modified() if the list changed. When
 * the Edit goes out of scope it notes what differs, for take_changes(). consistent() spells out
 * the rules that hold between calls.
 */
#include "lptbusd/mpd/queue.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "lptbusd/json_input.h"

namespace lptbus {
namespace mpd {

namespace {

using json = nlohmann::json;

Error bad_index() { return Error{Ack::arg, "Bad song index"}; }
Error no_such_song() { return Error{Ack::no_exist, "No such song"}; }
Error not_playing() { return Error{Ack::player_sync, "Not playing"}; }

// The highest version before the count starts again, as MPD's.
constexpr uint32_t version_limit = (uint32_t(1) << 31) - 1;

// A count in decimal digits, at most `max`; MPD's messages name `shown`.
std::optional<Error> parse_count(std::string_view digits, unsigned max, std::string_view shown, unsigned &out) {
    if (digits.empty()) return Error{Ack::arg, "Integer expected: " + std::string(shown)};
    unsigned long long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return Error{Ack::arg, "Integer expected: " + std::string(shown)};
        value = value * 10 + unsigned(c - '0');
        // Compared after each digit, so the value stays small enough for the next multiplication
        // however long the word is. It also settles which error is given: "99x" with a maximum of
        // 5 is too large before the x is reached.
        if (value > max) return Error{Ack::arg, "Number too large: " + std::string(shown)};
    }
    out = unsigned(value);
    return std::nullopt;
}

// Valid UTF-8 with no control character: what a song's path may hold.
bool printable_utf8(std::string_view text) {
    // The lead byte gives the length of a sequence and its first bits, and each following byte
    // adds six more. A stray continuation byte matches no lead pattern and is refused. An empty
    // text passes here, so valid_file() tests for that itself.
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n;
        unsigned code;
        if ((c & 0xe0) == 0xc0) {
            n = 2;
            code = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 3;
            code = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 4;
            code = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes would be
        // read.
        if (i + n > text.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            code = (code << 6) | (d & 0x3f);
        }
        // Overlong forms, surrogates and code points past Unicode's end.
        static const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
        // The table is indexed by the sequence's length and holds the least code point that needs
        // it. The bytes c0 af decode to 0x2f, below the 0x80 for two bytes, so this second
        // spelling of '/' is refused.
        if (code < least[n] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return false;
        // C1 control characters.
        if (code >= 0x80 && code < 0xa0) return false;
        i += n;
    }
    return true;
}

}  // namespace

const char *single_mode_name(SingleMode mode) {
    switch (mode) {
    case SingleMode::off:
        return "0";
    case SingleMode::on:
        return "1";
    case SingleMode::oneshot:
        return "oneshot";
    }
    return "0";
}

// Compares with the names that single_mode_name() writes, so a mode that is saved can be read
// back. `out` keeps its value when no name matches.
bool parse_single_mode(std::string_view word, SingleMode &out) {
    for (SingleMode mode : {SingleMode::off, SingleMode::on, SingleMode::oneshot}) {
        if (word == single_mode_name(mode)) {
            out = mode;
            return true;
        }
    }
    return false;
}

bool Queue::valid_file(std::string_view file) {
    return !file.empty() && file.size() <= max_file_bytes && printable_utf8(file);
}

// ---- An edit: afterwards, what changed is noted for take_changes().

class Queue::Edit {
public:
    // Takes a snapshot of what clients can be told about. It has to be made before the first
    // change, since the destructor compares against it; a call that ends where it began reports
    // nothing.
    explicit Edit(Queue &queue)
        : queue_(queue),
          version_(queue.version_),
          state_(queue.state_),
          current_id_(current_id()),
          starts_(queue.starts_),
          options_(options()) {}
    // Runs on each way out of the edit, early returns included, so items_, order_ and current_
    // must agree by then: current_id() looks the song up through all three. Flags are added to
    // changes_, so several edits pile up until they are taken.
    ~Edit() {
        if (queue_.version_ != version_) queue_.changes_ |= sub_playlist;
        // The id catches a change of song that leaves the state as it was, and starts_ catches the
        // same song starting again, where state and id are both unchanged.
        if (queue_.state_ != state_ || current_id() != current_id_ || queue_.starts_ != starts_)
            queue_.changes_ |= sub_player;
        if (options() != options_) queue_.changes_ |= sub_options;
    }

private:
    // Zero can stand for no current song because ids begin at 1. An id is compared, not a place,
    // so moving the current song about does not count as a player change.
    unsigned current_id() const {
        return queue_.current_ >= 0 ? queue_.items_[queue_.order_[unsigned(queue_.current_)]].id : 0;
    }
    // Packs the options into one number to compare: repeat and consume alone give 1 + 4 = 5.
    // single_ sits highest because it has more than two values.
    unsigned options() const {
        return unsigned(queue_.repeat_) | unsigned(queue_.random_) << 1 | unsigned(queue_.consume_) << 2 |
               unsigned(queue_.single_) << 3;
    }

    // Must stay the first member: members are initialised in the order they are declared, and
    // current_id() and options() read through it during construction.
    Queue &queue_;
    uint32_t version_;
    PlayState state_;
    unsigned current_id_;
    uint64_t starts_;
    unsigned options_;
};

Queue::Queue(unsigned max_length) : Queue(max_length, std::random_device{}()) {}

// The seed fixes the random order, so the same seed and the same calls can be repeated. A maximum
// of 0 becomes 1. A maximum of 100 gives ids 1 to 399, as 0 is not used, which leaves free ids
// even when the queue is full.
Queue::Queue(unsigned max_length, uint64_t seed)
    : max_length_(std::max(max_length, 1u)),
      // MPD keeps four ids for each place, so that an id freed is not
      // handed out again before thousands of others.
      id_space_(max_length_ > UINT_MAX / 4 ? UINT_MAX : max_length_ * 4),
      id_position_(id_space_, -1),
      random_engine_(seed) {}

// ---- The songs

std::optional<unsigned> Queue::position_of(unsigned id) const {
    // The range is tested before the lookup, since ids come from clients and id_position_ has just
    // id_space_ entries. A negative entry marks an id not in use.
    if (id == 0 || id >= id_space_ || id_position_[id] < 0) return std::nullopt;
    return unsigned(id_position_[id]);
}

std::vector<unsigned> Queue::positions_of(std::string_view file) const {
    std::vector<unsigned> found;
    for (unsigned i = 0; i < length(); ++i)
        if (items_[i].file == file) found.push_back(i);
    return found;
}

// A song is reported when its stamp is the client's version or later. Songs are stamped before
// modified() raises the version: one added at version 7 carries 7 while the queue goes to 8, and a
// client that last saw 7 must be told of it.
std::vector<unsigned> Queue::changed_since(uint32_t version, Range range) const {
    unsigned end = std::min(range.end, length());
    std::vector<unsigned> changed;
    for (unsigned i = std::min(range.start, end); i < end; ++i) {
        uint32_t v = items_[i].version;
        // A version from the future is a client's from before a restart or
        // a wrap: everything is new to it. Version 0 marks items older than
        // the last wrap.
        if (version > version_ || v >= version || v == 0) changed.push_back(i);
    }
    return changed;
}

// With five songs, a range from 3 with an open end becomes 3:5, and 5:9 becomes the empty 5:5, but
// a start of 6 is an error. Callers still have to handle the empty range.
std::optional<Error> Queue::clip(Range &range) const {
    if (range.start > length()) return bad_index();
    range.end = std::min(range.end, length());
    return std::nullopt;
}

// Goes round the ids from the last one handed out, skipping those in use and 0. The loop relies on
// a free id existing, so callers check the length against max_length_ before they append.
unsigned Queue::take_id() {
    for (;;) {
        unsigned id = next_id_;
        next_id_ = next_id_ + 1 >= id_space_ ? 1 : next_id_ + 1;
        if (id_position_[id] < 0) return id;
    }
}

// Adds the song at the end of both the positions and the order, which keeps the order the identity
// out of random mode. The version is not raised here; the caller does that once for a whole batch.
unsigned Queue::append_item(std::string file) {
    unsigned position = length();
    unsigned id = take_id();
    items_.push_back(QueueItem{std::move(file), id, 0, version_});
    order_.push_back(position);
    id_position_[id] = int(position);
    return id;
}

// Takes the song out of the tables but leaves current_ alone, which delete_position() sets right.
// The place in the order is looked up first, while order_ still holds the position.
void Queue::delete_item(unsigned position) {
    unsigned order = order_of(position);
    id_position_[items_[position].id] = -1;
    items_.erase(items_.begin() + position);
    // The songs behind the gap have moved down by one, so their ids must point to the new places,
    // and they count as changed because clients know songs by position.
    for (unsigned p = position; p < length(); ++p) {
        id_position_[items_[p].id] = int(p);
        touch(p);
    }
    order_.erase(order_.begin() + order);
    // The order holds positions, so those above the gap drop by one: removing position 1 from the
    // order 2 0 1 3 leaves 1 0 2.
    for (unsigned &p : order_)
        if (p > position) --p;
}

// order_ and current_ are left as they are, so afterwards they name the same places with other
// songs in them. swap() and shuffle() put that right where the song has to be followed.
void Queue::swap_items(unsigned a, unsigned b) {
    std::swap(items_[a], items_[b]);
    touch(a);
    touch(b);
    id_position_[items_[a].id] = int(a);
    id_position_[items_[b].id] = int(b);
}

// `to` is where the first moved song stands afterwards, counted with the block already taken out.
// Callers make sure that to + count does not pass the length.
void Queue::move_items(unsigned start, unsigned end, unsigned to) {
    const unsigned count = end - start;
    // Gives the new position of the song that was at p. Moving 1:2 to 3 in A B C D E gives A C D B
    // E: 1 becomes 3, while 2 and 3 drop to 1 and 2. Songs outside the stretch between the two
    // places stay put.
    auto moved = [&](unsigned p) {
        if (p >= start && p < end) return p - start + to;
        if (to > start && p >= end && p < to + count) return p - count;
        if (to < start && p >= to && p < start) return p + count;
        return p;
    };
    if (to < start)
        std::rotate(items_.begin() + to, items_.begin() + start, items_.begin() + end);
    else
        std::rotate(items_.begin() + start, items_.begin() + end, items_.begin() + to + count);
    // Covers both the old and the new place and what lies between, which is exactly the stretch
    // that the rotation disturbed.
    for (unsigned p = std::min(start, to); p < std::max(end, to + count); ++p) {
        touch(p);
        id_position_[items_[p].id] = int(p);
    }
    // In random mode the order follows the songs; otherwise order and
    // position are one, and the current song is followed.
    if (random_) {
        for (unsigned &p : order_) p = moved(p);
    } else if (current_ >= 0) {
        current_ = int(moved(unsigned(current_)));
    }
}

// Called once at the end of an edit to the list. When the count starts again, old stamps could
// look newer than the version, so they are set to 0, which changed_since() reports to any client.
void Queue::modified() {
    if (++version_ >= version_limit) {
        for (QueueItem &item : items_) item.version = 0;
        version_ = 1;
    }
}

// A linear search, so it costs time in proportion to the queue. A position that is not in the
// order gives the length, which callers avoid by checking the position first.
unsigned Queue::order_of(unsigned position) const {
    return unsigned(std::find(order_.begin(), order_.end(), position) - order_.begin());
}

// ---- The random order

void Queue::shuffle_order_range(unsigned start, unsigned end) {
    std::shuffle(order_.begin() + start, order_.begin() + end, random_engine_);
}

// Higher priorities first, each group in a random order.
void Queue::shuffle_order_by_priority(unsigned start, unsigned end) {
    if (start >= end) return;
    // Compares the priorities of the songs, not the entries of order_, which are positions.
    // Afterwards equal priorities lie side by side, as the grouping below needs.
    std::stable_sort(order_.begin() + start, order_.begin() + end,
                     [this](unsigned a, unsigned b) { return items_[a].priority > items_[b].priority; });
    unsigned group = start;
    // Runs one step past the last song so that the final group is shuffled too; i == end is tested
    // first, before order_ would be read there. Priorities 5 5 0 give a group of two and a group
    // of one.
    for (unsigned i = start + 1; i <= end; ++i) {
        if (i == end || items_[order_[i]].priority != items_[order_[group]].priority) {
            shuffle_order_range(group, i);
            group = i;
        }
    }
}

// The current song is remembered by its position, because its index in the order is lost in the
// shuffle.
void Queue::shuffle_order_keeping_current() {
    int position = current_ >= 0 ? int(order_[unsigned(current_)]) : -1;
    shuffle_order();
    if (position >= 0) current_ = int(order_of(unsigned(position)));
}

// The first of [start, end) swapped with any of them.
void Queue::shuffle_order_first(unsigned start, unsigned end) {
    // The distribution includes both ends, hence end - 1, and the range must not be empty. The
    // song may be swapped with itself, which leaves it first.
    std::uniform_int_distribution<unsigned> pick(start, end - 1);
    std::swap(order_[start], order_[pick(random_engine_)]);
}

// The last of [start, end) swapped with any of its priority group there.
void Queue::shuffle_order_last_by_priority(unsigned start, unsigned end) {
    // The search for the start of the group stops at the latest at end - 1, the song whose
    // priority was taken. If no other song shares it, the pick is that song and nothing moves.
    const uint8_t priority = items_[order_[end - 1]].priority;
    while (items_[order_[start]].priority != priority) ++start;
    std::uniform_int_distribution<unsigned> pick(start, end - 1);
    std::swap(order_[end - 1], order_[pick(random_engine_)]);
}

// The songs of [start, end) themselves, not their order, in a random order.
void Queue::shuffle_items(unsigned start, unsigned end) {
    std::uniform_int_distribution<unsigned> pick(start, end - 1);
    for (unsigned i = start; i < end; ++i) swap_items(i, pick(random_engine_));
}

// Takes one entry out of the order, closes the gap and puts the entry at `to`, so `to` is its
// final index. Moving 1 to 3 in a b c d e gives a c d b e. The entries between shift by one, and
// current_ is not adjusted: callers set it from the result.
unsigned Queue::move_order(unsigned from, unsigned to) {
    unsigned position = order_[from];
    if (from < to)
        std::copy(order_.begin() + from + 1, order_.begin() + to + 1, order_.begin() + from);
    else
        std::copy_backward(order_.begin() + to, order_.begin() + from, order_.begin() + from + 1);
    order_[to] = position;
    return to;
}

// Taking out an entry that stands before the target shifts the target down by one, hence the
// correction. Moving 1 before 4 puts it at 3, with the target still at 4; moving 5 before 2 puts
// it at 2.
unsigned Queue::move_order_before(unsigned from, unsigned to) { return move_order(from, to - (from < to ? 1 : 0)); }

// The mirror case: from 5 after 2 the entry lands at 3, and from 1 after 4 it lands at 4, since
// the target has dropped to 3.
unsigned Queue::move_order_after(unsigned from, unsigned to) { return move_order(from, to + (from > to ? 1 : 0)); }

// In random mode a song chosen to play moves in the order: after the
// current song while playing (that one has been heard), before it when
// stopped (so that it is still heard), or to the front.
unsigned Queue::move_order_to_current(unsigned order) {
    // Out of random mode the order must stay the identity, so nothing may be moved and the index
    // is returned as it came.
    if (!random_) return order;
    if (playing()) return move_order_after(order, unsigned(current_));
    if (current_ >= 0) return move_order_before(order, unsigned(current_));
    return move_order_before(order, 0);
}

// Returns whether the priority changed, so that the caller knows whether to raise the version.
// after_order is the current song's index in the order, or -1. With reorder the order may shift
// around the current song without current_ following, which prioritise() makes up for.
bool Queue::set_priority(unsigned position, uint8_t priority, int after_order, bool reorder) {
    QueueItem &item = items_[position];
    const uint8_t old = item.priority;
    if (old == priority) return false;
    touch(position);
    item.priority = priority;
    if (!random_ || !reorder) return true;
    unsigned order = order_of(position);
    if (after_order >= 0) {
        // The current song stays where it is.
        if (order == unsigned(after_order)) return true;
        // A song heard already in this round comes again only when its
        // priority rose above the current song's.
        if (order < unsigned(after_order) &&
            (priority <= old || priority <= items_[order_[unsigned(after_order)]].priority))
            return true;
    }
    // To the start of its priority group after the current song, then to a
    // random place in that group.
    unsigned before = length();
    // Looks behind the current song for the first one of equal or lower priority, passing over the
    // song itself, whose priority is already the new one. If there is none the song goes to the
    // end.
    for (unsigned i = unsigned(after_order + 1); i < length(); ++i) {
        if (items_[order_[i]].priority <= priority && i != order) {
            before = i;
            break;
        }
    }
    // If the song stood before its target, taking it out shifts the target down by one. With
    // priorities 0 5 0 0, the first being the current song, raising the last to 5 finds index 1
    // and puts it there, giving 0 5 5 0; the pick is then among indexes 1 and 2.
    unsigned placed = move_order(order, before > order ? before - 1 : before);
    unsigned group = placed;
    while (group < length() && items_[order_[group]].priority == priority) ++group;
    shuffle_order_first(placed, group);
    return true;
}

// ---- Playback

std::optional<unsigned> Queue::current() const {
    if (current_ < 0) return std::nullopt;
    return order_[unsigned(current_)];
}

// The order after `order`: the same again in single mode with repeat, the
// first after the last with repeat (with consume, only when the last is
// not the first), else none.
int Queue::next_order(unsigned order, bool honour_single) const {
    // Returns an index into the order, or -1 for the end. With three songs, 2 is followed by 0
    // under repeat and by -1 without it. Single mode without repeat goes on to the next song here,
    // and song_ended() then holds that song paused.
    if (honour_single && single_ != SingleMode::off && repeat_ && !consume_) return int(order);
    if (order + 1 < length()) return int(order + 1);
    if (repeat_ && (order > 0 || !consume_)) return 0;
    return -1;
}

std::optional<unsigned> Queue::next_song() const {
    if (current_ < 0) return std::nullopt;
    int order = next_order(unsigned(current_), true);
    if (order < 0) return std::nullopt;
    return order_[unsigned(order)];
}

// With repeat, the order goes round from its last song to its first. In
// random mode a round then takes a new order, starting with the song that
// was announced as the next one.
unsigned Queue::new_round(unsigned next) {
    // A next index below the current one means the order has wrapped. This must be called while
    // current_ still names the old song. A repeat of the same song, or a queue of one, is not
    // below it and keeps the order.
    if (!random_ || next >= unsigned(current_)) return next;
    // The announced song is remembered by position, because the shuffle gives it another index.
    unsigned first = order_[next];
    shuffle_order();
    return move_order(order_of(first), 0);
}

// In consume mode a song heard goes from the queue.
void Queue::consume_song(unsigned id) {
    std::optional<unsigned> played = position_of(id);
    // The song may have gone already, or may still be the current one, in which case it stays.
    // Callers choose the next song first, so that taking this one out does not count as losing the
    // current song.
    if (!played || (current_ >= 0 && order_[unsigned(current_)] == *played)) return;
    delete_position(*played);
    modified();
}

// The one place where next, previous, play and a deleted current song start playing. Counting the
// start lets Edit see it even when the same song begins again.
void Queue::play_order(unsigned order) {
    state_ = PlayState::play;
    current_ = int(order);
    ++starts_;
    song_started();
}

// A song that starts loses its priority, as in MPD: it has been chosen.
void Queue::song_started() {
    // No reordering: the song is at its place already, and moving it would leave current_ pointing
    // at another one.
    if (set_priority(order_[unsigned(current_)], 0, -1, false)) modified();
}

// The current song is kept, so that a later play begins with it. A paused queue counts as playing
// here and is stopped as well. Callers that reached the end set current_ to -1 themselves.
void Queue::stop_playback() {
    if (!playing()) return;
    state_ = PlayState::stop;
    // The next play starts a new random order, from the same song.
    if (random_) shuffle_order_keeping_current();
}

void Queue::seek_order(unsigned order) {
    // Seeking within the current song leaves the order alone. Another song is moved next to the
    // current one first, and current_ takes the index it ended up at.
    if (!playing() || unsigned(current_) != order) {
        order = move_order_to_current(order);
        current_ = int(order);
    }
    // A seek starts a stopped queue, while a paused one stays paused.
    if (state_ == PlayState::stop) state_ = PlayState::play;
    ++starts_;
}

// Settles what plays next while the song is still in the tables, then removes it, then corrects
// current_. The version is not raised for the removal; the caller does that.
void Queue::delete_position(unsigned position) {
    const unsigned order = order_of(position);
    if (playing() && current_ == int(order)) {
        // The current song goes: the next one plays instead, or, when
        // paused or at the end, playback stops there.
        int next = next_order(order, true);
        // Single mode with repeat would name the very song that is going, so playback ends
        // instead.
        if (next == int(order)) next = -1;
        current_ = next;
        if (next >= 0 && state_ == PlayState::play)
            play_order(unsigned(next));
        else
            state_ = PlayState::stop;
    } else if (current_ == int(order)) {
        current_ = -1;
    }
    delete_item(position);
    // Indexes behind the removed entry have dropped by one. Deleting the playing song at 2 picks
    // 3, which becomes 2 here; a wrap to 0 lies before the gap and stays.
    if (current_ > int(order)) --current_;
}

// ---- The options

void Queue::set_repeat(bool on) {
    Edit edit(*this);
    repeat_ = on;
}

void Queue::set_single(SingleMode mode) {
    Edit edit(*this);
    single_ = mode;
}

void Queue::set_consume(bool on) {
    Edit edit(*this);
    consume_ = on;
}

void Queue::set_random(bool on) {
    Edit edit(*this);
    if (on == random_) return;
    random_ = on;
    if (on) {
        // The current song first, the rest of the queue after it.
        int position = playing() ? int(order_[unsigned(current_)]) : -1;
        shuffle_order();
        // move_order() returns the place it moved to, so a song that is playing becomes current at
        // 0. When stopped there is no current song afterwards, and the next play starts with the
        // first of the new order.
        current_ = position >= 0 ? int(move_order(order_of(unsigned(position)), 0)) : -1;
    } else {
        // The index has to be turned into a position before the order is reset below, as order_ is
        // what maps one to the other.
        if (current_ >= 0) current_ = int(order_[unsigned(current_)]);
        for (unsigned i = 0; i < length(); ++i) order_[i] = i;
    }
}

// ---- Positions as clients write them

std::optional<Error> Queue::insert_position(std::string_view word, unsigned &out) const {
    // A signed word counts from the current song: with five songs and position 3 current, "+0"
    // gives 4, right behind it, "+1" gives 5, the end, and "-0" gives 3, right before it. The
    // limits keep the result within 0 to the length.
    if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
        std::optional<unsigned> now = current();
        if (!now) return Error{Ack::player_sync, "No current song"};
        unsigned n;
        std::string_view digits = word.substr(1);
        if (word[0] == '+') {
            if (auto error = parse_count(digits, length() - *now - 1, digits, n)) return error;
            out = *now + 1 + n;
        } else {
            if (auto error = parse_count(digits, *now, digits, n)) return error;
            out = *now - n;
        }
        return std::nullopt;
    }
    return parse_count(word, length(), word, out);
}

std::optional<Error> Queue::move_destination(std::string_view word, Range range, unsigned &out) const {
    if (range.end == Range::open_end) return Error{Ack::arg, "Open-ended range not supported"};
    // MPD's arithmetic, unsigned as there: a range past the end passes
    // here and is refused by the move itself.
    const unsigned count = range.end - range.start;
    if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
        std::optional<unsigned> now = current();
        if (!now) return Error{Ack::player_sync, "No current song"};
        unsigned cur = *now;
        if (cur >= range.start && cur < range.end)
            return Error{Ack::arg, "Cannot move current song relative to itself"};
        // The destination is counted with the moved songs taken out, so a current song behind them
        // has dropped by their number. With 2:4 moving and position 6 current, cur becomes 4 and
        // "+0" gives 5, right behind it.
        if (cur >= range.end) cur -= count;
        unsigned n;
        std::string_view digits = word.substr(1);
        if (auto error = parse_count(digits, length() - cur - count, digits, n)) return error;
        out = word[0] == '+' ? cur + 1 + n : cur - n;
        return std::nullopt;
    }
    return parse_count(word, length() - count, word, out);
}

// ---- Edits

std::optional<Error> Queue::add(const std::vector<std::string> &files, std::optional<unsigned> position,
                                unsigned *first_id) {
    if (position && *position > length()) return bad_index();
    for (const std::string &file : files)
        if (!valid_file(file)) return Error{Ack::arg, "Malformed URI"};
    // The length does not exceed max_length_, so the subtraction cannot wrap. The checks so far
    // come before the first change, and a refused call therefore adds none of the files.
    if (files.size() > max_length_ - length()) return Error{Ack::playlist_max, "Playlist is too large"};
    if (files.empty()) return std::nullopt;
    Edit edit(*this);
    const unsigned old_length = length();
    // In random mode each new song takes a random place among those still
    // to come, after the one that plays next.
    int next = playing() ? next_order(unsigned(current_), true) : -1;
    // The first place in the order that a new song may take. Playing index 2 of five songs, 3 is
    // next, so the places from 4 on are open.
    const unsigned start = unsigned(next >= 0 ? next + 1 : current_ + 1);
    for (size_t i = 0; i < files.size(); ++i) {
        unsigned id = append_item(files[i]);
        if (i == 0 && first_id) *first_id = id;
        if (random_ && start < length()) shuffle_order_last_by_priority(start, length());
    }
    // The songs were appended, so they are moved as one block to where they belong; move_items()
    // also carries the order or the current song along. A position equal to the old length needs
    // no move.
    if (position && *position < old_length) move_items(old_length, length(), *position);
    modified();
    return std::nullopt;
}

std::optional<Error> Queue::remove(Range range) {
    if (auto error = clip(range)) return error;
    if (range.start >= range.end) return std::nullopt;
    Edit edit(*this);
    // Goes from the back, so that the positions still to be deleted keep their numbers. In the
    // plain order this also means that a deleted playing song is followed by the song behind the
    // range, not by one about to go. The test decrements p after comparing, so a start of 0 does
    // not wrap.
    for (unsigned p = range.end; p-- > range.start;) delete_position(p);
    modified();
    return std::nullopt;
}

std::optional<Error> Queue::remove_id(unsigned id) {
    std::optional<unsigned> position = position_of(id);
    if (!position) return no_such_song();
    return remove(Range::one(*position));
}

std::optional<Error> Queue::move(Range range, unsigned to) {
    if (range.end == Range::open_end) return Error{Ack::arg, "Open-ended range not supported"};
    if (range.start >= range.end || range.start >= length() || range.end > length()) return bad_index();
    const unsigned count = range.end - range.start;
    // Added in 64 bits, since a huge `to` plus the count could wrap around in 32 and pass the
    // test.
    if (uint64_t(to) + count > length()) return bad_index();
    // Nothing would change, so the version stays and clients are not woken.
    if (range.start == to) return std::nullopt;
    Edit edit(*this);
    move_items(range.start, range.end, to);
    modified();
    return std::nullopt;
}

std::optional<Error> Queue::move_id(unsigned id, unsigned to) {
    std::optional<unsigned> position = position_of(id);
    if (!position) return no_such_song();
    return move(Range::one(*position), to);
}

std::optional<Error> Queue::swap(unsigned position1, unsigned position2) {
    if (position1 >= length() || position2 >= length()) return bad_index();
    Edit edit(*this);
    swap_items(position1, position2);
    if (random_) {
        // The order keeps pointing at the same songs.
        std::swap(order_[order_of(position1)], order_[order_of(position2)]);
    } else if (current_ == int(position1)) {
        current_ = int(position2);
    } else if (current_ == int(position2)) {
        current_ = int(position1);
    }
    modified();
    return std::nullopt;
}

std::optional<Error> Queue::swap_id(unsigned id1, unsigned id2) {
    std::optional<unsigned> a = position_of(id1), b = position_of(id2);
    if (!a || !b) return no_such_song();
    return swap(*a, *b);
}

std::optional<Error> Queue::shuffle(Range range) {
    if (auto error = clip(range)) return error;
    // Fewer than two songs cannot be shuffled. With two or more, at least one is left for
    // shuffle_items() after the playing song is set aside, which its random pick needs.
    if (range.end < range.start + 2) return std::nullopt;
    Edit edit(*this);
    if (playing()) {
        // The song playing goes first in the range; the rest is shuffled.
        unsigned position = order_[unsigned(current_)];
        if (position >= range.start && position < range.end) {
            swap_items(range.start, position);
            // The song now stands at range.start, but order_ was not touched by the swap, so in
            // random mode current_ has to become the index that names this position.
            current_ = int(random_ ? order_of(range.start) : range.start);
            ++range.start;
        }
    } else {
        // When stopped the current song is dropped, so the next play begins at the start of the
        // order.
        current_ = -1;
    }
    shuffle_items(range.start, range.end);
    modified();
    return std::nullopt;
}

void Queue::clear() {
    Edit edit(*this);
    stop_playback();
    // The ids are released one by one while items_ still names them. next_id_ goes on from where
    // it was, so a client's old id is not given to a new song straight away.
    for (const QueueItem &item : items_) id_position_[item.id] = -1;
    items_.clear();
    order_.clear();
    current_ = -1;
    modified();
}

std::optional<Error> Queue::prioritise(Range range, uint8_t priority) {
    if (auto error = clip(range)) return error;
    if (range.start >= range.end) return std::nullopt;
    Edit edit(*this);
    const int current_position = current_ >= 0 ? int(order_[unsigned(current_)]) : -1;
    for (unsigned p = range.start; p < range.end; ++p) {
        // Looked up anew for each song, because the move before it may have shifted the current
        // song in the order. current_ itself is stale during the loop and is set from the position
        // afterwards.
        int after = current_position >= 0 ? int(order_of(unsigned(current_position))) : -1;
        set_priority(p, priority, after, true);
    }
    if (current_position >= 0) current_ = int(order_of(unsigned(current_position)));
    modified();
    return std::nullopt;
}

std::optional<Error> Queue::prioritise_id(unsigned id, uint8_t priority) {
    std::optional<unsigned> position = position_of(id);
    if (!position) return no_such_song();
    return prioritise(Range::one(*position), priority);
}

// ---- Playback commands

std::optional<Error> Queue::play(std::optional<unsigned> position) {
    unsigned order;
    if (!position) {
        if (items_.empty()) return std::nullopt;
        if (playing()) {
            // A paused queue resumes where it was; for one already playing this changes nothing,
            // so the song does not start again.
            pause(false);
            return std::nullopt;
        }
        // This is an index into the order, so in random mode a play without a position starts with
        // the first song of the random order, not with position 0.
        order = current_ >= 0 ? unsigned(current_) : 0;
    } else {
        if (*position >= length()) return bad_index();
        order = random_ ? order_of(*position) : *position;
    }
    Edit edit(*this);
    play_order(move_order_to_current(order));
    return std::nullopt;
}

std::optional<Error> Queue::play_id(std::optional<unsigned> id) {
    if (!id) return play(std::nullopt);
    std::optional<unsigned> position = position_of(*id);
    if (!position) return no_such_song();
    return play(*position);
}

void Queue::pause(std::optional<bool> on) {
    if (!playing()) return;
    Edit edit(*this);
    // Without an argument this toggles between playing and paused.
    bool paused = on ? *on : state_ != PlayState::pause;
    state_ = paused ? PlayState::pause : PlayState::play;
}

void Queue::stop() {
    Edit edit(*this);
    stop_playback();
}

// The next song as the user asks for it: single mode does not hold it back.
std::optional<Error> Queue::next() {
    if (!playing()) return not_playing();
    Edit edit(*this);
    // Kept as an id because starting the next song can reshuffle the order, and the id still finds
    // the song after that.
    const unsigned old_id = items_[order_[unsigned(current_)]].id;
    int order = next_order(unsigned(current_), false);
    if (order < 0) {
        stop_playback();
        current_ = -1;
    } else {
        play_order(new_round(unsigned(order)));
    }
    // After the new song is current, so that the removal does not disturb playback; at the end of
    // the queue current_ is -1 and the last song goes too.
    if (consume_) consume_song(old_id);
    return std::nullopt;
}

// Steps back in the order. At its first song, repeat goes round to the last one, and without
// repeat the same song starts again.
std::optional<Error> Queue::previous() {
    if (!playing()) return not_playing();
    Edit edit(*this);
    unsigned order;
    if (current_ > 0)
        order = unsigned(current_ - 1);
    else if (repeat_)
        order = length() - 1;
    else
        order = unsigned(current_);
    play_order(order);
    return std::nullopt;
}

std::optional<Error> Queue::seek(unsigned position) {
    if (position >= length()) return bad_index();
    Edit edit(*this);
    seek_order(random_ ? order_of(position) : position);
    return std::nullopt;
}

std::optional<Error> Queue::seek_id(unsigned id) {
    std::optional<unsigned> position = position_of(id);
    if (!position) return no_such_song();
    return seek(*position);
}

std::optional<Error> Queue::seek_current() {
    if (!playing()) return not_playing();
    Edit edit(*this);
    seek_order(unsigned(current_));
    return std::nullopt;
}

// ---- What the changer did by itself

void Queue::song_ended() {
    // A report that arrives after a stop is ignored.
    if (!playing()) return;
    Edit edit(*this);
    const unsigned old_id = items_[order_[unsigned(current_)]].id;
    int order = next_order(unsigned(current_), true);
    if (order < 0) {
        stop_playback();
        current_ = -1;
    } else {
        play_order(new_round(unsigned(order)));
        // Single mode without repeat: the next song waits at its start.
        if (single_ != SingleMode::off && !repeat_) {
            // play_order() has just set the state to play, so the pause has to come after it.
            // Oneshot is spent once it has held one song back, and clients see that as a change of
            // options through the Edit.
            state_ = PlayState::pause;
            if (single_ == SingleMode::oneshot) single_ = SingleMode::off;
        }
    }
    if (consume_) consume_song(old_id);
}

// Brings the queue in line with a song that is already playing: finds it, or inserts it behind the
// current one, and makes it current. The error is returned after the queue has been stopped with
// no current song.
std::optional<Error> Queue::follow(std::string_view file) {
    Edit edit(*this);
    if (current_ >= 0 && items_[order_[unsigned(current_)]].file == file) {
        state_ = PlayState::play;
        return std::nullopt;
    }
    // The occurrence that comes soonest in the order after the current song.
    int found = -1;
    for (unsigned k = 1; k <= length() && found < 0; ++k) {
        // With no current song the search starts at 0, since -1 + 1 is 0; with index 2 of five it
        // visits 3, 4, 0, 1, 2. An empty queue skips the loop, so there is no division by zero.
        unsigned order = unsigned((current_ + int(k)) % int(length()));
        if (items_[order_[order]].file == file) found = int(order);
    }
    if (found < 0) {
        if (length() >= max_length_ || !valid_file(file)) {
            state_ = PlayState::stop;
            current_ = -1;
            return length() >= max_length_ ? Error{Ack::playlist_max, "Playlist is too large"}
                                            : Error{Ack::arg, "Malformed URI"};
        }
        // Right behind the current song by position, or at the end without one. The song is
        // appended and then moved there, so that move_items() keeps the order and ids right; its
        // index in the order is looked up after that.
        unsigned position = current_ >= 0 ? order_[unsigned(current_)] + 1 : length();
        append_item(std::string(file));
        if (position < length() - 1) move_items(length() - 1, length(), position);
        found = int(order_of(position));
        modified();
    }
    current_ = int(move_order_to_current(unsigned(found)));
    state_ = PlayState::play;
    song_started();
    return std::nullopt;
}

void Queue::songs_retagged(const std::function<bool(const std::string &file)> &which) {
    Edit edit(*this);
    bool any = false;
    for (unsigned p = 0; p < length(); ++p) {
        if (which(items_[p].file)) {
            // Raised once, at the first match, so a call that matches no song leaves the version
            // alone and reports no change.
            if (!any) modified();
            any = true;
            touch(p);
        }
    }
}

// Hands over the flags gathered since the last call and clears them, so a change is given out
// once.
unsigned Queue::take_changes() {
    unsigned changes = changes_;
    changes_ = 0;
    return changes;
}

// ---- The invariants

bool Queue::consistent(std::string *why) const {
    auto fail = [&](const std::string &what) {
        *why = what;
        return false;
    };
    const unsigned n = length();
    if (n > max_length_) return fail("longer than its bound");
    if (order_.size() != n) return fail("order and songs differ in length");
    std::vector<bool> seen(n, false);
    for (unsigned o = 0; o < n; ++o) {
        // With the lengths equal, entries in range and no repeats are enough to prove that each
        // position occurs exactly once.
        if (order_[o] >= n || seen[order_[o]]) return fail("the order is not a permutation");
        seen[order_[o]] = true;
        if (!random_ && order_[o] != o) return fail("the order is not the identity out of random mode");
    }
    unsigned in_use = 0;
    for (unsigned id = 0; id < id_space_; ++id) {
        int p = id_position_[id];
        if (p < 0) continue;
        ++in_use;
        if (id == 0 || unsigned(p) >= n || items_[unsigned(p)].id != id)
            return fail("id " + std::to_string(id) + " points to the wrong song");
    }
    // Each id in use was shown to match the song it points to, so no two share a song; equal
    // numbers then mean that no song lacks its entry.
    if (in_use != n) return fail("ids in use and songs differ in number");
    for (const QueueItem &item : items_) {
        if (!valid_file(item.file)) return fail("a song with a bad path");
        if (item.version > version_) return fail("a song changed in a later version");
    }
    if (current_ >= int(n) || current_ < -1) return fail("the current song is out of range");
    if (playing() && current_ < 0) return fail("playing without a current song");
    if (version_ == 0 || version_ >= version_limit) return fail("the version is out of range");
    if (next_id_ == 0 || next_id_ >= id_space_) return fail("the next id is out of range");
    return true;
}

// ---- The state file

namespace {

constexpr const char *state_kind = "lptbusd MPD queue";
constexpr unsigned state_format = 1;

const char *state_name(PlayState state) {
    switch (state) {
    case PlayState::play:
        return "play";
    case PlayState::pause:
        return "pause";
    case PlayState::stop:
        break;
    }
    return "stop";
}

}  // namespace

// Written by hand, one line: a queue of thousands of songs is saved after
// each change, and a tree of JSON values first would take the most time.
// A song's path holds no control character (valid_file()), so quotes and
// backslashes are all there is to escape.
std::string Queue::save_state() const {
    std::string out;
    out.reserve(256 + items_.size() * 48);
    // Writes its comma in front, so "kind" has to be written before the first use of this.
    auto number = [&](const char *key, uint64_t value) {
        out += ",\"";
        out += key;
        out += "\":";
        out += std::to_string(value);
    };
    auto flag = [&](const char *key, bool value) {
        out += ",\"";
        out += key;
        out += value ? "\":true" : "\":false";
    };
    out += "{\"kind\":\"";
    out += state_kind;
    out += "\"";
    number("format", state_format);
    number("version", version_);
    number("next_id", next_id_);
    flag("repeat", repeat_);
    flag("random", random_);
    out += ",\"single\":\"";
    out += single_mode_name(single_);
    out += "\",\"consume\":";
    out += consume_ ? "true" : "false";
    out += ",\"state\":\"";
    out += state_name(state_);
    out += "\",\"current\":";
    // Saved as a position, not as the index in the order, so it can be read without knowing the
    // order. load_state() turns it back with order_of().
    out += current_ >= 0 ? std::to_string(order_[unsigned(current_)]) : "null";
    out += ",\"songs\":[";
    for (size_t i = 0; i < items_.size(); ++i) {
        const QueueItem &item = items_[i];
        out += i ? ",{\"id\":" : "{\"id\":";
        out += std::to_string(item.id);
        out += ",\"file\":\"";
        for (char c : item.file) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += "\",\"prio\":";
        out += std::to_string(item.priority);
        out += '}';
    }
    out += ']';
    // Out of random mode the order is the identity and is left out; load_state() refuses a file
    // where "order" and "random" disagree.
    if (random_) {
        out += ",\"order\":[";
        for (size_t o = 0; o < order_.size(); ++o) {
            if (o) out += ',';
            out += std::to_string(order_[o]);
        }
        out += ']';
    }
    out += "}\n";
    return out;
}

// A path can double in length when each of its bytes needs a backslash, hence the factor of two.
// load_state() refuses a longer text before parsing it.
size_t Queue::state_file_limit() const {
    // Each song: its path with quotes and backslashes escaped, its fields,
    // its place in the order.
    return 4096 + size_t(max_length_) * (2 * max_file_bytes + 64);
}

// Checks the text step by step into a separate queue and moves it over at the very end, so a
// refused file leaves the songs, order and options here as they were. The reason goes to `why`,
// which must not be null.
bool Queue::load_state(std::string_view text, std::string *why) {
    auto fail = [&](const std::string &what) {
        *why = what;
        return false;
    };
    if (text.size() > state_file_limit()) return fail("larger than a queue state can be");
    // Copied or compared, a deep value would recurse once per level.
    if (daemon::json_deeper_than(text, daemon::max_json_depth)) return fail(daemon::too_deep_text());
    json parsed;
    try {
        parsed = json::parse(text.begin(), text.end());
    } catch (const json::parse_error &e) {
        return fail(text.empty() ? "empty" : "torn or not JSON (at byte " + std::to_string(e.byte) + ")");
    } catch (const json::exception &) {
        // A number too large for a double, which the parser throws apart.
        return fail("not JSON that a queue state can hold (a number out of range)");
    }
    const json &doc = parsed;
    if (!doc.is_object() || doc.value("kind", json()) != state_kind) return fail("not a queue state file");
    if (!doc.contains("format")) return fail("no format number");
    const json &format = doc["format"];
    if (!format.is_number_unsigned() || format.get<uint64_t>() == 0) return fail("no format number");
    // Asked before the keys are checked, so a file of a later format gets this message and not a
    // complaint about an unknown key.
    if (format.get<uint64_t>() > state_format)
        return fail("written by a newer lptbusd (format " + std::to_string(format.get<uint64_t>()) +
                    ", this one reads " + std::to_string(state_format) + ")");
    static const char *const keys[] = {"kind",   "format",  "version", "next_id", "repeat", "random", "single",
                                       "consume", "state", "current", "songs",   "order"};
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (std::find_if(std::begin(keys), std::end(keys), [&](const char *k) { return it.key() == k; }) ==
            std::end(keys))
            return fail("unknown key '" + it.key() + "'");
    // Every key but the order (only in random mode) is there.
    for (const char *key : keys)
        if (std::string_view(key) != "order" && !doc.contains(key)) return fail(std::string("no ") + key);

    // A number in [low, high], or a reason.
    auto number = [&](const json &v, const std::string &what, uint64_t low, uint64_t high,
                      uint64_t &out) -> std::optional<std::string> {
        // A negative number or one written as 3.0 is not of the parser's unsigned kind and is
        // refused here, before it could be converted.
        if (!v.is_number_unsigned()) return what + " is not a whole number";
        out = v.get<uint64_t>();
        if (out < low || out > high) return what + " is out of range";
        return std::nullopt;
    };
    auto flag = [&](const char *key, bool &out) -> std::optional<std::string> {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_boolean()) return std::string(key) + " is not true or false";
        out = it->get<bool>();
        return std::nullopt;
    };

    // Built with the same maximum, and so with the same id space, as this queue: with a maximum of
    // 100, an id of 400 in the file is out of range. Its seed is drawn from this queue's engine.
    Queue loaded(max_length_, random_engine_());
    uint64_t value = 0;
    if (auto error = number(doc["version"], "version", 1, version_limit - 1, value)) return fail(*error);
    loaded.version_ = uint32_t(value);
    if (auto error = number(doc["next_id"], "next_id", 1, id_space_ - 1, value)) return fail(*error);
    loaded.next_id_ = unsigned(value);
    for (auto [key, out] : {std::pair<const char *, bool *>{"repeat", &loaded.repeat_}, {"random", &loaded.random_},
                            {"consume", &loaded.consume_}})
        if (auto error = flag(key, *out)) return fail(*error);
    const json &single = doc["single"];
    if (!single.is_string() || !parse_single_mode(single.get<std::string>(), loaded.single_))
        return fail("single is not 0, 1 or oneshot");
    const json &state = doc["state"];
    if (!state.is_string()) return fail("state is not stop, play or pause");
    std::string state_text = state.get<std::string>();
    if (state_text == "play")
        loaded.state_ = PlayState::play;
    else if (state_text == "pause")
        loaded.state_ = PlayState::pause;
    else if (state_text != "stop")
        return fail("state is not stop, play or pause");

    const json &songs = doc["songs"];
    if (!songs.is_array()) return fail("songs is not a list");
    if (songs.size() > max_length_)
        return fail("holds " + std::to_string(songs.size()) + " songs, more than " + std::to_string(max_length_));
    for (size_t i = 0; i < songs.size(); ++i) {
        const json &song = songs[i];
        const std::string which = "song " + std::to_string(i);
        // Three entries and three known names together mean that the song has no other key.
        if (!song.is_object() || song.size() != 3 || !song.contains("id") || !song.contains("file") ||
            !song.contains("prio"))
            return fail(which + " is not {id, file, prio}");
        uint64_t id = 0, priority = 0;
        if (auto error = number(song["id"], which + ": id", 1, id_space_ - 1, id)) return fail(*error);
        if (auto error = number(song["prio"], which + ": prio", 0, 255, priority)) return fail(*error);
        if (!song["file"].is_string() || !valid_file(song["file"].get_ref<const std::string &>()))
            return fail(which + ": not a song's path");
        if (loaded.id_position_[id] >= 0) return fail(which + ": id " + std::to_string(id) + " used twice");
        loaded.id_position_[id] = int(i);
        // Stamped with the saved version, before modified() raises it below. A client that last
        // saw that version is therefore told of the whole queue.
        loaded.items_.push_back(
            QueueItem{song["file"].get<std::string>(), unsigned(id), uint8_t(priority), loaded.version_});
        // The order starts as the identity, which is right out of random mode; in random mode the
        // saved order overwrites it below.
        loaded.order_.push_back(unsigned(i));
    }
    const unsigned n = loaded.length();

    auto order = doc.find("order");
    if (loaded.random_ != (order != doc.end()))
        return fail(loaded.random_ ? "random without an order" : "an order without random");
    if (loaded.random_) {
        if (!order->is_array() || order->size() != n) return fail("the order does not match the songs");
        std::vector<bool> seen(n, false);
        for (size_t o = 0; o < n; ++o) {
            if (auto error = number((*order)[o], "the order", 0, n - 1, value)) return fail(*error);
            if (seen[value]) return fail("the order names a song twice");
            seen[value] = true;
            loaded.order_[o] = unsigned(value);
        }
    }

    const json &current = doc["current"];
    if (!current.is_null()) {
        // Tested first because n - 1 would wrap around to a huge limit for an empty queue.
        if (n == 0) return fail("a current song in an empty queue");
        if (auto error = number(current, "current", 0, n - 1, value)) return fail(*error);
        loaded.current_ = int(loaded.order_of(unsigned(value)));
    }
    if (loaded.state_ != PlayState::stop && loaded.current_ < 0) return fail("playing without a current song");

    // Restored: a change of its own for whoever watched the old queue.
    loaded.modified();
    // Opened once nothing can be refused any more, while the old state is still here to be
    // compared with. changes_ is not taken from the loaded queue, so flags that wait for
    // take_changes() are kept.
    Edit edit(*this);
    items_ = std::move(loaded.items_);
    order_ = std::move(loaded.order_);
    id_position_ = std::move(loaded.id_position_);
    next_id_ = loaded.next_id_;
    version_ = loaded.version_;
    current_ = loaded.current_;
    state_ = loaded.state_;
    repeat_ = loaded.repeat_;
    random_ = loaded.random_;
    consume_ = loaded.consume_;
    single_ = loaded.single_;
    return true;
}

}  // namespace mpd
}  // namespace lptbus
