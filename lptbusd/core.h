// The core of lptbusd, as its front ends (the JSON-lines socket, the MPD
// front end) see it: one event loop, the frames heard on the line and the
// state the model makes of them, and the one queue of commands.
//
// Everything here runs on the loop's thread and is called from it only:
// listeners, completions and timers are called from Core::run(), never from
// inside another call of this interface, so a front end may submit, add or
// remove anything from a callback. Nothing here blocks.
//
// A front end starts from a function of its own, called once by main()
// after the core is set up and before the loop runs (see front_ends[] in
// lptbusd/main.cpp):
//
//     bool start_my_front_end(lptbus::daemon::Core &core, std::string *error);
//
// It watches its descriptors, adds its listeners and returns; it returns
// false with a one-line `error` when it cannot start (the daemon then ends
// with status 1). Its settings come from the environment or from options
// of its own added to main().
#ifndef LPTBUS_LPTBUSD_CORE_H
#define LPTBUS_LPTBUSD_CORE_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lptbusd/inventory.h"
#include "state/model.h"

namespace lptbus {
class Store;
namespace daemon {

// Milliseconds on CLOCK_MONOTONIC: the clock of timers and of the model.
int64_t monotonic_ms();
// Microseconds since 1970 (CLOCK_REALTIME), for the times clients see.
int64_t wall_us();

// One frame heard on the line, the daemon's own commands included.
struct HeardFrame {
    uint64_t seq = 0;       // 1, 2, 3, ... in the order heard
    int64_t at_ms = 0;      // monotonic_ms() when it ended
    int64_t wall_us = 0;    // when its first edge was (own frames) or when
                            // it ended (the others')
    std::string bits;       // '0' and '1'
    std::string text;       // decoded, players counted from 1; empty when
                            // the vocabulary does not know it
    bool own = false;       // sent by lptbusd
    state::Update update;   // what the model made of it
};

// What a submitted command came to.
struct Result {
    bool answered = false;  // a complete answer came from the player
    std::string error;      // why not, one line: "no answer from player 2", ...
    // Not answered because the player said nothing at all to the last try
    // (a garbled answer, or a line too busy to send on, is not silence).
    bool silent = false;
    std::string bits;       // the frame sent
    std::string text;       // the command decoded ("player 1: play_dt 2 3")
    int player = 0;         // addressed player, 0 for raw bits to none
    std::vector<HeardFrame> answers;  // the answer frames, in order
    int64_t sent_wall_us = 0;         // the first edge of the last try
    int tries = 0;
};

// A command for the queue: a command word with its parameters for player
// 1 to 3, or raw bits (then `player` and `word` are ignored).
struct Request {
    int player = 1;
    std::string word;
    std::vector<int> params;
    std::string raw_bits;
    // Answer time-out of each try, in ms; 0: the daemon's (1 s).
    int timeout_ms = 0;
    // Whose command it is: a client's tag from Core::new_owner(), or 0
    // for the daemon's own (and a front end's own questions), which no
    // share bounds.
    uint64_t owner = 0;
};

class Core {
public:
    using Id = uint64_t;

    virtual ~Core() = default;

    // ---- The event loop (epoll): no periodic wake-up of its own ----

    // Calls `on_ready(events)` (EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR, as
    // epoll reports them) whenever `fd` is ready for `events`. The front
    // end owns and closes the descriptor; unwatch it before closing.
    virtual void watch(int fd, uint32_t events, std::function<void(uint32_t)> on_ready) = 0;
    virtual void change_watch(int fd, uint32_t events) = 0;
    virtual void unwatch(int fd) = 0;
    // Calls `fire` once at monotonic_ms() `at`; cancel() takes it back.
    virtual Id timer(int64_t at, std::function<void()> fire) = 0;
    virtual void cancel(Id timer) = 0;
    // Ends run() once the loop's present round is done.
    virtual void stop() = 0;

    // ---- Events ----

    // Every frame heard, after the model has taken it.
    virtual Id on_frame(std::function<void(const HeardFrame &)> listener) = 0;
    // Every change of a player's state: player 1 to 3 and the model's
    // state::Change flags. Called after on_frame's listeners for a frame;
    // also when a player stops answering (change_presence).
    virtual Id on_change(std::function<void(int player, uint32_t changes)> listener) = 0;
    virtual void remove_listener(Id listener) = 0;

    // ---- Commands ----

    // Puts a command in the one queue. It is sent once the line has been
    // quiet for 10 ms, and waits for its answer from the addressed player
    // (state::answer_step); without one within the time-out it is sent
    // once more, then completes with an error. A command that cannot be
    // built completes at once with answered false and `error` set; so do a
    // client's command past its share or the queue's ("queue full (...)"),
    // one that finds no quiet spell on the line in time ("the line is
    // busy (...)") and those still queued when the daemon ends. `done` is
    // called exactly once, unless its owner is dropped first.
    virtual Id submit(const Request &request, std::function<void(const Result &)> done) = 0;
    // Commands queued or under way, the one on the line included.
    virtual size_t queued() const = 0;

    // A tag for the commands of one client (one connection of a front
    // end): set it as Request::owner of each command the client causes.
    // A client has a bounded share of the queue (lptbusd's
    // --client-queue-limit), and all clients together the queue's
    // (--queue-limit).
    virtual Id new_owner() = 0;
    // The client has gone: its commands still waiting leave the queue, and
    // no completion of any of its commands is called after this (the one on
    // the line, if any, runs to its end unheard). Call it once, when the
    // connection is closed; the tag is not used again.
    virtual void drop_owner(Id owner) = 0;

    // ---- State ----

    // The state folder (lptbusd/store.h), where what lptbusd learns and
    // what its users make outlive the process; null when it could not be
    // opened (said in the log at start), and nothing is kept.
    virtual Store *store() = 0;

    // The state of players 1 to 3. The model's times are monotonic_ms():
    // model().player(n).position(monotonic_ms()) is the position now.
    virtual const state::Model &model() const = 0;

    // ---- The inventory of the magazines (lptbusd/inventory.h) ----

    // What is known of player 1 to 3's magazine (inventory(n).magazine()),
    // the scan under way (progress(); job 0: none) and the last one that
    // ended (ended(), ended_whole()). Read from the state folder at start,
    // before any frame is sent; then checked by a scan in the background
    // once the player answers (unless --no-probe), and again after its door
    // was opened and closed. A scan that ended unfinished starts again once
    // the player is heard again: it answers a command, or is switched on
    // (unless --no-probe). The disc in the drive is learnt first, for
    // the queue. Each question goes into the queue from the completion of
    // the one before: a client's command waits for at most the one on the
    // line.
    virtual const Inventory &inventory(int player) const = 0;
    // Starts a scan of player 1 to 3's magazine: of every slot (`slot` 0),
    // of one slot (1 to 201), or of none (any other number: it starts and
    // ends). It starts from the loop's next round, or after the scan under
    // way; requests made meanwhile wait as one (see Inventory::start).
    // Returns the request's number, which progress().job to last_job
    // covers while it runs.
    virtual unsigned start_scan(int player, ScanKind kind, int slot) = 0;
    // Every change of an inventory: player 1 to 3 and the Inventory::Change
    // flags (discs_changed, lengths_changed, scan_started, scan_moved,
    // scan_ended, phase_ended, foreign). The file is written before.
    virtual Id on_inventory(std::function<void(int player, uint32_t changes)> listener) = 0;
};

}  // namespace daemon
}  // namespace lptbus

#endif
