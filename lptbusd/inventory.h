// The inventory of the changers' magazines: for each player, which slots
// hold a disc, with its track count, its total time and each track's
// length. It is learnt by scans that ask the player one question at a
// time: player_type for the number of slots, query_disc for each slot,
// then query_track for each track whose length is not known yet.
//
// This is the inventory's logic, pure: the next question comes out, the
// answer (the reply frame, or none) goes in with the time it came, and
// flags tell what changed. It reads no clock, sends nothing and opens
// nothing. The daemon (daemon.cpp) puts each question in its one queue
// from the completion of the one before, so that a scan keeps the bus
// busy while a client's command waits at most for the exchange on the
// line, and keeps the inventory in its state folder in the file format
// below (inventory_text, read_inventory).
#ifndef LPTBUS_LPTBUSD_INVENTORY_H
#define LPTBUS_LPTBUSD_INVENTORY_H

#include <stdint.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/model.h"

namespace lptbus {
namespace daemon {

// The bus numbers slots, tracks and minutes in one byte: 1 to 201; the
// longest time it tells is 201:59.
constexpr int max_slot = 201;
constexpr int max_length = 201 * 60 + 59;

// A slot's disc as the inventory knows it: empty, or present with its
// track count, total and the lengths learnt (state::Disc), and when that
// was last learnt anew.
struct MagazineDisc : state::Disc {
    int64_t learnt = -1;  // a disc present: seconds since 1970; -1: not known
};

bool operator==(const MagazineDisc &x, const MagazineDisc &y);
inline bool operator!=(const MagazineDisc &x, const MagazineDisc &y) { return !(x == y); }

// What is known of one player's magazine.
struct Magazine {
    int slots = 0;            // its capacity, from player_type; 0: not known
    std::string player_type;  // player_type's data: with `slots`, the magazine's identity
    std::map<int, MagazineDisc> discs;  // by slot 1 to slots; a slot not there is not known
    int64_t scanned = -1;     // the end of the last scan that ended whole, seconds since 1970; -1: never

    const MagazineDisc *disc(int slot) const;
    // The discs present, their tracks, and the sum of the lengths known.
    int present() const;
    int tracks() const;
    int64_t known_seconds() const;
};

bool operator==(const Magazine &x, const Magazine &y);
inline bool operator!=(const Magazine &x, const Magazine &y) { return !(x == y); }

// MPD's update and rescan: what a scan asks.
enum class ScanKind {
    update,  // every slot's disc, to find what changed; the lengths not known
    rescan,  // everything again, every length too
};

// Where a scan is.
struct ScanProgress {
    unsigned job = 0;       // the scan running (MPD's updating_db); 0: none
    unsigned last_job = 0;  // the last request it answers: jobs job to last_job end with it
    bool rescan = false;
    enum class Phase { discs, tracks } phase = Phase::discs;
    int slots_done = 0, slots = 0;  // the discs phase: slots asked, of those it asks
    int discs_done = 0, discs = 0;  // the tracks phase: discs whose lengths have all been asked
    int questions_done = 0;
    int questions_left = 0;  // an estimate while the discs are not all known
    int64_t ms_left = -1;    // the time left at the pace so far; -1: not known yet
};

// One question for the player.
struct Question {
    state::Command command = state::Command::query_disc;  // player_type, query_disc or query_track
    int disc = 0, track = 0;
};

bool operator==(const Question &x, const Question &y);

class Inventory {
public:
    // What a call changed, as flags for the events.
    enum Change : uint32_t {
        discs_changed = 1u << 0,    // a slot found empty or holding a disc, or
                                    // another disc (track count, total) than known
        lengths_changed = 1u << 1,  // a track's length learnt or forgotten
        scan_started = 1u << 2,
        scan_moved = 1u << 3,       // a question of the scan answered (progress)
        scan_ended = 1u << 4,
        phase_ended = 1u << 5,      // the scan's discs phase is over
        foreign = 1u << 6,          // the magazine is not the one known (its
                                    // slots or player_type): all was forgotten
        save = 1u << 7,             // worth keeping now: a disc known whole, a
                                    // phase or a scan ended, a magazine forgotten
    };

    // An answer the changer refused (`error`: switched off, busy), or a
    // question that failed otherwise (failed()), is asked again this much
    // later, twice; a third in a row ends the scan.
    static constexpr int64_t retry_ms = 1000;
    static constexpr int max_refusals = 3;
    // The slots of a changer whose player_type says none.
    static constexpr int default_slots = 10;

    const Magazine &magazine() const { return magazine_; }
    const ScanProgress &progress() const { return progress_; }
    bool scanning() const { return progress_.job != 0; }
    // Whether the last scan that ran ended unfinished (the player stopped
    // answering, or refused): the daemon starts a new one when the player
    // is heard again (it answers a command, or is switched on).
    bool unfinished() const { return unfinished_; }

