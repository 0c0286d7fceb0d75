#include "lptbusd/daemon.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "lptbusd/json_input.h"
#include "lptbusd/text.h"
#include "platform/host/host.h"
#include "vocab/command.h"

namespace lptbus {
namespace daemon {

namespace {

// The attribute makes the compiler check the arguments against the format. A message longer than
// 511 characters is cut, not overrun.
void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fprintf(stderr, "%s: %s\n", host::program_name(), text);
}

}  // namespace

Daemon::Daemon(const Settings &settings) : settings_(settings) {}

// Also runs after a start() that failed half-way, hence the tests against -1. The bus is stopped
// before the loop's descriptors are closed.
Daemon::~Daemon() {
    bus_.stop();
    if (timer_fd_ >= 0) close(timer_fd_);
    if (epoll_ >= 0) close(epoll_);
}

// Finds the address by comparison instead of decoding it: builds a "play" command for each player
// and compares its first 8 bits with those of `bits`. Fewer than 8 bits match nobody and give 0.
int Daemon::addressed_player(const std::string &bits) {
    for (int p = 1; p <= state::players; ++p) {
        // build_command() takes argv-style char pointers, so the word has to sit in a writable
        // array.
        char play[] = "play";
        char *words[] = {play};
        std::string built = build_command(int16_t(p), 1, words);
        if (built.size() >= 8 && bits.compare(0, 8, built, 0, 8) == 0) return p;
    }
    return 0;
}

bool Daemon::start(std::string *error) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (epoll_ < 0 || timer_fd_ < 0) {
        *error = std::string("cannot set up the event loop (") + strerror(errno) + ")";
        return false;
    }
    if (!bus_.start(error)) return false;
    // Without its state folder lptbusd still owns the bus and serves its
    // clients; it only keeps nothing.
    std::string why;
    std::optional<StateLocation> where = state_location(&why);
    if (where) store_ = Store::open(*where, &why);
    if (!store_) log_line("%s; nothing is kept across a restart", why.c_str());
    // The inventories as kept, before any frame: the front ends start with
    // the magazines known.
    for (int p = 1; p <= state::players; ++p) load_inventory(p);
    read_kept_pauses();
    watch(bus_.event_fd(), EPOLLIN, [this](uint32_t) { take_bus_events(); });
    watch(timer_fd_, EPOLLIN, [this](uint32_t) {
        uint64_t count;
        if (read(timer_fd_, &count, sizeof count) < 0) {
            // Nothing expired after all: the timers are looked at anyway.
        }
        armed_ = INT64_MAX;
    });
    if (settings_.probe) {
        probes_left_ = state::players;
        for (int p = 1; p <= state::players; ++p) probe_player(p);
    }
    return true;
}

void Daemon::end_on_signals(int signal_fd) {
    watch(signal_fd, EPOLLIN, [this, signal_fd](uint32_t) {
        struct signalfd_siginfo info;
        // Reads until the descriptor is empty, so it has to be non-blocking. If several ending
        // signals are pending, the last one read is the one ending_signal() reports.
        while (read(signal_fd, &info, sizeof info) == sizeof info) {
            if (info.ssi_signo == SIGPIPE) continue;
            ending_signal_ = int(info.ssi_signo);
            stop();
        }
    });
}

// ---- The loop ----

void Daemon::watch(int fd, uint32_t events, std::function<void(uint32_t)> on_ready) {
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.fd = fd;
    watched_[fd] = std::move(on_ready);
    // A descriptor that is already watched makes ADD fail. MOD then sets the new events, and the
    // callback has been replaced above, so a second watch() takes over from the first.
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
}

void Daemon::change_watch(int fd, uint32_t events) {
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
}

void Daemon::unwatch(int fd) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    watched_.erase(fd);
}

// A timer lives in two maps: timers_ orders the ids by time, and timer_calls_ finds time and
// callback by id. Both must change together. Several timers may share one millisecond, hence the
// multimap.
Core::Id Daemon::timer(int64_t at, std::function<void()> fire) {
    Id id = next_id_++;
    timers_.emplace(at, id);
    timer_calls_[id] = {at, std::move(fire)};
    return id;
}

// An id that has fired or is unknown is ignored, so callers may cancel late. The stored time
// narrows the search in timers_ to the entries of that millisecond.
void Daemon::cancel(Id id) {
    auto it = timer_calls_.find(id);
    if (it == timer_calls_.end()) return;
    auto range = timers_.equal_range(it->second.first);
    for (auto t = range.first; t != range.second; ++t)
        if (t->second == id) {
            timers_.erase(t);
            break;
        }
    timer_calls_.erase(it);
}

