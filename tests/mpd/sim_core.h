// lptbusd's core for the MPD front end's tests on the simulated line and
// its virtual clock: the real simulated changer answers, every frame is
// heard as it ends and fed to the real state model, and commands go out one
// at a time, each once the line has been quiet for 10 ms, and wait for
// their answer (state::answer_step), as the daemon sends them. Like the
// daemon it asks the player's mode at start, scans its magazine into the
// inventory once it answers (the disc in the drive first), and turns a
// playing changer's time code on. Time moves only in run_until().
#ifndef LPTBUS_TESTS_MPD_SIM_CORE_H
#define LPTBUS_TESTS_MPD_SIM_CORE_H

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lptbusd/core.h"
#include "platform/sim/changer.h"
#include "platform/sim/magazine.h"
#include "platform/sim/sim.h"
#include "state/model.h"

namespace lptbus {
namespace mpd {

class SimCore : public daemon::Core {
public:
    // A frame heard: its end on the virtual clock (ms), and who sent it:
    // this core (`own`), for the player (owner 0) or for another client.
    struct Heard {
        int64_t at_ms;
        std::string bits;
        bool own;
        daemon::Core::Id owner;
        state::Frame frame;
    };
    std::vector<Heard> heard;

    // Player 1's changer with `magazine` on a line of its own.
    explicit SimCore(std::shared_ptr<const sim::Magazine> magazine) {
        sim::Options options;
        options.real_clock = false;
        machine_ = &sim::reset(options);
        machine_->add_device(std::make_unique<sim::Changer>(1, std::move(magazine)));
        machine_->record_edges();
        daemon::Request mode;
        mode.word = "mode";
        submit(mode, [](const daemon::Result &) {});
    }

    int64_t now_ms() const { return now_ms_; }

    // Lets the line run to `until_ms`, a millisecond at a time.
    void run_until(int64_t until_ms) {
        while (now_ms_ < until_ms) {
            ++now_ms_;
            machine_->idle_until(now_ms_ * sim::ms);
            take_edges();
            fire_timers();
            send_or_give_up();
        }
    }
    // A millisecond of the line with no timer fired, as in lptbusd's last
    // round and after its loop has ended; fire_timers() after it makes it
    // a millisecond of run_until.
    void run_line_only() {
        ++now_ms_;
        machine_->idle_until(now_ms_ * sim::ms);
        take_edges();
        send_or_give_up();
    }
    void fire_timers() {
        for (auto it = timers_.begin(); it != timers_.end() && it->first <= now_ms_;) {
            auto fire = std::move(it->second.second);
            timers_.erase(it);
            fire();
            it = timers_.begin();
        }
    }
    // Runs until `done` holds, at most `limit_ms` more; whether it held.
    bool run_while_not(const std::function<bool()> &done, int64_t limit_ms = 20000) {
        for (int64_t until = now_ms_ + limit_ms; now_ms_ < until && !done();)
            run_until(now_ms_ + 1);
        return done();
    }
    // A command of another client of lptbusd (lptbusctl send), in the
    // same queue: the changer does it as its buttons would.
    void other(state::Command c, int a = 0, int b = 0) {
        daemon::Request r;
        r.owner = other_client;
        r.word = state::name(c);
        if (state::parameter_count(c) >= 1)
            r.params.push_back(a);
        if (state::parameter_count(c) >= 2)
            r.params.push_back(b);
        submit(r, [](const daemon::Result &) {});
    }
    // The daemon is gone (killed): what it had queued, and the completions
    // it waited for, are gone with it (the inventory's question too). A
    // frame on the line still ends.
    void forget_commands() {
        inventory_asking_ = false;
        while (queue_.size() > (queue_.empty() || !queue_.front().on_line ? 0 : 1))
            queue_.pop_back();
        if (!queue_.empty())
            queue_.front().done = [](const daemon::Result &) {};
    }
    // The daemon started again after a kill: what it had is gone (its
    // commands, the model of the changer, the check of the magazine), but
    // for the inventory, which its state folder keeps. As at the first
    // start, it asks the player's mode and checks the magazine once the
    // player answers.
    void restart() {
        forget_commands();
        model_ = state::Model(true);
        timecode_asked_ = false;
        scanned_ = false;
        daemon::Request mode;
        mode.word = "mode";
        submit(mode, [](const daemon::Result &) {});
    }
    // The (disc, track) of every `playing` reply heard, in order.
    std::vector<std::pair<int, int>> played() const {
        std::vector<std::pair<int, int>> out;
        for (auto &h : heard)
            if (h.frame.kind == state::Frame::Kind::reply && h.frame.reply.reply == state::Reply::playing)
                out.emplace_back(h.frame.reply.disc, h.frame.reply.track);
        return out;
    }
    // The commands sent for the player (not for another client), as
    // "play_dt 2 1"; only those of `word` when given.
    std::vector<std::string> sent(const std::string &word = "") const {
        std::vector<std::string> out;
        for (auto &h : heard) {
            if (!h.own || h.owner == other_client || h.frame.kind != state::Frame::Kind::command)
                continue;
            const state::CommandFrame &c = h.frame.command;
            std::string text = state::name(c.command);
            if (!word.empty() && text != word)
                continue;
            int n = state::parameter_count(c.command);
            if (n >= 1)
                text += " " + std::to_string(c.a);
            if (n >= 2)
                text += " " + std::to_string(c.b);
            out.push_back(text);
        }
        return out;
    }