    // Takes what the state folder kept, before any question.
    void restore(Magazine kept);

    // Starts a scan of every slot (`slot` 0), of one slot (1 to 201), or
    // of none (any other: it ends at once), after the one running if any;
    // one waiting takes in the next ones. Returns the request's number.
    unsigned start(ScanKind kind, int slot, int64_t now_ms, uint32_t *changes);

    // The next question, or none: nothing to ask, or a refusal's wait not
    // over (retry_at). `current_disc`: the disc in the drive (0: none),
    // whose tracks go first, for the queue.
    std::optional<Question> next(int current_disc, int64_t now_ms) const;
    // When a refused question may be asked again; INT64_MAX: not waiting.
    int64_t retry_at() const { return retry_at_; }

    // The answer to `question` (its last reply frame; none: the player was
    // silent, and a scan ends unfinished). `now_s`: seconds since 1970, for when a disc
    // was learnt and a scan ended.
    uint32_t answer(const Question &question, const std::optional<state::ReplyFrame> &reply, int64_t now_ms,
                    int64_t now_s);
    // `question` failed although the player is not silent: its answer came
    // garbled, or the line was too busy to send it. Taken as a refusal.
    uint32_t failed(const Question &question, int64_t now_ms, int64_t now_s);
    // The last scan that ended, as it was at its end (job 0: none yet), and
    // whether it ended whole.
    const ScanProgress &ended() const { return ended_; }
    bool ended_whole() const { return !unfinished_; }

private:
    struct Scan {
        unsigned job = 0, last_job = 0;
        bool all = true;          // every slot, else those in `slots`
        std::set<int> slots;
        // The slots whose lengths it asks again (a rescan's).
        bool rescan_all = false;
        std::set<int> rescan_slots;
        bool rescans(int slot) const { return rescan_all || rescan_slots.count(slot); }
        bool typed = false;       // player_type asked in this scan
        std::vector<int> order;   // the slots it asks, once the capacity is known
        bool tracks_phase = false;
        // What it has asked: (slot, 0) for query_disc, (disc, track) for
        // query_track; a question is asked once per scan.
        std::set<std::pair<int, int>> asked;
        int64_t started_ms = 0;
        int questions = 0;
    };

    uint32_t begin(Scan scan, int64_t now_ms);
    uint32_t end(bool whole, int64_t now_ms, int64_t now_s);
    uint32_t settle(int64_t now_ms, int64_t now_s);
    uint32_t refused(std::pair<int, int> key, int64_t now_ms, int64_t now_s);
    void plan_slots(Scan &scan) const;
    std::optional<Question> scan_question(const Scan &scan) const;
    std::optional<Question> track_question(int disc, const Scan *scan) const;
    uint32_t learn_type(const state::ReplyFrame &r);
    uint32_t learn_disc(int slot, const state::ReplyFrame &r, bool rescan, int64_t now_s);
    uint32_t learn_empty(int slot);
    uint32_t learn_length(int disc, int track, int seconds);
    void update_progress(int64_t now_ms);

    Magazine magazine_;
    ScanProgress progress_, ended_;
    std::optional<Scan> running_, waiting_;
    unsigned next_job_ = 1;
    bool unfinished_ = false;
    int refusals_ = 0;
    int64_t retry_at_ = INT64_MAX;
    // Tracks asked in vain outside a scan (the disc in the drive), so that
    // none is asked for ever; forgotten with the disc.
    std::set<std::pair<int, int>> given_up_;
};

// ---- The inventory's file in the state folder ----

// The file of player N's inventory: "inventory-N.json".
std::string inventory_file(int player);
// Its format's version: a file of another version is set aside.
constexpr int inventory_version = 1;
// The largest file taken (a full magazine of 201 discs of 99 tracks takes
// some 100 KB).
constexpr size_t max_inventory_bytes = 1u << 20;

// The file's text: one JSON object,
//   {"lptbus":"inventory","version":1,"player":1,"slots":10,"player_type":"0000101000000001",
//    "scanned":1700000000,"empty":[4,9],
//    "discs":[{"slot":1,"tracks":5,"first_track":1,"total":1292,"frame":32,"learnt":1700000000,
//              "lengths":[252,185,-1,...]},...]}
// with -1 for a length not known.
std::string inventory_text(int player, const Magazine &magazine);
// Reads a file of player `player`. Nullopt, with the reason in one line in
// `error`, when it is not a whole inventory of this version and player:
// cut short, damaged, of another player or version, or not consistent
// (a slot past the capacity, or twice; lengths that are not the tracks').
std::optional<Magazine> read_inventory(std::string_view text, int player, std::string *error);

}  // namespace daemon
}  // namespace lptbus

#endif