void Daemon::run() {
    struct epoll_event events[64];
    while (!stopping_) {
        // Timers due, then the timer descriptor armed for the next one:
        // nothing wakes the loop but a descriptor or a timer someone set.
        int64_t now = monotonic_ms();
        while (!timers_.empty() && timers_.begin()->first <= now && !stopping_) {
            Id id = timers_.begin()->second;
            timers_.erase(timers_.begin());
            auto call = timer_calls_.find(id);
            if (call == timer_calls_.end()) continue;
            std::function<void()> fire = std::move(call->second.second);
            timer_calls_.erase(call);
            fire();
        }
        if (stopping_) break;
        int64_t next = timers_.empty() ? INT64_MAX : timers_.begin()->first;
        if (next != armed_) {
            struct itimerspec due = {};
            if (next != INT64_MAX) {
                due.it_value.tv_sec = time_t(next / 1000);
                due.it_value.tv_nsec = long(next % 1000) * 1000000;
            }
            timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &due, nullptr);
            armed_ = next;
        }
        int n = epoll_wait(epoll_, events, 64, -1);
        if (n < 0 && errno != EINTR) {
            log_line("event loop failed (%s)", strerror(errno));
            break;
        }
        for (int i = 0; i < n && !stopping_; ++i) {
            auto it = watched_.find(events[i].data.fd);
            if (it == watched_.end()) continue;  // unwatched meanwhile
            std::function<void(uint32_t)> call = it->second;
            call(events[i].events);
        }
    }
    // What is still queued ends with an error; the frame on the line, if
    // any, is finished by the bus thread, which then leaves the line idle.
    bus_.stop();
    take_bus_events();
    while (!queue_.empty()) complete(false, "lptbusd is ending");
    // What was learnt since it was last kept (the lengths of a disc not
    // yet known whole).
    for (int p = 1; p <= state::players; ++p)
        if (inventory_dirty_[p]) inventory_changed(p, Inventory::save);
    while (!refused_.empty()) {
        Pending p = std::move(refused_.front());
        refused_.pop_front();
        if (p.done) p.done(p.result);
    }
}

// ---- Frames ----

void Daemon::take_bus_events() {
    for (BusThread::Event &e : bus_.take_events()) {
        if (e.kind == BusThread::Event::frame) {
            heard(e.bits, e.at_ms, e.wall_us, false);
            continue;
        }
        if (queue_.empty() || queue_.front().id != e.token || queue_.front().phase != Pending::on_line) continue;
        Pending &p = queue_.front();
        p.result.sent_wall_us = e.wall_us;
        p.phase = Pending::waiting;
        if (p.timer) cancel(p.timer);  // the wait for a quiet line
        Id id = p.id;
        p.timer = timer(e.at_ms + p.timeout_ms, [this, id] {
            if (!queue_.empty() && queue_.front().id == id) {
                queue_.front().timer = 0;
                try_failed("no answer from player " + std::to_string(queue_.front().result.player), true);
            }
        });
        heard(e.bits, e.at_ms, e.wall_us, true);
    }
}

void Daemon::heard(const std::string &bits, int64_t at_ms, int64_t wall, bool own) {
    HeardFrame f;
    f.seq = ++frames_heard_;
    f.at_ms = at_ms;
    f.wall_us = wall;
    f.bits = bits;
    f.text = frame_text(bits);
    f.own = own;
    f.update = model_.hear(bits, at_ms, own);
    // Listeners may add or remove listeners: call a copy.
    auto frame_listeners = frame_listeners_;
    for (auto &l : frame_listeners) l.second(f);
    if (f.update.frame.kind == state::Frame::Kind::reply) {
        const state::ReplyFrame &reply = f.update.frame.reply;
        if (reply.reply == state::Reply::time) time_code_heard(reply.player);
        if (f.update.unconfirmed_disc) confirm_disc(reply.player, f.update.unconfirmed_disc);
    }
    if (f.update.player && f.update.changes) changed(f.update.player, f.update.changes);
    if (!own) answer_frame(f);
}

