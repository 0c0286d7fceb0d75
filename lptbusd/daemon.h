// The core of lptbusd: the event loop, the one queue of commands, the
// state model fed by every frame, and the start-up look at the players.
#ifndef LPTBUS_LPTBUSD_DAEMON_H
#define LPTBUS_LPTBUSD_DAEMON_H

#include <stdint.h>

#include <deque>
#include <memory>
#include <map>
#include <optional>
#include <set>

#include "lptbusd/bus.h"
#include "lptbusd/core.h"
#include "lptbusd/store.h"

namespace lptbus {
namespace daemon {

struct Settings {
    int timeout_ms = 1000;       // answer time-out of one try
    int tries = 2;               // one retry
    // A playing player whose time code has run and then is silent this
    // long is asked its mode; 0: never.
    int64_t silence_ms = 3000;
    int line_wait_ms = 3000;          // a command's wait for a quiet line
    size_t queue_limit = 256;         // clients' commands queued or under way
    size_t client_queue_limit = 16;   // of one client
    // Ask every player at start what it is doing, and learn its magazine
    // (and the disc in the drive) of lptbusd's own accord; without it a
    // scan runs only when asked.
    bool probe = true;
};

// Extra time a command gets after a partial answer (a disc change).
constexpr int disc_change_ms = 4000;

class Daemon : public Core {
public:
    explicit Daemon(const Settings &settings);
    ~Daemon() override;

    // Sets up the loop and the bus thread. False with a one-line `error`.
    bool start(std::string *error);
    // Runs the loop until stop(); then completes what is queued with an
    // error and stops the bus thread, leaving the line idle.
    void run();
    // Descriptors the loop reads to end: signals.
    void end_on_signals(int signal_fd);
    int ending_signal() const { return ending_signal_; }

    void watch(int fd, uint32_t events, std::function<void(uint32_t)> on_ready) override;
    void change_watch(int fd, uint32_t events) override;
    void unwatch(int fd) override;
    Id timer(int64_t at, std::function<void()> fire) override;
    void cancel(Id timer) override;
    void stop() override { stopping_ = true; }
    Id on_frame(std::function<void(const HeardFrame &)> listener) override;
    Id on_change(std::function<void(int, uint32_t)> listener) override;
    void remove_listener(Id listener) override;
    Id submit(const Request &request, std::function<void(const Result &)> done) override;
    size_t queued() const override { return queue_.size(); }
    Id new_owner() override { return next_id_++; }
    void drop_owner(Id owner) override;
    const state::Model &model() const override { return model_; }
    Store *store() override { return store_.get(); }
    const Inventory &inventory(int player) const override { return inventories_[player - 1]; }
    unsigned start_scan(int player, ScanKind kind, int slot) override;
    Id on_inventory(std::function<void(int, uint32_t)> listener) override;

    // The player whose command address `bits` begins with, or 0.
    static int addressed_player(const std::string &bits);

private:
    struct Pending {
        Id id = 0;
        Id owner = 0;
        int timeout_ms = 0;
        std::optional<state::CommandFrame> command;
        std::function<void(const Result &)> done;
        Result result;
        enum { queued, on_line, waiting } phase = queued;
        Id timer = 0;
    };

    void take_bus_events();
    void heard(const std::string &bits, int64_t at_ms, int64_t wall, bool own);
    void answer_frame(const HeardFrame &frame);
    void try_failed(const std::string &why, bool silent);
    void complete(bool answered, const std::string &error);
    void release(const Pending &p);
    void refuse(Pending p);
    void complete_refused();
    void next_command();
    void probe_player(int player);
    void time_code_heard(int player);
    void confirm_disc(int player, int disc);
    void ask_unconfirmed(int player);
    bool anybody_answers() const;
    void changed(int player, uint32_t changes);
    void log_changes(int player, uint32_t changes);
    void read_kept_pauses();
    void keep_pauses();
    // The inventory's I/O: its files, its questions, its events.
    void load_inventory(int player);
    void set_aside(int player, const std::string &why);
    void inventory_changed(int player, uint32_t changes);
    void ask_inventory(int player);
    void inventory_later(int player, uint32_t changes);
    void scan_again(int player);

    Settings settings_;
    BusThread bus_;
    int epoll_ = -1;
    int timer_fd_ = -1;
    bool stopping_ = false;
    int ending_signal_ = 0;
    Id next_id_ = 1;
    std::map<int, std::function<void(uint32_t)>> watched_;
    std::multimap<int64_t, Id> timers_;
    std::map<Id, std::pair<int64_t, std::function<void()>>> timer_calls_;
    int64_t armed_ = INT64_MAX;
    std::map<Id, std::function<void(const HeardFrame &)>> frame_listeners_;
    std::map<Id, std::function<void(int, uint32_t)>> change_listeners_;
    std::deque<Pending> queue_;
    std::deque<Pending> refused_;  // completed from the loop's next round
    Id refused_timer_ = 0;
    std::map<Id, size_t> owner_queued_;  // a client's commands in queue_
    size_t clients_queued_ = 0;          // all clients' commands in queue_
    state::Model model_{true};
    std::unique_ptr<Store> store_;
    uint64_t frames_heard_ = 0;
    Id silence_[state::players + 1] = {};
    bool timecode_asked_[state::players + 1] = {};
    // Discs that frames not of our asking spoke of, to be asked about.
    std::set<int> unconfirmed_[state::players + 1];
    bool confirming_[state::players + 1] = {};
    int probes_left_ = 0;
    // The pauses kept in the state folder (paused.json), as last read or
    // written; what was read and not yet taken is the model's
    // (state::Model::kept_pause).
    std::string kept_pauses_;
    Inventory inventories_[state::players];
    std::map<Id, std::function<void(int, uint32_t)>> inventory_listeners_;
    bool inventory_asking_[state::players + 1] = {};
    Id inventory_retry_[state::players + 1] = {};
    bool inventory_checked_[state::players + 1] = {};  // a scan has begun since start
    bool save_failed_[state::players + 1] = {};        // told once, until a write succeeds
    bool inventory_dirty_[state::players + 1] = {};    // learnt since last kept
    // Changes made outside the loop's own calls (start_scan), told from
    // its next round.
    uint32_t inventory_pending_[state::players + 1] = {};
    Id inventory_kick_ = 0;
};

}  // namespace daemon
}  // namespace lptbus

#endif
