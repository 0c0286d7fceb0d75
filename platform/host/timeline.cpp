/*
 * Answers what level the line had at an instant from edges sorted by time, with base_level_
 * standing for the time before the first edge kept. TimedReads::read() has the source push the
 * horizon up to its instant, asks level_at(), then moves on by step_. level_at() raises
 * given_until_, by which add() tells a late edge.
 */
#include "platform/host/timeline.h"

#include <algorithm>

namespace lptbus {
namespace host {

void Timeline::reset(int64_t t, bool active) {
    edges_.clear();
    base_level_ = active;
    horizon_ = t;
    given_until_ = INT64_MIN;
}

int Timeline::add(int64_t t, bool active) {
    int found = t <= given_until_ ? edge_late : 0;
    auto at = edges_.end();
    // An edge goes after those of equal t, so of two at 100 the one added last decides
    // level_at(100).
    if (!edges_.empty() && t < edges_.back().t)
        at = std::upper_bound(edges_.begin(), edges_.end(), t, [](int64_t v, const Edge &e) { return v < e.t; });
    bool before = at == edges_.begin() ? base_level_ : std::prev(at)->active;
    if (before == active) found |= edge_repeated;
    edges_.insert(at, Edge{t, active});
    extend(t);
    return found;
}

bool Timeline::level_at(int64_t t) {
    if (t > given_until_) given_until_ = t;
    if (edges_.empty() || t < edges_.front().t) return base_level_;
    if (t >= edges_.back().t) return edges_.back().active;
    auto after = std::upper_bound(edges_.begin(), edges_.end(), t, [](int64_t v, const Edge &e) { return v < e.t; });
    return std::prev(after)->active;
}

void Timeline::forget_before(int64_t t) {
    while (!edges_.empty() && edges_.front().t < t) {
        base_level_ = edges_.front().active;
        edges_.pop_front();
    }
}

bool TimedReads::read() {
    while (timeline_.horizon() < next_) {
        if (!source_.reach(timeline_, next_)) break;
    }
    bool active = timeline_.level_at(next_);
    next_ += step_;
    return active;
}

}  // namespace host
}  // namespace lptbus