void Daemon::changed(int player, uint32_t changes) {
    log_changes(player, changes);
    // A player that plays gets its time code turned on, once, so that its
    // position stays live.
    const state::Player &p = model_.player(player);
    if (p.play != state::Play::playing) {
        timecode_asked_[player] = false;
        if (silence_[player]) cancel(silence_[player]);
        silence_[player] = 0;
    } else if (p.timecode != state::Known::yes && !timecode_asked_[player] && !stopping_) {
        timecode_asked_[player] = true;
        Request tc;
        tc.player = player;
        tc.word = "timecode_on";
        submit(tc, [](const Result &) {});
    }
    // The player's first answer (or its silence) has taken or forgotten a
    // pause kept from before the start.
    if ((changes & (state::change_presence | state::change_play)) || p.play == state::Play::paused) keep_pauses();
    auto change_listeners = change_listeners_;
    for (auto &l : change_listeners) l.second(player, changes);
    if (stopping_) return;
    // The magazine is checked once the player answers (unless a client had
    // a scan started), and again when a scan it did not finish can go on:
    // the player answers after a silence, or is switched on. A door opened
    // and closed may have let discs in or out.
    if ((changes & state::change_presence) && p.answers && settings_.probe && !inventory_checked_[player])
        start_scan(player, ScanKind::update, 0);
    if (((changes & state::change_presence) && p.answers) ||
        ((changes & state::change_power) && p.power == state::Known::yes))
        scan_again(player);
    if ((changes & state::change_door) && p.door == state::Known::no) start_scan(player, ScanKind::update, 0);
    if (changes & (state::change_play | state::change_presence)) ask_inventory(player);
}

// ---- Pauses kept across a restart ----
//
// A `mode` reply tells playing from not playing only, so a changer that
// was paused when lptbusd restarted would show as stopped. Each paused
// player's disc, track and position are kept in the state folder,
// written whenever they change, and given to the model at start: a player
// whose first answer is a mode that says it is not playing at the same
// disc and track shows as paused there (state::Model::remember_pause).

namespace {
const char kept_pauses_file[] = "paused.json";
}  // namespace

void Daemon::read_kept_pauses() {
    if (!store_) return;
    std::string text, why;
    Store::Read read = store_->read_file(kept_pauses_file, 4096, text, &why);
    if (read == Store::Read::missing) return;
    if (read == Store::Read::ok) {
        using nlohmann::json;
        json kept;
        if (!json_deeper_than(text, max_json_depth)) kept = json::parse(text, nullptr, false);
        auto number = [](const json &o, const char *key, int64_t lo, int64_t hi, int64_t *out) {
            auto v = o.find(key);
            return v != o.end() && whole_number(*v, lo, hi, out);
        };
        std::optional<state::Model::KeptPause> pauses[state::players + 1];
        auto list = kept.find("paused");
        bool good = list != kept.end() && list->is_array();
        static const json none = json::array();
        for (const json &p : good ? *list : none) {
            int64_t player, disc, track, position_ms;
            good = p.is_object() && number(p, "player", 1, state::players, &player) &&
                   number(p, "disc", 1, 201, &disc) && number(p, "track", 1, 201, &track) &&
                   number(p, "position_ms", 0, int64_t(100) * 3600 * 1000, &position_ms);
            if (!good) break;
            pauses[player] = state::Model::KeptPause{int(disc), int(track), position_ms};
        }
        if (good) {
            for (int n = 1; n <= state::players; ++n)
                if (pauses[n]) model_.remember_pause(n, pauses[n]->disc, pauses[n]->track, pauses[n]->position_ms);
            kept_pauses_ = text;
            return;
        }
        why = store_->path() + "/" + kept_pauses_file + ": not a list of pauses";
    }
    log_line("%s; no pause is kept from before the start", why.c_str());
}

// Writes the pauses as they are now (those still to be taken at start
// among them), when they changed.
void Daemon::keep_pauses() {
    if (!store_) return;
    nlohmann::json paused = nlohmann::json::array();
    for (int n = 1; n <= state::players; ++n) {
        const state::Player &p = model_.player(n);
        state::Model::KeptPause k;
        if (model_.kept_pause(n)) k = *model_.kept_pause(n);
        else if (p.play == state::Play::paused && p.disc > 0 && p.track > 0)
            k = state::Model::KeptPause{p.disc, p.track, std::max<int64_t>(0, p.position(monotonic_ms()))};
        else continue;
        paused.push_back({{"player", n}, {"disc", k.disc}, {"track", k.track}, {"position_ms", k.position_ms}});
    }
    std::string text = nlohmann::json{{"paused", paused}}.dump() + "\n";
    if (text == kept_pauses_) return;
    std::string why;
    if (!store_->write_file(kept_pauses_file, text, &why)) {
        log_line("%s; the pause is not kept across a restart", why.c_str());
        return;
    }
    kept_pauses_ = text;
}

