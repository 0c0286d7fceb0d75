/*
 * Keeps what is known of a player's magazine and decides which question to ask next, without doing
 * any I/O itself. The caller takes a question from next() and hands the outcome to answer() or
 * failed(), which update the magazine and return change bits telling what to announce or save. A
 * scan goes through player type, then discs, then track lengths; settle() moves it on, and end()
 * starts the scan that waited. Times are passed in: now_ms drives retries and estimates, now_s is
 * what gets stored. The last part turns a magazine into JSON text and back, checking every field
 * it reads.
 */
#include "lptbusd/inventory.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "lptbusd/json_input.h"
#include "vocab/number.h"

namespace lptbus {
namespace daemon {

using state::Command;
using state::Reply;

bool operator==(const MagazineDisc &x, const MagazineDisc &y) {
    // The casts select the comparison of the base part; comparing x and y directly would call this
    // same operator without end.
    return static_cast<const state::Disc &>(x) == static_cast<const state::Disc &>(y) && x.learnt == y.learnt;
}

bool operator==(const Magazine &x, const Magazine &y) {
    return x.slots == y.slots && x.player_type == y.player_type && x.discs == y.discs && x.scanned == y.scanned;
}

bool operator==(const Question &x, const Question &y) {
    return x.command == y.command && x.disc == y.disc && x.track == y.track;
}

// Null means nothing is known of the slot, which differs from an entry marked empty. The pointer
// leads into the map, so it must not be used after that entry is erased.
const MagazineDisc *Magazine::disc(int slot) const {
    auto it = discs.find(slot);
    return it == discs.end() ? nullptr : &it->second;
}

int Magazine::present() const {
    int n = 0;
    for (auto &d : discs) n += d.second.slot == state::Disc::present;
    return n;
}

int Magazine::tracks() const {
    int n = 0;
    for (auto &d : discs)
        if (d.second.slot == state::Disc::present) n += d.second.tracks;
    return n;
}

// A length of -1 is unknown and adds nothing, so lengths of 200, -1 and 180 give 380: a lower
// bound until every length is known.
int64_t Magazine::known_seconds() const {
    int64_t n = 0;
    for (auto &d : discs)
        if (d.second.slot == state::Disc::present)
            for (int s : d.second.track_seconds) n += s > 0 ? s : 0;
    return n;
}

namespace {

// Also true for a disc without tracks, as there is no negative entry to find.
bool all_lengths_known(const state::Disc &d) {
    return std::none_of(d.track_seconds.begin(), d.track_seconds.end(), [](int s) { return s < 0; });
}

}  // namespace

void Inventory::restore(Magazine kept) { magazine_ = std::move(kept); }

// Slot 0 asks for the whole magazine. Any other slot outside 1 to max_slot leaves the set empty,
// and begin() then ends that scan at once. `changes` is touched only if the scan begins here; for
// one that waits, the bits come later from end().
unsigned Inventory::start(ScanKind kind, int slot, int64_t now_ms, uint32_t *changes) {
    Scan s;
    s.job = s.last_job = next_job_++;
    s.all = slot == 0;
    if (slot >= 1 && slot <= max_slot) s.slots.insert(slot);
    if (kind == ScanKind::rescan) {
        s.rescan_all = s.all;
        s.rescan_slots = s.slots;
    }
    // Taken before `s` is moved from.
    unsigned job = s.job;
    if (!running_) {
        *changes |= begin(std::move(s), now_ms);
        return job;
    }
    if (!waiting_) {
        waiting_ = std::move(s);
        return waiting_->job;
    }
    // The requests made while a scan runs wait as one scan, which asks
    // what each of them would: it keeps the first one's number, so that a
    // client waiting for a later one sees it still to come while it runs.
    Scan &w = *waiting_;
    // If job 4 runs and 5 and 6 are asked for, one scan waits with job 5 and last_job 6.
    w.last_job = job;
    w.rescan_all = w.rescan_all || s.rescan_all;
    w.rescan_slots.insert(s.rescan_slots.begin(), s.rescan_slots.end());
    // A scan of everything absorbs single slots, but rescan_slots stays: a plain scan of all
    // joined with a rescan of slot 3 asks about every slot and drops the known lengths of slot 3
    // alone.
    if (s.all) {
        w.all = true;
        w.slots.clear();
    } else if (!w.all) {
        w.slots.insert(s.slots.begin(), s.slots.end());
    }
    return job;
}

// Expects that no scan is running, since running_ is overwritten. The refusal count and the retry
// time are cleared so that a new scan does not inherit the delay of the one before.
uint32_t Inventory::begin(Scan scan, int64_t now_ms) {
    scan.started_ms = now_ms;
    running_ = std::move(scan);
    refusals_ = 0;
    retry_at_ = INT64_MAX;
    uint32_t c = scan_started;
    update_progress(now_ms);
    // A scan of nothing (a path that names no slot) ends at once, as
    // MPD's update of a folder that is not there.
    if (!running_->all && running_->slots.empty()) c |= end(true, now_ms, -1);
    return c;
}

// Destroys the running scan and may put the waiting one in its place, so a pointer or reference to
// the old scan must not be used after this call. The returned bits can hold scan_ended and
// scan_started together.
uint32_t Inventory::end(bool whole, int64_t now_ms, int64_t now_s) {
    uint32_t c = scan_ended | save;
    // The final figures must be computed and copied to ended_ before running_ is reset, because
    // update_progress() does nothing without a running scan.
    update_progress(now_ms);
    ended_ = progress_;
    if (whole && now_s >= 0) magazine_.scanned = now_s;
    unfinished_ = !whole;
    running_.reset();
    progress_ = ScanProgress();
    refusals_ = 0;
    retry_at_ = INT64_MAX;
    if (waiting_) {
        Scan next = std::move(*waiting_);
        // Emptied before begin(), which may call end() again for a scan of nothing; that inner
        // call must not find the same scan waiting.
        waiting_.reset();
        c |= begin(std::move(next), now_ms);
    }
    return c;
}

// The slots a scan asks, in order, once the capacity is known.
void Inventory::plan_slots(Scan &scan) const {
    // Built afresh each time, so it can be called again when the capacity shrinks. What was asked
    // is kept apart in `asked`, and no question is repeated. With 6 slots, a scan of slots 3 and 8
    // gets the order 3.
    scan.order.clear();
    for (int slot = 1; slot <= magazine_.slots; ++slot)
        if (scan.all || scan.slots.count(slot)) scan.order.push_back(slot);
}

// The first track of `disc` whose length is not known and not asked yet
// (in this scan, or in vain outside one).
std::optional<Question> Inventory::track_question(int disc, const Scan *scan) const {
    const MagazineDisc *d = magazine_.disc(disc);
    if (!d || d->slot != state::Disc::present) return std::nullopt;
    for (int t = 1; t <= d->tracks; ++t) {
        if (d->track_length(t) >= 0) continue;
        std::pair<int, int> key(disc, t);
        // A scan looks only at its own `asked`, so it tries again the lengths given up outside a
        // scan.
        if (scan ? scan->asked.count(key) : given_up_.count(key)) continue;
        return Question{Command::query_track, disc, t};
    }
    return std::nullopt;
}

// Nothing returned means the present phase has no question left; settle() relies on this to change
// the phase or end the scan. This method changes no state itself.
std::optional<Question> Inventory::scan_question(const Scan &scan) const {
    if (!scan.typed) return Question{Command::player_type, 0, 0};
    if (!scan.tracks_phase) {
        for (int slot : scan.order)
            if (!scan.asked.count({slot, 0})) return Question{Command::query_disc, slot, 0};
        return std::nullopt;
    }
    for (int slot : scan.order)
        if (auto q = track_question(slot, &scan)) return q;
    return std::nullopt;
}

// Outside a scan only the disc in the drive gives rise to questions. The caller gets the same
// question again until answer() or failed() has been told of it, as nothing is marked here.
std::optional<Question> Inventory::next(int current_disc, int64_t now_ms) const {
    if (retry_at_ != INT64_MAX && now_ms < retry_at_) return std::nullopt;
    const Scan *scan = running_ ? &*running_ : nullptr;
    // The type comes even before the disc in the drive, because its answer fixes the capacity and
    // the order of slots.
    if (scan && !scan->typed) return scan_question(*scan);
    // The disc in the drive first: the queue shows its tracks.
    if (current_disc >= 1 && current_disc <= max_slot &&
        (magazine_.slots == 0 || current_disc <= magazine_.slots)) {
        const MagazineDisc *d = magazine_.disc(current_disc);
        std::pair<int, int> key(current_disc, 0);
        // Once answered within a scan, this question is in `asked`, so the scan does not put it
        // again when it reaches that slot.
        if (!d && !(scan ? scan->asked.count(key) : given_up_.count(key)))
            return Question{Command::query_disc, current_disc, 0};
        if (auto q = track_question(current_disc, scan)) return q;
    }
    if (scan) return scan_question(*scan);
    return std::nullopt;
}

uint32_t Inventory::learn_type(const state::ReplyFrame &r) {
    // A reply shorter than 8 bits, or a number outside 1 to max_slot, falls back to default_slots.
    int slots = r.data.size() >= 8 ? bits_to_number(r.data.c_str(), 8) : 0;
    if (slots <= 0 || slots > max_slot) slots = default_slots;
    uint32_t c = 0;
    // The magazine's identity is its player_type; the capacity it gives
    // may have been found too large (invalid_disc), and then stays so.
    bool same = magazine_.player_type.empty() ? magazine_.slots == slots : magazine_.player_type == r.data;
    // With no player_type kept, the magazine is compared by its slot count instead. A capacity of
    // 0 means none is known yet, so there is nothing to contradict.
    if (magazine_.slots != 0 && !same) {
        // Another changer, or another magazine: nothing known holds.
        if (!magazine_.discs.empty()) c |= discs_changed | lengths_changed;
        magazine_ = Magazine();
        given_up_.clear();
        c |= foreign | save;
    } else if (magazine_.slots == 0) {
        c |= save;
    }
    // The count is filled in or lowered, never raised: if slot 6 was found invalid and 5 is kept,
    // a reply of the same type that says 6 leaves it at 5.
    if (magazine_.slots == 0 || magazine_.slots > slots) magazine_.slots = slots;
    magazine_.player_type = r.data;
    return c;
}

// Here the reply's `track` is the number of tracks and its `index` the first track; 61 minutes 30
// seconds become 3690. Every length starts as -1, to be asked for by track_question().
uint32_t Inventory::learn_disc(int slot, const state::ReplyFrame &r, bool rescan, int64_t now_s) {
    MagazineDisc n;
    n.slot = state::Disc::present;
    n.tracks = r.track;
    n.first_track = r.index;
    n.total_seconds = r.minutes * 60 + r.seconds;
    n.total_frame = r.frame;
    n.track_seconds.assign(size_t(std::max(0, r.track)), -1);
    n.learnt = now_s;
    const MagazineDisc *old = magazine_.disc(slot);
    bool same = old && old->slot == state::Disc::present && old->tracks == n.tracks &&
                old->first_track == n.first_track && old->total_seconds == n.total_seconds &&
                old->total_frame == n.total_frame;
    // The new record has no lengths, so storing it would lose those already learnt. Only a rescan
    // wants that.
    if (same && !rescan) return 0;
    uint32_t c = 0;
    if (!same) c |= discs_changed;
    if (old && std::any_of(old->track_seconds.begin(), old->track_seconds.end(), [](int s) { return s >= 0; }))
        c |= lengths_changed;
    // The same disc asked again keeps when it was learnt.
    if (same) n.learnt = old->learnt;
    // `old` points at the entry replaced here, so everything needed from it has to be read above.
    magazine_.discs[slot] = std::move(n);
    // Keys sort by slot and then track, so all entries of this slot follow each other from {slot,
    // 0}. They are dropped so that questions given up for the former record can be asked again.
    for (auto it = given_up_.lower_bound({slot, 0}); it != given_up_.end() && it->first == slot;)
        it = given_up_.erase(it);
    return c;
}

// Does not ask for a save itself; answer() adds that bit, or the end of a scan's phase does.
uint32_t Inventory::learn_empty(int slot) {
    const MagazineDisc *old = magazine_.disc(slot);
    if (old && old->slot == state::Disc::empty) return 0;
    uint32_t c = discs_changed;
    if (old && old->slot == state::Disc::present && old->tracks > 0) c |= lengths_changed;
    MagazineDisc n;
    n.slot = state::Disc::empty;
    magazine_.discs[slot] = n;
    return c;
}

// Returns 0 for a disc not present, a track out of range or a length already known. With lengths
// 200, -1 and 180, learning track 2 completes the disc and adds the save bit.
uint32_t Inventory::learn_length(int disc, int track, int seconds) {
    auto it = magazine_.discs.find(disc);
    if (it == magazine_.discs.end() || it->second.slot != state::Disc::present || track < 1 ||
        track > it->second.tracks || it->second.track_length(track) == seconds)
        return 0;
    it->second.track_seconds[size_t(track - 1)] = seconds;
    // Kept once a disc is known whole, not after every track.
    return lengths_changed | (all_lengths_known(it->second) ? save : 0u);
}

// The outcomes differ: silence ends a scan at once, an error reply is retried through refused(),
// and any other reply counts as an answer even if it does not fit the question. The last case goes
// on to settle(), which may end the scan.
uint32_t Inventory::answer(const Question &q, const std::optional<state::ReplyFrame> &reply, int64_t now_ms,
                           int64_t now_s) {
    Scan *scan = running_ ? &*running_ : nullptr;
    std::pair<int, int> key(q.disc, q.track);
    uint32_t c = 0;
    if (scan) {
        // Counts every try, refused ones included, since each takes time and the estimate of the
        // time left is an average over them.
        ++scan->questions;
        c |= scan_moved;
    }
    if (!reply) {
        // Silence: the player has gone (its silence is the core's to tell).
        if (scan) return c | end(false, now_ms, now_s);
        given_up_.insert(key);
        return 0;
    }
    const state::ReplyFrame &r = *reply;
    // Switched off, or busy: asked again a little later, a few times.
    if (r.reply == Reply::error) return c | refused(key, now_ms, now_s);
    // A reply breaks the run of refusals; max_refusals counts only those in a row.
    refusals_ = 0;
    retry_at_ = INT64_MAX;
    bool rescan = scan && scan->rescans(q.disc);
    bool learnt = false;
    switch (q.command) {
    case Command::player_type:
        // A changer that does not know the question has the usual slots.
        if (r.reply == Reply::player_type) {
            c |= learn_type(r);
        } else if (magazine_.slots == 0) {
            magazine_.slots = default_slots;
            c |= save;
        }
        // Set whatever the reply was, otherwise scan_question() would ask for the type again and
        // again. The slots can be planned now because the capacity is settled above.
        if (scan) {
            scan->typed = true;
            plan_slots(*scan);
        }
        learnt = true;
        break;
    case Command::query_disc:
        // The disc number must match, so a reply about another disc is not stored under the slot
        // asked about.
        if (r.reply == Reply::disc_info && r.disc == q.disc) {
            c |= learn_disc(q.disc, r, rescan, now_s);
            learnt = true;
        } else if (r.reply == Reply::no_disc && r.disc == q.disc) {
            c |= learn_empty(q.disc);
            learnt = true;
        } else if (r.reply == Reply::invalid_disc && magazine_.slots >= q.disc && q.disc >= 1) {
            // The changer has fewer slots than it said: those past go.
            magazine_.slots = q.disc - 1;
            // If slot 7 of 10 is invalid, the capacity becomes 6 and the entries from 7 up are
            // erased; planning again takes those slots out of the running scan.
            for (auto it = magazine_.discs.lower_bound(q.disc); it != magazine_.discs.end();) {
                c |= discs_changed;
                it = magazine_.discs.erase(it);
            }
            if (scan) plan_slots(*scan);
            c |= save;
        }
        break;
    case Command::query_track:
        if (r.reply == Reply::track_info && r.disc == q.disc && r.track == q.track) {
            c |= learn_length(q.disc, q.track, r.minutes * 60 + r.seconds);
            learnt = true;
        } else if (r.reply == Reply::no_disc && r.disc == q.disc) {
            // The disc has gone since it was asked about.
            c |= learn_empty(q.disc) | save;
            learnt = true;
        }
        break;
    default:
        break;
    }
    // Must come before settle(), which looks in `asked` to see what is left. A scan marks the
    // question even if nothing was learnt and so cannot loop on it; outside a scan only fruitless
    // questions are given up.
    if (scan) scan->asked.insert(key);
    else if (!learnt) given_up_.insert(key);
    // What a scan finds outside its own questions is kept at once.
    if (!scan && (c & discs_changed)) c |= save;
    return c | settle(now_ms, now_s);
}

// Unlike silence in answer(), a failure here does not end the scan straight away but counts
// towards the refusals in a row.
uint32_t Inventory::failed(const Question &q, int64_t now_ms, int64_t now_s) {
    uint32_t c = 0;
    if (running_) {
        ++running_->questions;
        c |= scan_moved;
    }
    return c | refused({q.disc, q.track}, now_ms, now_s);
}

// A question refused, or failed: asked again retry_ms later, until the
// max_refusals-th in a row ends the scan unfinished (or, outside a scan,
// gives the question up).
uint32_t Inventory::refused(std::pair<int, int> key, int64_t now_ms, int64_t now_s) {
    // The count is shared by all questions, not kept for each. The key is not marked as asked, so
    // next() offers the question again after the delay. With a limit of 3, two refusals would wait
    // and the third would give up.
    if (++refusals_ < max_refusals) {
        retry_at_ = now_ms + retry_ms;
        return 0;
    }
    refusals_ = 0;
    retry_at_ = INT64_MAX;
    if (running_) return end(false, now_ms, now_s);
    given_up_.insert(key);
    return 0;
}

// After an answer: the scan's next phase, or its end, once nothing is
// left to ask.
uint32_t Inventory::settle(int64_t now_ms, int64_t now_s) {
    if (!running_) return 0;
    Scan &s = *running_;
    uint32_t c = 0;
    // Both tests run in one call: if every length is already known, the disc phase ends and the
    // scan with it, and the bits of both are returned.
    if (s.typed && !s.tracks_phase && !scan_question(s)) {
        s.tracks_phase = true;
        c |= phase_ended | save;
    }
    // `s` refers to the running scan, which end() destroys, hence the immediate return.
    if (s.tracks_phase && !scan_question(s)) return c | end(true, now_ms, now_s);
    update_progress(now_ms);
    return c;
}

void Inventory::update_progress(int64_t now_ms) {
    if (!running_) return;
    const Scan &s = *running_;
    ScanProgress &p = progress_;
    p.job = s.job;
    p.last_job = s.last_job;
    p.rescan = s.rescan_all || !s.rescan_slots.empty();
    p.phase = s.tracks_phase ? ScanProgress::Phase::tracks : ScanProgress::Phase::discs;
    p.questions_done = s.questions;
    p.slots_done = 0;
    p.discs = p.discs_done = 0;
    // The questions left: those known to come, and for each slot not known
    // the tracks of a disc of the magazine's usual size.
    int discs_known = 0, tracks_known = 0;
    for (auto &d : magazine_.discs)
        if (d.second.slot == state::Disc::present) {
            ++discs_known;
            tracks_known += d.second.tracks;
        }
    // Rounded to the nearest whole number: 3 discs with 35 tracks give (35 + 1) / 3 = 12. With no
    // disc known, 10 is assumed.
    int usual = discs_known ? (tracks_known + discs_known / 2) / discs_known : 10;
    std::vector<int> slots = s.order;
    if (!s.typed) {
        // Before player_type: the slots known, or the usual ten.
        int capacity = magazine_.slots ? magazine_.slots : default_slots;
        for (int slot = 1; slot <= capacity; ++slot)
            if (s.all || s.slots.count(slot)) slots.push_back(slot);
    }
    p.slots = int(slots.size());
    int left = s.typed ? 0 : 1;
    for (int slot : slots) {
        bool asked = s.asked.count({slot, 0}) != 0;
        p.slots_done += asked;
        if (!asked && !s.tracks_phase) ++left;
        const MagazineDisc *d = magazine_.disc(slot);
        if (!d) {
            if (!asked) left += usual;
            continue;
        }
        if (d->slot != state::Disc::present) continue;
        // A rescan asks every length of a disc it has not asked about yet.
        int unknown = 0;
        // For a rescan of a disc with 12 known lengths, not asked about yet, all 12 count as
        // unknown, because the disc's answer will clear them. Once it is asked, only lengths still
        // negative count.
        for (int t = 1; t <= d->tracks; ++t)
            unknown += (d->track_length(t) < 0 || (s.rescans(slot) && !asked)) && !s.asked.count({slot, t});
        left += unknown;
        ++p.discs;
        p.discs_done += unknown == 0;
    }
    p.questions_left = left;
    // The average time per question so far, times those left: 20 questions in 10000 ms with 30
    // left give 15000 ms. It is -1 before the first question, which also avoids dividing by zero.
    p.ms_left = s.questions > 0 ? (now_ms - s.started_ms) * left / s.questions : -1;
}

// ---- The file ----

std::string inventory_file(int player) { return "inventory-" + std::to_string(player) + ".json"; }

// Slots of which nothing is known are left out, and so are unknown again when read back. The map
// is walked in slot order, so equal magazines give equal text.
std::string inventory_text(int player, const Magazine &m) {
    using nlohmann::json;
    json discs = json::array(), empty = json::array();
    for (auto &entry : m.discs) {
        const MagazineDisc &d = entry.second;
        if (d.slot == state::Disc::empty) {
            empty.push_back(entry.first);
            continue;
        }
        if (d.slot != state::Disc::present) continue;
        discs.push_back({{"slot", entry.first},
                         {"tracks", d.tracks},
                         {"first_track", d.first_track},
                         {"total", d.total_seconds},
                         {"frame", d.total_frame},
                         {"learnt", d.learnt},
                         {"lengths", d.track_seconds}});
    }
    json o = {{"lptbus", "inventory"}, {"version", inventory_version}, {"player", player},
              {"slots", m.slots},      {"player_type", m.player_type},  {"scanned", m.scanned},
              {"empty", empty},        {"discs", discs}};
    return o.dump() + "\n";
}

namespace {

using nlohmann::json;

// Carries the reason out of the helpers below; read_inventory() catches it and makes it the error
// text.
struct Bad {
    std::string why;
};

// The type is tested before the range so that the two get different messages. A number written
// with a fraction, such as 3.0, is refused by the type test. `where` is put in front to name the
// disc concerned.
int64_t whole(const json &o, const char *key, int64_t lo, int64_t hi, const std::string &where) {
    auto it = o.find(key);
    if (it == o.end()) throw Bad{where + "no \"" + key + "\""};
    if (!it->is_number_integer()) throw Bad{where + "\"" + key + "\" is not a whole number"};
    int64_t v;
    if (!whole_number(*it, lo, hi, &v))
        throw Bad{where + "\"" + key + "\" is " + it->dump() + ", not " + std::to_string(lo) + " to " +
                  std::to_string(hi)};
    return v;
}

// Returns a reference into `o`, which must outlive its use.
const json &list(const json &o, const char *key, const std::string &where) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_array()) throw Bad{where + "\"" + key + "\" is not a list"};
    return *it;
}

}  // namespace