    void watch(int, uint32_t, std::function<void(uint32_t)>) override {}
    void change_watch(int, uint32_t) override {}
    void unwatch(int) override {}
    Id timer(int64_t at, std::function<void()> fire) override {
        timers_.emplace(at, std::make_pair(++ids_, std::move(fire)));
        return ids_;
    }
    void cancel(Id id) override {
        for (auto it = timers_.begin(); it != timers_.end(); ++it)
            if (it->second.first == id) {
                timers_.erase(it);
                return;
            }
    }
    void stop() override {}
    Id on_frame(std::function<void(const daemon::HeardFrame &)>) override { return ++ids_; }
    Id on_change(std::function<void(int, uint32_t)> listener) override {
        listeners_[++ids_] = std::move(listener);
        return ids_;
    }
    void remove_listener(Id id) override {
        listeners_.erase(id);
        inventory_listeners_.erase(id);
    }
    const daemon::Inventory &inventory(int) const override { return inventory_; }
    unsigned start_scan(int, daemon::ScanKind kind, int slot) override {
        uint32_t changes = 0;
        unsigned job = inventory_.start(kind, slot, now_ms_, &changes);
        inventory_changed(changes);
        ask_inventory();
        return job;
    }
    Id on_inventory(std::function<void(int, uint32_t)> listener) override {
        inventory_listeners_[++ids_] = std::move(listener);
        return ids_;
    }
    Id submit(const daemon::Request &request, std::function<void(const daemon::Result &)> done) override {
        Pending p;
        std::optional<state::Command> c = state::command_named(request.word);
        p.command = {request.player, c ? *c : state::Command::play, request.params.size() > 0 ? request.params[0] : 0,
                     request.params.size() > 1 ? request.params[1] : 0};
        p.bits = state::command_bits(request.player, p.command.command, p.command.a, p.command.b);
        p.done = std::move(done);
        p.owner = request.owner;
        p.result.player = request.player;
        queue_.push_back(std::move(p));
        return ++ids_;
    }
    size_t queued() const override { return queue_.size(); }
    Id new_owner() override { return ++ids_; }
    void drop_owner(Id) override {}
    Store *store() override { return store_; }
    Store *store_ = nullptr;  // none unless the test gives one
    const state::Model &model() const override { return model_; }

private:
    static constexpr daemon::Core::Id other_client = ~daemon::Core::Id(0);

    struct Pending {
        daemon::Core::Id owner = 0;
        state::CommandFrame command;
        std::string bits;
        std::function<void(const daemon::Result &)> done;
        daemon::Result result;
        bool on_line = false;
        int64_t deadline = 0;
    };

    void take_edges() {
        const auto &edges = machine_->edges();
        for (; next_edge_ < edges.size(); ++next_edge_) {
            const auto &e = edges[next_edge_];
            if (decoder_.feed(!e.second, e.first - last_edge_))
                hear(decoder_.bits(), last_edge_);
            last_edge_ = e.first;
            line_active_ = e.second;
        }
        // A frame is over once the line has been idle longer than a gap.
        int64_t idle = machine_->now() - last_edge_;
        if (!line_active_ && decoder_.receiving() && idle > decoder_.end_of_frame() &&
            decoder_.feed(false, idle))
            hear(decoder_.bits(), last_edge_);
    }