void Daemon::log_changes(int player, uint32_t changes) {
    const state::Player &p = model_.player(player);
    if (changes & state::change_presence) {
        log_line("player %d %s", player, p.answers ? "answers" : "does not answer");
        if (!anybody_answers()) log_line("no player answers");
    }
    if ((changes & state::change_error) && p.last_error) log_line("player %d: %s", player, state::name(*p.last_error));
}

bool Daemon::anybody_answers() const {
    for (int p = 1; p <= state::players; ++p)
        if (model_.player(p).answers) return true;
    return false;
}

// The time code runs: a `time` frame a second while the player plays. One
// that stops coming means the player has gone quiet (switched off, taken
// away) or stopped without a word: it is asked its mode, once, and marked
// as not answering when it is silent. A timer set anew by every `time`
// frame, so that nothing wakes at rest.
void Daemon::time_code_heard(int player) {
    if (silence_[player]) cancel(silence_[player]);
    silence_[player] = 0;
    if (settings_.silence_ms <= 0) return;
    silence_[player] = timer(monotonic_ms() + settings_.silence_ms, [this, player] {
        silence_[player] = 0;
        if (model_.player(player).play != state::Play::playing || stopping_) return;
        Request mode;
        mode.player = player;
        mode.word = "mode";
        submit(mode, [this, player](const Result &r) {
            // Still playing, the time code has stopped: it is turned on
            // again (once: the next `time` frame starts the watch again).
            if (!r.answered || model_.player(player).play != state::Play::playing || stopping_) return;
            Request tc;
            tc.player = player;
            tc.word = "timecode_on";
            submit(tc, [](const Result &) {});
        });
    });
}

// A reply that no question of ours asked for spoke of a disc (another
// sender on a shared line, or a forged frame): the disc is asked about
// before what is known of it changes. One question at a time per player;
// a player that does not answer leaves the rest unasked.
void Daemon::confirm_disc(int player, int disc) {
    if (player < 1 || player > state::players) return;
    unconfirmed_[player].insert(disc);
    if (!confirming_[player]) ask_unconfirmed(player);
}

void Daemon::ask_unconfirmed(int player) {
    std::set<int> &discs = unconfirmed_[player];
    if (discs.empty() || stopping_) {
        confirming_[player] = false;
        return;
    }
    int disc = *discs.begin();
    discs.erase(discs.begin());
    confirming_[player] = true;
    Request q;
    q.player = player;
    q.word = "query_disc";
    q.params = {disc};
    submit(q, [this, player](const Result &r) {
        if (!r.answered) unconfirmed_[player].clear();
        ask_unconfirmed(player);
    });
}

// At start: which players answer, and what each is doing. A playing
// player gets its time code turned on, so its position stays live; one
// that answers has its magazine checked (changed()).
void Daemon::probe_player(int player) {
    Request mode;
    mode.player = player;
    mode.word = "mode";
    submit(mode, [this](const Result &) {
        if (--probes_left_ == 0 && !anybody_answers()) log_line("no player answers");
    });
}

// ---- The inventory ----

void Daemon::load_inventory(int player) {
    if (!store_) return;
    std::string name = inventory_file(player), text, error;
    switch (store_->read_file(name, max_inventory_bytes, text, &error)) {
    case Store::Read::missing: return;
    case Store::Read::failed: set_aside(player, error); return;
    case Store::Read::ok: break;
    }
    std::optional<Magazine> kept = read_inventory(text, player, &error);
    if (kept) inventories_[player - 1].restore(std::move(*kept));
    else set_aside(player, error);
}

// A file that cannot be trusted is never read again, nor thrown away: it
// is renamed, over the one set aside before.
void Daemon::set_aside(int player, const std::string &why) {
    std::string name = inventory_file(player), aside = name + ".bad", error;
    if (!store_) return;
    store_->remove_file(aside, &error);
    switch (store_->rename_file(name, aside, &error)) {
    case Store::Rename::ok:
        log_line("%s: %s; set aside as %s, player %d's magazine is learnt afresh", name.c_str(), why.c_str(),
                 aside.c_str(), player);
        break;
    case Store::Rename::missing: break;
    default: log_line("%s: %s; cannot set it aside (%s)", name.c_str(), why.c_str(), error.c_str()); break;
    }
}