// Gives a whole magazine or none: the first fault found ends the reading with its reason in
// `error`, and nothing partly read is returned.
std::optional<Magazine> read_inventory(std::string_view text, int player, std::string *error) {
    if (json_deeper_than(text, max_json_depth)) {
        *error = too_deep_text();
        return std::nullopt;
    }
    // The last argument turns exceptions off, so damaged text yields a discarded value, tested
    // next.
    json o = json::parse(text.begin(), text.end(), nullptr, false);
    if (o.is_discarded()) {
        *error = "not JSON (cut short or damaged)";
        return std::nullopt;
    }
    try {
        if (!o.is_object() || !o.contains("lptbus") || o["lptbus"] != "inventory") throw Bad{"not an inventory"};
        int64_t version = whole(o, "version", INT32_MIN, INT32_MAX, "");
        if (version != inventory_version)
            throw Bad{"version " + std::to_string(version) + ", not " + std::to_string(inventory_version)};
        int64_t of = whole(o, "player", INT32_MIN, INT32_MAX, "");
        if (of != player) throw Bad{"of player " + std::to_string(of) + ", not " + std::to_string(player)};
        Magazine m;
        // Read before any slot, because slot_of checks each slot against this capacity.
        m.slots = int(whole(o, "slots", 1, max_slot, ""));
        auto type = o.find("player_type");
        // An empty string passes, which is what a magazine has when its player_type was never
        // learnt.
        if (type == o.end() || !type->is_string() || type->get_ref<const std::string &>().size() > 256 ||
            type->get_ref<const std::string &>().find_first_not_of("01") != std::string::npos)
            throw Bad{"\"player_type\" is not a bit string"};
        m.player_type = type->get<std::string>();
        m.scanned = whole(o, "scanned", -1, INT64_MAX, "");
        auto slot_of = [&](const json &v, const std::string &where) {
            if (!v.is_number()) throw Bad{where + shown(v) + " is not a slot"};
            int64_t slot;
            if (!whole_number(v, 1, m.slots, &slot))
                throw Bad{where + "slot " + shown(v) + " is not one of the " + std::to_string(m.slots)};
            // Empty slots and discs share one map, so this also catches a slot listed once in
            // each.
            if (m.discs.count(int(slot))) throw Bad{where + "slot " + std::to_string(slot) + " is given twice"};
            return int(slot);
        };
        for (const json &v : list(o, "empty", "")) {
            MagazineDisc d;
            d.slot = state::Disc::empty;
            // slot_of runs before the map inserts the entry, so its test for duplicates does not
            // see the slot being added.
            m.discs[slot_of(v, "empty: ")] = d;
        }
        for (const json &e : list(o, "discs", "")) {
            if (!e.is_object()) throw Bad{"discs: an entry is not an object"};
            // An entry without a slot is passed on as null, which slot_of refuses as not a number.
            static const json none;
            auto given = e.find("slot");
            int slot = slot_of(given != e.end() ? *given : none, "discs: ");
            std::string where = "disc " + std::to_string(slot) + ": ";
            MagazineDisc d;
            d.slot = state::Disc::present;
            d.tracks = int(whole(e, "tracks", 0, max_slot, where));
            d.first_track = int(whole(e, "first_track", 0, max_slot, where));
            d.total_seconds = int(whole(e, "total", -1, max_length, where));
            d.total_frame = int(whole(e, "frame", -1, max_slot, where));
            d.learnt = whole(e, "learnt", -1, INT64_MAX, where);
            const json &lengths = list(e, "lengths", where);
            // learn_length() checks a track against `tracks` and then indexes the lengths with it,
            // so the two sizes have to agree.
            if (lengths.size() != size_t(d.tracks))
                throw Bad{where + std::to_string(lengths.size()) + " lengths for " + std::to_string(d.tracks) +
                          " tracks"};
            for (const json &l : lengths) {
                int64_t seconds;
                if (!whole_number(l, -1, max_length, &seconds))
                    throw Bad{where + "a length is " + shown(l) + ", not -1 to " + std::to_string(max_length)};
                d.track_seconds.push_back(int(seconds));
            }
            m.discs[slot] = std::move(d);
        }
        return m;
    } catch (const Bad &bad) {
        *error = bad.why;
    } catch (const json::exception &) {
        *error = "not an inventory";
    }
    return std::nullopt;
}

}  // namespace daemon
}  // namespace lptbus
