// One MPD client connection as a state machine without I/O: bytes in,
// bytes out. It knows command lists, idle and noidle, the password, and
// the bounds that protect the daemon from a client: the length of a line,
// of a command list, of unread input and of unsent output.
#ifndef LPTBUSD_MPD_SESSION_H
#define LPTBUSD_MPD_SESSION_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lptbusd/mpd/player.h"
#include "lptbusd/mpd/protocol.h"

namespace lptbus {
namespace mpd {

struct SessionLimits {
    size_t max_line = 64 * 1024;             // a longer request line closes the connection
    size_t max_command_list = 1024 * 1024;   // a longer command list closes it too
    size_t max_output = 4 * 1024 * 1024;     // unsent output past this drops the client
    size_t max_input = 256 * 1024;           // unprocessed input past this: stop reading
};

struct SessionConfig {
    std::string password;  // empty: every client may do everything
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();  // the server's start
    SessionLimits limits;
};

class Session {
public:
    Session(Player &player, const SessionConfig &config);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Bytes from the client: every complete line is taken in turn, as far
    // as the state allows (a command waiting for the changer holds the
    // lines after it).
    void receive(std::string_view bytes);
    // The client's end of input: what waits is still answered, then the
    // session ends.
    void end_of_input();
    // A change seen by the daemon, as subsystem bits: it wakes an idle
    // whose subsystems it touches, and is kept for the next idle otherwise.
    void notify(unsigned subsystems);

    // The bytes to send, and how many were sent.
    const std::string &output() const { return out_; }
    void sent(size_t bytes);
    // Called whenever output is added outside receive() (an action done,
    // an idle woken), so that the I/O layer can start writing.
    void on_output(std::function<void()> callback) { on_output_ = std::move(callback); }

    // The connection is to be closed once the output is sent (close, a
    // command during idle, a bound passed, the input ended).
    bool finished() const { return finished_; }
    // The client did not read: close at once, without sending the rest.
    bool overflowed() const { return overflowed_; }
    // Too much unprocessed input waits: stop reading until it is taken.
    bool input_full() const { return in_.size() >= config_.limits.max_input; }
    bool idling() const { return idle_; }

    // Used by the command handlers.
    Player &player() { return player_; }
    bool tag_enabled(const std::string &tag) const;
    void set_tags(std::vector<std::string> tags) { tags_ = std::move(tags); }
    const std::vector<std::string> &tags() const { return tags_; }
    size_t binary_limit = 8192;
    bool permitted() const { return authenticated_; }
    long long uptime_seconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - config_.started)
            .count();
    }

private:
    struct Alive {
        Session *session;
    };
    void pump();
    void take_line(std::string line);
    bool run_next();  // false: a command is waiting for its action
    void finish_run();
    void begin_idle(unsigned mask);
    void end_idle(unsigned fired);
    void append(std::string_view bytes);
    void outside_output();
    void resume();  // the waiting command's action is done

    Player &player_;
    SessionConfig config_;
    std::shared_ptr<Alive> alive_;
    std::string in_, out_;
    size_t out_sent_ = 0;
    bool authenticated_;
    bool finished_ = false, overflowed_ = false, input_ended_ = false;
    bool in_pump_ = false, in_handler_ = false;

    // A command list being collected.
    bool collecting_ = false, list_ok_ = false;
    size_t list_bytes_ = 0;
    std::vector<std::string> list_;

    // Commands being run: a single one or a whole list.
    bool running_ = false, run_is_list_ = false, run_list_ok_ = false;
    std::vector<std::string> run_;
    size_t run_index_ = 0;
    bool waiting_ = false;         // the current command waits for its action
    bool result_arrived_ = false;  // its action is done
    std::optional<Error> result_;
    std::string result_command_;

    bool idle_ = false;
    unsigned idle_mask_ = 0, pending_ = 0;
    std::vector<std::string> tags_;
    std::function<void()> on_output_;

    friend struct Call;
};

}  // namespace mpd
}  // namespace lptbus

#endif
