// The line's level through time, kept as a list of timestamped edges, and
// a line handler's status reads answered from it.
//
// Where every edge of the line is timestamped as it happens (by the kernel's
// interrupt handler, say), a line handler need not sample the line in real
// time: its reads stand at fixed instants, one read's cost apart from the
// interrupt on, and each is answered with the level at its instant once
// nothing can still arrive from before it. However late the thread that runs
// the handler is scheduled, the poll counts come out as they would on a port
// read back to back at full speed.
#ifndef LPTBUS_PLATFORM_HOST_TIMELINE_H
#define LPTBUS_PLATFORM_HOST_TIMELINE_H

#include <stddef.h>
#include <stdint.h>

#include <deque>

namespace lptbus {
namespace host {

class Timeline {
public:
    // What add() found wrong with an edge (or-ed together; 0: nothing).
    enum {
        edge_late = 1,      // behind a level already given out by level_at()
        edge_repeated = 2,  // to the level the line already had: the edge
                            // between it and the one before was lost
    };

    // The line is `active` from `t` on; nothing before `t` is asked.
    void reset(int64_t t, bool active);

    // An edge: from `t` on the line is `active`. Edges come in time order;
    // one that does not is placed where it belongs.
    int add(int64_t t, bool active);

    // Nothing not yet added can still stand at or before `t`.
    void extend(int64_t t) {
        if (t > horizon_) horizon_ = t;
    }
    // How far the level is known: the last edge or extend(), whichever is later.
    int64_t horizon() const { return horizon_; }

    // The level at `t`: that of the last edge at or before `t`. An edge
    // added later at or before `t` is late.
    bool level_at(int64_t t);
    // The level after the last edge added.
    bool level_now() const { return edges_.empty() ? base_level_ : edges_.back().active; }

    // Drops the edges before `t` that the level at `t` and later does not
    // need: only instants from `t` on are asked from then on.
    void forget_before(int64_t t);
    size_t size() const { return edges_.size(); }

private:
    struct Edge {
        int64_t t;
        bool active;
    };
    std::deque<Edge> edges_;
    bool base_level_ = false;     // before the first edge kept
    int64_t horizon_ = INT64_MIN;
    int64_t given_until_ = INT64_MIN;  // the latest instant level_at() answered
};

// Where the edges of a timeline come from.
class EdgeSource {
public:
    virtual ~EdgeSource() = default;
    // Adds to `timeline` the edges reported so far and moves its horizon
    // on. While the horizon is still before `t`, waits, without spinning,
    // for the next edge or for real time to pass `t` far enough that no
    // edge before it can still be on its way, and adds again. Returns false
    // when it stopped waiting early (the program is ending).
    virtual bool reach(Timeline &timeline, int64_t t) = 0;
};

// The status reads of one line handler: the first stands at the instant
// given to start(), each next one `step_ns` later.
class TimedReads {
public:
    TimedReads(Timeline &timeline, EdgeSource &source, int64_t step_ns)
        : timeline_(timeline), source_(source), step_(step_ns) {}

    void start(int64_t t) { next_ = t; }
    // The level at the next read's instant, waiting for the source while
    // it is not yet known. If the source gives up, the last level known.
    bool read();
    // The instant of the next read: where the handler stands in time.
    int64_t now() const { return next_; }

private:
    Timeline &timeline_;
    EdgeSource &source_;
    int64_t step_;
    int64_t next_ = 0;
};

}  // namespace host
}  // namespace lptbus

#endif
