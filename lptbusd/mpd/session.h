// One MPD client connection as a state machine without I/O: bytes in,
// bytes out. It knows command lists, idle and noidle, the password, and
// the bounds that protect the daemon from a client: the length of a line,
// of a command list, of unread input and of unsent output.
#ifndef LPTBUSD_MPD_SESSION_H
#define LPTBUSD_MPD_SESSION_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lptbusd/mpd/filter.h"
#include "lptbusd/mpd/player.h"
#include "lptbusd/mpd/protocol.h"

namespace lptbus {
namespace mpd {

// The bounds of one connection; each is a setting of lptbusd (front_end.h).
struct SessionLimits {
    size_t max_line = 64 * 1024;             // a longer request line closes the connection
    size_t max_command_list = 1024 * 1024;   // a command list of more bytes closes it too,
    size_t max_list_commands = 16384;        // and one of more commands
    size_t max_output = 4 * 1024 * 1024;     // unsent output past this drops the client
    size_t max_input = 256 * 1024;           // unprocessed input past this: stop reading
};

// The output held for all clients of all servers together: a client whose
// output would take the total past `limit` is dropped, as a slow one is.
struct OutputBudget {
    size_t limit = 64 * 1024 * 1024;
    size_t held = 0;
};

// Lines of the log for an event that a client may repeat at will: the
// first at once, then at most one a period, telling how many were left out.
class LogLimiter {
public:
    explicit LogLimiter(int64_t period_ms = 10000) : period_ms_(period_ms) {}
    // Whether to log the event at `now_ms`; *left_out: the events not
    // logged since the last line.
    bool take(int64_t now_ms, unsigned *left_out);

private:
    int64_t period_ms_;
    int64_t next_ms_ = INT64_MIN;
    unsigned left_out_ = 0;
};

// Slows down guessing: a wrong password is answered after a wait, and each
// further wrong one (on any connection) before a quiet spell doubles the
// wait, up to 16 times the first. A right password is never held.
class PasswordGuard {
public:
    explicit PasswordGuard(int64_t first_wait_ms) : first_ms_(first_wait_ms) {}
    // A wrong password at `now_ms`: how long to hold its answer.
    int64_t failed(int64_t now_ms);
    LogLimiter log;

private:
    int64_t first_ms_;
    unsigned strikes_ = 0;
    int64_t quiet_from_ = INT64_MIN;
};

struct SessionConfig {
    std::string password;  // empty: every client may do everything
    std::string name = "MPD server";  // for the log: "MPD server for player 1"
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();  // the server's start
    SessionLimits limits;
    // Shared by the sessions of every server; null: no common bound, no
    // wait after a wrong password.
    std::shared_ptr<OutputBudget> budget;
    std::shared_ptr<PasswordGuard> guard;
    std::shared_ptr<LogLimiter> http_log;
    // The loop's services: run `fire` in `ms` (null: never wait), the
    // time in ms, and a line for the log (null: none).
    std::function<void(int64_t ms, std::function<void()> fire)> after;
    std::function<int64_t()> now_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    std::function<void(const std::string &)> log;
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

    // The bytes still to send, and how many of them were sent.
    std::string_view output() const { return std::string_view(out_).substr(out_sent_); }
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
    // The memory its buffers hold. Each emptied buffer keeps at most
    // kept_buffer bytes.
    size_t held_bytes() const { return in_.capacity() + out_.capacity() + list_.capacity() + run_.capacity(); }
    static constexpr size_t kept_buffer = 16 * 1024;

    // Who the client is, for the log ("127.0.0.1:40312").
    void set_peer(std::string peer) { peer_ = std::move(peer); }

    // Used by the command handlers.
    Player &player() { return player_; }
    bool tag_enabled(const std::string &tag) const;
    // The same by type, as the library's songs know their tags' types.
    bool tag_enabled(TagType type) const {
        return type != TagType::count && ((tag_mask_ >> static_cast<unsigned>(type)) & 1);
    }
    void set_tags(std::vector<std::string> tags);
    const std::vector<std::string> &tags() const { return tags_; }
    size_t binary_limit = 8192;
    // The largest binary chunk a reply may carry: the binary limit, within
    // the output bound.
    size_t binary_chunk() const;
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
    void start_run(bool list, bool list_ok);
    bool run_next();  // false: a command is waiting for its action
    bool wrong_password(const std::string &name);
    void finish_run();
    void answered(std::string_view reply);  // a command's reply, and its list_OK
    void end_run();  // the run's changes kept, then its OK
    std::optional<Error> keep_run();
    Error failed(Error e);
    void keep_before_wait();
    Done later();  // the end of the action the current command waits for
    void begin_idle(unsigned mask);
    void end_idle(unsigned fired);
    void append(std::string_view bytes);
    void overflow();
    void account();  // tells the budget what this session holds
    void log(const std::string &line) const;
    void outside_output();
    void resume();  // the waiting command's action is done

    Player &player_;
    SessionConfig config_;
    std::shared_ptr<Alive> alive_;
    std::string in_, out_;
    size_t out_sent_ = 0;
    size_t counted_ = 0;  // what the budget holds of this session's output
    std::string peer_ = "a client";
    bool authenticated_;
    bool finished_ = false, overflowed_ = false, input_ended_ = false;
    bool in_pump_ = false, in_handler_ = false;

    // A command list being collected: its lines, each ended by '\n', so
    // that a command costs its bytes and no more.
    bool collecting_ = false, list_ok_ = false;
    size_t list_commands_ = 0;
    std::string list_;

    // Commands being run: a single one or a whole list, as lines.
    bool running_ = false, run_is_list_ = false, run_list_ok_ = false;
    std::string run_;
    size_t run_at_ = 0;     // where the current command's line begins
    size_t run_index_ = 0;  // its index in the list
    bool waiting_ = false;         // the current command waits for its action
    bool result_arrived_ = false;  // its action is done
    std::optional<Error> result_;
    std::string result_command_;  // the name of the command run last
    size_t last_reply_at_ = 0;    // where the last command's reply begins in out_
    std::optional<Error> unsaved_;  // what a save before a wait could not keep

    bool idle_ = false;
    unsigned idle_mask_ = 0, pending_ = 0;
    std::vector<std::string> tags_;
    uint64_t tag_mask_ = 0;  // tags_ as bits of TagType
    std::function<void()> on_output_;

    friend struct Call;
};

}  // namespace mpd
}  // namespace lptbus

#endif
