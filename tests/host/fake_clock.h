// A fake clock for the pacing of the hosted back ends.
//
// Time moves only when the clock is looked at (by `tick`) or slept on, so
// a spin to a due time ends and every run is the same. Sleeps can be made
// to end late or early, as a loaded machine or a signal would end them.
#ifndef LPTBUS_TESTS_HOST_FAKE_CLOCK_H
#define LPTBUS_TESTS_HOST_FAKE_CLOCK_H

#include <stdint.h>

#include <atomic>
#include <functional>

#include "platform/host/pacer.h"

namespace fake {

constexpr int64_t us = 1000;
constexpr int64_t ms = 1000 * us;

class Clock : public lptbus::host::Clock {
public:
    explicit Clock(int64_t tick = 20) : tick_(tick) {}

    int64_t now() override {
        reads_.fetch_add(1);
        int64_t t = t_.fetch_add(tick_) + tick_;
        fire(t);
        return t;
    }
    void sleep_until(int64_t t) override {
        sleeps_.fetch_add(1);
        int64_t end = t + wake_error_;
        int64_t was = t_.load();
        while (end > was && !t_.compare_exchange_weak(was, end)) {
        }
        fire(t_.load());
    }

    // The time without moving it.
    int64_t peek() const { return t_.load(); }
    void advance(int64_t ns) { fire(t_.fetch_add(ns) + ns); }

    // Every sleep from now on ends `ns` after (or, negative, before) the
    // time it was asked to end.
    void set_wake_error(int64_t ns) { wake_error_ = ns; }

    // Calls `f` once, on the thread that first finds the clock at or past t.
    void at(int64_t t, std::function<void()> f) {
        hook_ = std::move(f);
        hook_at_ = t;
        armed_.store(true);
    }

    long reads() const { return reads_.load(); }
    long sleeps() const { return sleeps_.load(); }

private:
    void fire(int64_t t) {
        if (!armed_.load() || t < hook_at_ || !armed_.exchange(false)) return;
        // The hook may set the next one.
        std::function<void()> f = std::move(hook_);
        f();
    }

    std::atomic<int64_t> t_{1 * ms};
    int64_t tick_;
    int64_t wake_error_ = 0;
    std::atomic<long> reads_{0};
    std::atomic<long> sleeps_{0};
    std::atomic<bool> armed_{false};
    int64_t hook_at_ = 0;
    std::function<void()> hook_;
};

}  // namespace fake

#endif