void Daemon::inventory_changed(int player, uint32_t changes) {
    const Inventory &inv = inventories_[player - 1];
    if (changes & Inventory::foreign) {
        log_line("player %d holds another magazine (%d slots) than the one known: it is learnt afresh", player,
                 inv.magazine().slots);
        set_aside(player, "of another magazine");
    }
    if (changes & (Inventory::discs_changed | Inventory::lengths_changed)) inventory_dirty_[player] = true;
    if ((changes & Inventory::save) && store_) {
        std::string error;
        if (store_->write_file(inventory_file(player), inventory_text(player, inv.magazine()), &error)) {
            save_failed_[player] = false;
            inventory_dirty_[player] = false;
        } else if (!save_failed_[player]) {
            save_failed_[player] = true;
            log_line("player %d's inventory not kept: %s", player, error.c_str());
        }
    }
    changes &= ~uint32_t(Inventory::save);
    if (!changes) return;
    auto listeners = inventory_listeners_;
    for (auto &l : listeners) l.second(player, changes);
}

// The inventory's next question, if any, into the queue; the answer's
// completion asks the one after. Outside a scan only the disc in the
// drive of a player that answers is asked about, and only when lptbusd
// asks of its own accord.
void Daemon::ask_inventory(int player) {
    Inventory &inv = inventories_[player - 1];
    const state::Player &p = model_.player(player);
    if (stopping_ || inventory_asking_[player]) return;
    if (!inv.scanning() && (!settings_.probe || !p.answers)) return;
    std::optional<Question> q = inv.next(p.loading_disc ? p.loading_disc : p.disc, monotonic_ms());
    if (!q) {
        // A refusal's wait: one timer, set only then.
        if (inv.retry_at() != INT64_MAX && !inventory_retry_[player])
            inventory_retry_[player] = timer(inv.retry_at(), [this, player] {
                inventory_retry_[player] = 0;
                ask_inventory(player);
            });
        return;
    }
    Request r;
    r.player = player;
    r.word = state::name(q->command);
    if (q->command != state::Command::player_type) r.params.push_back(q->disc);
    if (q->command == state::Command::query_track) r.params.push_back(q->track);
    inventory_asking_[player] = true;
    Question asked = *q;
    submit(r, [this, player, asked](const Result &result) {
        inventory_asking_[player] = false;
        if (stopping_) return;
        Inventory &inv = inventories_[player - 1];
        int64_t now_ms = monotonic_ms(), now_s = wall_us() / 1000000;
        std::optional<state::ReplyFrame> reply;
        for (auto it = result.answers.rbegin(); result.answered && it != result.answers.rend() && !reply; ++it)
            if (it->update.frame.kind == state::Frame::Kind::reply) reply = it->update.frame.reply;
        // Only silence says the player has gone; a garbled answer or a busy
        // line is asked again, as a refusal is.
        bool failed = !result.answered && !result.silent;
        inventory_changed(player, failed ? inv.failed(asked, now_ms, now_s) : inv.answer(asked, reply, now_ms, now_s));
        ask_inventory(player);
    });
}

// A scan that ended unfinished starts again, of lptbusd's own accord,
// once the player is heard again (changed(), answer_frame()), unless it is
// known to be switched off.
void Daemon::scan_again(int player) {
    const Inventory &inv = inventories_[player - 1];
    if (settings_.probe && !stopping_ && inv.unfinished() && !inv.scanning() &&
        model_.player(player).power != state::Known::no)
        start_scan(player, ScanKind::update, 0);
}

unsigned Daemon::start_scan(int player, ScanKind kind, int slot) {
    if (player < 1 || player > state::players) return 0;
    uint32_t changes = 0;
    inventory_checked_[player] = true;
    unsigned job = inventories_[player - 1].start(kind, slot, monotonic_ms(), &changes);
    inventory_later(player, changes);
    return job;
}

// Told, and the questions asked, from the loop's next round: never from
// inside a front end's call.
void Daemon::inventory_later(int player, uint32_t changes) {
    inventory_pending_[player] |= changes;
    if (inventory_kick_) return;
    inventory_kick_ = timer(0, [this] {
        inventory_kick_ = 0;
        for (int p = 1; p <= state::players; ++p) {
            uint32_t c = inventory_pending_[p];
            inventory_pending_[p] = 0;
            if (c) inventory_changed(p, c);
            ask_inventory(p);
        }
    });
}

