// The thread that owns the port: it drives the core (send_frame, the
// monitor receiver on the line interrupt) through the platform layer, and
// nothing else in lptbusd touches the port.
//
// It sleeps in ppoll() on three things only: a descriptor the loop wakes
// when it hands over a frame to send, the port's handler descriptor (a
// threaded back end's handler has written the receive buffer), and the
// port's next due instant (a simulated changer acts). At rest, with a quiet
// line, nothing is due and it sleeps without a time limit.
//
// It keeps the changers' rule: a frame goes out only once the line has
// been quiet for 10 ms, whoever drove it last.
#ifndef LPTBUS_LPTBUSD_BUS_H
#define LPTBUS_LPTBUSD_BUS_H

#include <pthread.h>
#include <stdint.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/wake.h"

namespace lptbus {
namespace daemon {

// How long the line must have been idle before a frame is sent.
constexpr int64_t quiet_line_ns = 10 * 1000 * 1000;

class BusThread {
public:
    struct Event {
        enum Kind { frame, sent } kind = frame;
        std::string bits;
        int64_t at_ms = 0;    // monotonic, when it ended
        int64_t wall_us = 0;  // sent: the first edge; frame: when it ended
        uint64_t token = 0;   // sent: the token given to send()
    };

    BusThread() = default;
    BusThread(const BusThread &) = delete;
    BusThread &operator=(const BusThread &) = delete;

    // Drives the line idle, sets up the receiver and the line interrupt,
    // and starts the thread. False with a one-line `error` when it cannot.
    bool start(std::string *error);
    // Sends `bits` once the line is quiet; an Event::sent with `token`
    // follows. One at a time: the caller waits for that event.
    void send(uint64_t token, const std::string &bits);
    // Takes back the frame of `token` while it still waits for a quiet
    // line: true if it did, and no Event::sent follows; false once it is on
    // its way (its Event::sent follows).
    bool take_back(uint64_t token);
    // Readable while events wait.
    int event_fd() const { return events_ready_.fd(); }
    std::vector<Event> take_events();
    // Ends the thread after any frame under way, with the line idle and the
    // line interrupt removed. Only the first call does anything.
    void stop();

private:
    static void *entry(void *self);
    void run();
    void collect_frames();
    void post(Event e);

    host::WakeFd wake_;          // the loop -> this thread
    host::WakeFd events_ready_;  // this thread -> the loop
    std::mutex mutex_;
    std::deque<Event> events_;
    bool have_send_ = false;
    uint64_t send_token_ = 0;
    std::string send_bits_;
    bool stop_ = false;

    pthread_t thread_{};
    bool started_ = false;
    bool stopped_ = false;

    // On the thread only.
    std::string partial_;        // the frame being read from the ring
    int64_t last_activity_ = 0;  // monotonic ns: the line last seen busy
};

}  // namespace daemon
}  // namespace lptbus

#endif
