// lptbusd's core for the MPD front end's tests: the real state model, fed
// the frames the test makes, and a queue of commands that the test answers
// (or leaves unanswered) one by one. No loop, no clock of its own.
#ifndef LPTBUS_TESTS_MPD_FAKE_CORE_H
#define LPTBUS_TESTS_MPD_FAKE_CORE_H

#include <deque>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "lptbusd/core.h"
#include "state/model.h"
#include "vocab/number.h"

namespace lptbus {
namespace mpd {

// A reply frame of player `player` with its fields in the number code.
inline std::string reply(int player, state::Reply r, std::initializer_list<int> fields = {}) {
    std::string data;
    for (int n : fields)
        data += number_to_bits(int16_t(n));
    return state::reply_bits(player, r, data);
}

class FakeCore : public daemon::Core {
public:
    struct Submitted {
        daemon::Request request;
        std::function<void(const daemon::Result &)> done;
    };
    state::Model model_;
    std::deque<Submitted> queue;
    int64_t now = 1000;  // the model's time, ms

    void watch(int, uint32_t, std::function<void(uint32_t)>) override {}
    void change_watch(int, uint32_t) override {}
    void unwatch(int) override {}
    Id timer(int64_t, std::function<void()>) override { return ++ids_; }
    void cancel(Id) override {}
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
    Id submit(const daemon::Request &request, std::function<void(const daemon::Result &)> done) override {
        queue.push_back({request, std::move(done)});
        return ++ids_;
    }
    size_t queued() const override { return queue.size(); }
    Id new_owner() override { return ++ids_; }
    void drop_owner(Id owner) override { dropped.push_back(owner); }
    std::vector<Id> dropped;  // the owners dropped, in order
    const state::Model &model() const override { return model_; }
    Store *store_ = nullptr;  // none unless the test gives one
    Store *store() override { return store_; }

    // The inventories, as the test sets them (learnt()) and as scans
    // started by the player leave them; the scans asked for, as "update 0"
    // or "rescan 3" (the slot).
    daemon::Inventory inventories[state::players];
    std::vector<std::string> scans;
    const daemon::Inventory &inventory(int player) const override { return inventories[player - 1]; }
    unsigned start_scan(int player, daemon::ScanKind kind, int slot) override {
        scans.push_back((kind == daemon::ScanKind::rescan ? "rescan " : "update ") + std::to_string(slot));
        uint32_t changes = 0;
        return inventories[player - 1].start(kind, slot, now, &changes);
    }
    Id on_inventory(std::function<void(int, uint32_t)> listener) override {
        inventory_listeners_[++ids_] = std::move(listener);
        return ids_;
    }
    // Player `player`'s inventory now holds `magazine`: the listeners hear
    // of `changes`.
    void learnt(int player, daemon::Magazine magazine, uint32_t changes) {
        inventories[player - 1].restore(std::move(magazine));
        tell_inventory(player, changes);
    }
    void tell_inventory(int player, uint32_t changes) {
        for (auto &l : std::map<Id, std::function<void(int, uint32_t)>>(inventory_listeners_))
            l.second(player, changes);
    }

    // A frame on the line, as the daemon hears it: the model takes it, the
    // listeners hear of what it changed.
    state::Update hear(const std::string &bits) {
        state::Update u = model_.hear(bits, now);
        if (u.player && u.changes)
            for (auto &l : std::map<Id, std::function<void(int, uint32_t)>>(listeners_))
                l.second(u.player, u.changes);
        return u;
    }
    // A command sent by someone else (another client, the changer's
    // buttons answered) and its answer frames.
    void exchange(int player, state::Command c, int a, int b, std::vector<std::string> replies) {
        hear(state::command_bits(player, c, a, b));
        for (auto &r : replies)
            hear(r);
    }

    // The words of the commands queued, in order.
    std::vector<std::string> words() const {
        std::vector<std::string> w;
        for (auto &s : queue) {
            std::string text = s.request.word;
            for (int p : s.request.params)
                text += " " + std::to_string(p);
            w.push_back(text);
        }
        return w;
    }
    // Answers the first queued command named `word`: it goes on the line,
    // its answer frames are heard, then it completes. False when none waits.
    bool answer(const std::string &word, std::vector<std::string> replies) {
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (it->request.word != word)
                continue;
            Submitted s = std::move(*it);
            queue.erase(it);
            std::optional<state::Command> c = state::command_named(word);
            const std::vector<int> &p = s.request.params;
            hear(state::command_bits(s.request.player, *c, p.size() > 0 ? p[0] : 0, p.size() > 1 ? p[1] : 0));
            daemon::Result result;
            result.answered = true;
            result.player = s.request.player;
            for (auto &r : replies) {
                daemon::HeardFrame f;
                f.bits = r;
                f.update = hear(r);
                result.answers.push_back(f);
            }
            s.done(result);
            return true;
        }
        return false;
    }

private:
    Id ids_ = 0;
    std::map<Id, std::function<void(int, uint32_t)>> listeners_, inventory_listeners_;
};

}  // namespace mpd
}  // namespace lptbus

#endif