// ---- The queue ----

Core::Id Daemon::submit(const Request &request, std::function<void(const Result &)> done) {
    Pending p;
    p.id = next_id_++;
    p.owner = request.owner;
    p.done = std::move(done);
    p.timeout_ms = request.timeout_ms > 0 ? request.timeout_ms : settings_.timeout_ms;
    std::string error;
    if (!request.raw_bits.empty()) {
        p.result.bits = request.raw_bits;
        if (request.raw_bits.find_first_not_of("01") != std::string::npos) error = "bad bits (" + request.raw_bits + ")";
        else if (request.raw_bits.size() > 200) error = "too many bits (" + std::to_string(request.raw_bits.size()) + ")";
        p.result.player = addressed_player(request.raw_bits);
    } else {
        std::vector<std::string> words{request.word};
        for (int v : request.params) words.push_back(std::to_string(v));
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(&w[0]);
        const char *bits = request.player >= 1 && request.player <= state::players
                               ? build_command(int16_t(request.player), int16_t(argv.size()), argv.data())
                               : "";
        if (bits[0] == '\0') {
            std::string typed = request.word;
            for (int v : request.params) typed += " " + std::to_string(v);
            error = request.player >= 1 && request.player <= state::players ? "bad command (" + typed + ")"
                                                                             : "no player " + std::to_string(request.player);
        }
        p.result.bits = bits;
        p.result.player = request.player;
    }
    if (error.empty()) {
        p.result.text = frame_text(p.result.bits);
        p.command = state::parse_command(p.result.bits);
    }
    // A client's share, and all clients' together: past either, a flood of
    // one would hold every later command (the daemon's own too) for as
    // long as its commands take to fail.
    if (error.empty() && p.owner) {
        auto mine = owner_queued_.find(p.owner);
        if (mine != owner_queued_.end() && mine->second >= settings_.client_queue_limit)
            error = "queue full (" + std::to_string(settings_.client_queue_limit) + " commands of this client)";
        else if (clients_queued_ >= settings_.queue_limit)
            error = "queue full (" + std::to_string(settings_.queue_limit) + " commands of clients)";
    }
    Id id = p.id;
    if (!error.empty()) {
        p.result.error = error;
        refuse(std::move(p));
        return id;
    }
    if (p.owner) {
        ++owner_queued_[p.owner];
        ++clients_queued_;
    }
    queue_.push_back(std::move(p));
    if (queue_.size() == 1) next_command();
    return id;
}

// A command that never reaches the queue completes from the loop, never
// from inside submit().
void Daemon::refuse(Pending p) {
    refused_.push_back(std::move(p));
    if (!refused_timer_) refused_timer_ = timer(0, [this] { complete_refused(); });
}

// Those refused so far, one at a time, so that a completion that drops an
// owner keeps that owner's next ones from being called; those refused
// meanwhile, in the next round.
void Daemon::complete_refused() {
    refused_timer_ = 0;
    for (size_t n = refused_.size(); n > 0 && !refused_.empty(); --n) {
        Pending r = std::move(refused_.front());
        refused_.pop_front();
        if (r.done) r.done(r.result);
    }
    if (!refused_.empty() && !refused_timer_) refused_timer_ = timer(0, [this] { complete_refused(); });
}

void Daemon::release(const Pending &p) {
    if (!p.owner) return;
    --clients_queued_;
    auto mine = owner_queued_.find(p.owner);
    if (mine != owner_queued_.end() && --mine->second == 0) owner_queued_.erase(mine);
}

void Daemon::drop_owner(Id owner) {
    if (!owner) return;
    bool front_gone = false;
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->owner != owner) {
            ++it;
            continue;
        }
        if (it == queue_.begin() && it->phase != Pending::queued) {
            // On the line: it runs to its end, unheard.
            it->done = nullptr;
            ++it;
            continue;
        }
        front_gone = front_gone || it == queue_.begin();
        if (it->timer) cancel(it->timer);
        release(*it);
        it = queue_.erase(it);
    }
    for (Pending &p : refused_)
        if (p.owner == owner) p.done = nullptr;
    if (front_gone) next_command();
}