    void hear(const std::string &bits, int64_t end) {
        const int64_t at = end / sim::ms;
        const bool own = !queue_.empty() && queue_.front().on_line && bits == queue_.front().bits &&
                         queue_.front().result.answers.empty();
        state::Update u = model_.hear(bits, at, own);
        heard.push_back({at, bits, own, own ? queue_.front().owner : 0, u.frame});
        if (u.frame.kind == state::Frame::Kind::reply && !queue_.empty() && queue_.front().on_line) {
            Pending &p = queue_.front();
            state::Step step = u.frame.reply.player == p.command.player ? state::answer_step(p.command, u.frame.reply)
                                                                         : state::Step::none;
            if (step != state::Step::none) {
                daemon::HeardFrame f;
                f.bits = bits;
                f.at_ms = at;
                f.update = u;
                p.result.answers.push_back(f);
            }
            if (step == state::Step::partial)
                p.deadline = now_ms_ + 4000;  // a disc change under way
            if (step == state::Step::done) {
                Pending done = std::move(p);
                queue_.pop_front();
                done.result.answered = true;
                changed(u);
                done.done(done.result);
                return;
            }
        }
        changed(u);
    }

    void changed(const state::Update &u) {
        if (!u.player || !u.changes)
            return;
        // As the daemon: a playing changer gets its time code turned on.
        const state::Player &p = model_.player(u.player);
        if (p.play != state::Play::playing) {
            timecode_asked_ = false;
        } else if (p.timecode != state::Known::yes && !timecode_asked_) {
            timecode_asked_ = true;
            daemon::Request tc;
            tc.word = "timecode_on";
            submit(tc, [](const daemon::Result &) {});
        }
        for (auto &l : std::map<Id, std::function<void(int, uint32_t)>>(listeners_))
            l.second(u.player, u.changes);
        // As the daemon: the magazine checked once the player answers.
        if ((u.changes & state::change_presence) && p.answers && !scanned_) {
            scanned_ = true;
            start_scan(1, daemon::ScanKind::update, 0);
        }
        if (u.changes & (state::change_play | state::change_presence))
            ask_inventory();
    }

    void inventory_changed(uint32_t changes) {
        changes &= ~uint32_t(daemon::Inventory::save);
        if (!changes)
            return;
        for (auto &l : std::map<Id, std::function<void(int, uint32_t)>>(inventory_listeners_))
            l.second(1, changes);
    }

    // The inventory's next question, from the completion of the one before.
    void ask_inventory() {
        const state::Player &p = model_.player(1);
        if (inventory_asking_ || (!inventory_.scanning() && !p.answers))
            return;
        std::optional<daemon::Question> q = inventory_.next(p.loading_disc ? p.loading_disc : p.disc, now_ms_);
        if (!q)
            return;
        daemon::Request r;
        r.word = state::name(q->command);
        if (q->command != state::Command::player_type)
            r.params.push_back(q->disc);
        if (q->command == state::Command::query_track)
            r.params.push_back(q->track);
        inventory_asking_ = true;
        daemon::Question asked = *q;
        submit(r, [this, asked](const daemon::Result &result) {
            inventory_asking_ = false;
            std::optional<state::ReplyFrame> reply;
            for (auto it = result.answers.rbegin(); result.answered && it != result.answers.rend() && !reply; ++it)
                if (it->update.frame.kind == state::Frame::Kind::reply)
                    reply = it->update.frame.reply;
            inventory_changed(inventory_.answer(asked, reply, now_ms_, 1700000000 + now_ms_ / 1000));
            ask_inventory();
        });
    }

    void send_or_give_up() {
        if (queue_.empty())
            return;
        Pending &p = queue_.front();
        if (p.on_line) {
            if (now_ms_ < p.deadline)
                return;
            Pending failed = std::move(p);
            queue_.pop_front();
            failed.result.error = "no answer from player " + std::to_string(failed.command.player);
            if (model_.no_answer(failed.command.player, now_ms_))
                changed(state::Update{state::Frame(), failed.command.player, state::change_presence, 0});
            failed.done(failed.result);
            return;
        }
        // The daemon's rule: 10 ms of quiet line first.
        if (line_active_ || decoder_.receiving() || machine_->now() - last_edge_ < 10 * sim::ms)
            return;
        p.on_line = true;
        p.deadline = now_ms_ + 1000;
        machine_->script_device().send_frame(machine_->now(), p.bits.c_str(), sim::changer_unit);
    }

    sim::Sim *machine_;
    sim::PulseDecoder decoder_{sim::changer_unit};
    size_t next_edge_ = 0;
    int64_t last_edge_ = 0;
    bool line_active_ = false;
    int64_t now_ms_ = 0;
    state::Model model_{true};
    std::deque<Pending> queue_;
    bool timecode_asked_ = false;
    daemon::Inventory inventory_;
    bool scanned_ = false, inventory_asking_ = false;
    Id ids_ = 0;
    std::map<Id, std::function<void(int, uint32_t)>> listeners_, inventory_listeners_;
    std::multimap<int64_t, std::pair<Id, std::function<void()>>> timers_;
};

}  // namespace mpd
}  // namespace lptbus

#endif
