// A fake pair of GPIO lines for the back end's tests, on the fake clock of
// the ppdev tests.
//
// The bus is a wired OR of OUT and of spans that other devices drive
// active; IN reads it. Each edge of the bus is reported as an event
// `latency` after it happened, in order, and a waiting thread wakes up when
// an event is reported or its deadline comes, by moving the fake clock
// there. Then it may oversleep by up to `max_lag`, pseudo-randomly, or
// one chosen wait by a given time, while more events queue: a thread that
// the scheduler runs late and in bursts.
// Single events can be reported late or lost.
#ifndef LPTBUS_TESTS_GPIO_FAKE_H
#define LPTBUS_TESTS_GPIO_FAKE_H

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/gpio/io.h"
#include "host/fake_clock.h"

namespace fake {

class Lines : public lptbus::gpio::Io {
public:
    explicit Lines(Clock &clock) : clock_(clock) {}

    int64_t latency = 30 * us;  // from an edge to its report
    // How many reported events wait to be taken at most, 0: no bound. The
    // kernel keeps the newest (1024 for the back end's request); older
    // ones are dropped, their sequence numbers skipped.
    size_t queue_bound = 0;
    int64_t max_lag = 0;        // how late a waiting thread may wake
    unsigned seed = 1;

    // Another device drives the bus active over [start, end).
    void drive(int64_t start, int64_t end) {
        std::lock_guard<std::mutex> lock(mutex_);
        add_span(start, end);
    }
    // Sends `bits` as one frame from `start`: a 4-unit sync, then per bit
    // a 1-unit gap and a 1-unit ('0') or 2-unit ('1') pulse. Returns when
    // the closing gap ends.
    int64_t frame(int64_t start, const char *bits, int64_t unit) {
        std::lock_guard<std::mutex> lock(mutex_);
        add_span(start, start + 4 * unit);
        int64_t t = start + 4 * unit;
        for (const char *c = bits; *c; ++c) {
            t += unit;
            int64_t pulse = *c == '1' ? 2 * unit : unit;
            add_span(t, t + pulse);
            t += pulse;
        }
        return t + unit;
    }
    // The n-th edge of the bus (from 1, counted from the start) is reported
    // `extra` later than the others; the ones after it wait for it.
    void report_late(int n, int64_t extra) { late_[n] = extra; }
    // The n-th edge is never reported. With `gap`, its sequence number is
    // skipped (the kernel's buffer overflowed); without, the next event
    // takes it (the kernel missed the edge).
    void lose(int n, bool gap) { lost_[n] = gap; }

    // The n-th wait from now (1 for the next) oversleeps by `ns`.
    void oversleep(long n, int64_t ns) {
        oversleep_at_ = waits_.load() + n;
        oversleep_ns_ = ns;
    }

    // Every OUT setting with the time it was made, and the release.
    std::vector<std::pair<int64_t, bool>> outputs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return outputs_;
    }
    bool released() const { return released_; }
    long waits() const { return waits_; }
    // Writes "1" or "0" for every OUT setting and "release" to `fd`.
    void log_to(int fd) { log_fd_ = fd; }

    void set_output(bool active) override {
        std::lock_guard<std::mutex> lock(mutex_);
        int64_t t = clock_.peek();
        outputs_.emplace_back(t, active);
        if (log_fd_ >= 0 && write(log_fd_, active ? "1\n" : "0\n", 2) < 0) perror("log");
        if (active != out_) changes_.emplace(t, active ? +1 : -1);
        out_ = active;
        changed_.notify_all();
    }
    bool input_active() override {
        std::lock_guard<std::mutex> lock(mutex_);
        int64_t now = clock_.peek();
        int count = 0;
        for (auto &c : changes_) {
            if (c.first > now) break;
            count += c.second;
        }
        return count > 0;
    }
    int take_events(lptbus::gpio::Event *events, int max) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Edge> edges = bus_edges();
        int64_t now = clock_.peek();
        if (queue_bound > 0) {
            size_t waiting = 0;
            for (size_t i = taken_; i < edges.size() && edges[i].reported <= now; ++i) waiting += !edges[i].lost;
            for (; waiting > queue_bound; ++taken_) waiting -= !edges[taken_].lost;
        }
        int n = 0;
        while (n < max && taken_ < edges.size() && edges[taken_].reported <= now) {
            const Edge &e = edges[taken_++];
            if (e.lost) continue;
            events[n++] = lptbus::gpio::Event{e.t, e.active, e.seqno};
        }
        return n;
    }
    void wait(int64_t deadline) override {
        std::unique_lock<std::mutex> lock(mutex_);
        long n = ++waits_;
        for (;;) {
            if (woken_) {
                woken_ = false;
                if (n == oversleep_at_) clock_.advance(oversleep_ns_);
                return;
            }
            int64_t next = never;
            std::vector<Edge> edges = bus_edges();
            for (size_t i = taken_; i < edges.size(); ++i) {
                if (!edges[i].lost) {
                    next = edges[i].reported;
                    break;
                }
            }
            if (deadline >= 0) next = std::min(next, deadline);
            if (next == never) {
                changed_.wait(lock);
                continue;
            }
            int64_t now = clock_.peek();
            if (next > now) clock_.advance(next - now);
            if (max_lag > 0) {
                seed = seed * 1103515245 + 12345;
                clock_.advance(int64_t((seed >> 8) % uint64_t(max_lag)));
            }
            if (n == oversleep_at_) clock_.advance(oversleep_ns_);
            return;
        }
    }
    void wake() override {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
        changed_.notify_all();
    }
    void release() override {
        released_ = true;
        if (log_fd_ >= 0 && write(log_fd_, "release\n", 8) < 0) perror("log");
    }

private:
    static constexpr int64_t never = INT64_MAX;
    struct Edge {
        int64_t t;
        bool active;
        int64_t reported;
        uint32_t seqno;
        bool lost;
    };
    void add_span(int64_t start, int64_t end) {
        changes_.emplace(start, +1);
        changes_.emplace(end, -1);
        changed_.notify_all();
    }
    // The edges of the bus, from the drive counts, as the kernel reports them.
    std::vector<Edge> bus_edges() const {
        std::vector<Edge> edges;
        int count = 0;
        uint32_t seqno = 0;
        int64_t reported = 0;
        for (auto it = changes_.begin(); it != changes_.end();) {
            int64_t t = it->first;
            int before = count;
            for (; it != changes_.end() && it->first == t; ++it) count += it->second;
            if ((before > 0) == (count > 0)) continue;
            int n = int(edges.size()) + 1;
            auto lost = lost_.find(n);
            auto late = late_.find(n);
            reported = std::max(reported, t + latency + (late != late_.end() ? late->second : 0));
            if (lost == lost_.end() || lost->second) ++seqno;
            edges.push_back(Edge{t, count > 0, reported, seqno, lost != lost_.end()});
        }
        return edges;
    }

    Clock &clock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<int64_t, int> changes_;  // +1 / -1 drivers at a time
    std::map<int, int64_t> late_;
    std::map<int, bool> lost_;
    size_t taken_ = 0;
    bool out_ = false;
    bool woken_ = false;
    std::atomic<long> waits_{0};
    long oversleep_at_ = 0;
    int64_t oversleep_ns_ = 0;
    std::vector<std::pair<int64_t, bool>> outputs_;
    std::atomic<bool> released_{false};
    int log_fd_ = -1;
};

}  // namespace fake

#endif