void Daemon::next_command() {
    if (queue_.empty() || stopping_) return;
    Pending &p = queue_.front();
    if (p.phase != Pending::queued) return;
    p.phase = Pending::on_line;
    ++p.result.tries;
    p.result.answers.clear();
    // The frame waits for a quiet line; a line that is never quiet (a
    // flood of frames from another sender) fails the command in time.
    Id id = p.id;
    p.timer = timer(monotonic_ms() + settings_.line_wait_ms, [this, id] {
        if (queue_.empty() || queue_.front().id != id || queue_.front().phase != Pending::on_line) return;
        queue_.front().timer = 0;
        if (!bus_.take_back(id)) return;  // on its way: its `sent` event follows
        --queue_.front().result.tries;    // it never reached the line
        complete(false, "the line is busy (no 10 ms of quiet in " + std::to_string(settings_.line_wait_ms) + " ms)");
    });
    bus_.send(p.id, p.result.bits);
}

void Daemon::answer_frame(const HeardFrame &f) {
    if (queue_.empty() || queue_.front().phase != Pending::waiting) return;
    Pending &p = queue_.front();
    const state::Frame &frame = f.update.frame;
    int player = p.result.player;
    if (frame.kind == state::Frame::Kind::unknown && frame.garbled_from != 0 &&
        (player == 0 || frame.garbled_from == player)) {
        try_failed("garbled answer from player " + std::to_string(frame.garbled_from), false);
        return;
    }
    if (frame.kind != state::Frame::Kind::reply) return;
    if (player != 0 && frame.reply.player != player) return;
    state::Step step = p.command ? state::answer_step(*p.command, frame.reply)
                                 : state::answer_step(frame.reply.player, frame.reply);
    if (step == state::Step::none) return;
    p.result.answers.push_back(f);
    if (step == state::Step::done) {
        // A command carried out: the player is there and on.
        if (!state::is_refusal(frame.reply.reply, p.command ? &*p.command : nullptr)) scan_again(frame.reply.player);
        complete(true, "");
        return;
    }
    // Part of the answer: a disc change is under way.
    cancel(p.timer);
    Id id = p.id;
    p.timer = timer(f.at_ms + std::max(p.timeout_ms, disc_change_ms), [this, id] {
        if (!queue_.empty() && queue_.front().id == id) {
            queue_.front().timer = 0;
            try_failed("no answer from player " + std::to_string(queue_.front().result.player), true);
        }
    });
}

// A try that failed: `silent` when the player said nothing at all.
void Daemon::try_failed(const std::string &why, bool silent) {
    Pending &p = queue_.front();
    if (p.timer) cancel(p.timer);
    p.timer = 0;
    if (p.result.tries < settings_.tries) {
        p.phase = Pending::queued;
        next_command();
        return;
    }
    int player = p.result.player;
    // Only the silence that follows a command the player knows says that
    // it is not there: raw bits it does not take go unanswered anyway.
    bool counts = silent && p.command.has_value();
    p.result.silent = silent;
    complete(false, why);
    if (counts && player >= 1 && player <= state::players) {
        bool kept = model_.kept_pause(player).has_value();
        uint32_t changes = model_.no_answer(player, monotonic_ms());
        if (changes) changed(player, changes);
        else if (kept) keep_pauses();  // silent from the start: the model forgot the pause kept
    }
}

void Daemon::complete(bool answered, const std::string &error) {
    Pending p = std::move(queue_.front());
    queue_.pop_front();
    if (p.timer) cancel(p.timer);
    release(p);
    p.result.answered = answered;
    p.result.error = error;
    next_command();
    if (p.done) p.done(p.result);
}

// ---- Listeners ----

Core::Id Daemon::on_frame(std::function<void(const HeardFrame &)> listener) {
    Id id = next_id_++;
    frame_listeners_[id] = std::move(listener);
    return id;
}

Core::Id Daemon::on_change(std::function<void(int, uint32_t)> listener) {
    Id id = next_id_++;
    change_listeners_[id] = std::move(listener);
    return id;
}

Core::Id Daemon::on_inventory(std::function<void(int, uint32_t)> listener) {
    Id id = next_id_++;
    inventory_listeners_[id] = std::move(listener);
    return id;
}

void Daemon::remove_listener(Id id) {
    frame_listeners_.erase(id);
    change_listeners_.erase(id);
    inventory_listeners_.erase(id);
}

}  // namespace daemon
}  // namespace lptbus
