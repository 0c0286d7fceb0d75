#include "lptbusd/mpd/session.h"

#include <algorithm>

#include "lptbusd/mpd/commands.h"

namespace lptbus {
namespace mpd {

namespace {

// The position is the bit number: "player" has index 4 and so bit 16. Each bit of sub_all needs a
// name here, because end_idle() passes the result of subsystem_name() to append() without a null
// check.
const char *const subsystem_names[] = {"database", "update",  "stored_playlist", "playlist", "player",
                                       "mixer",    "output",  "options",         "partition", "sticker",
                                       "subscription", "message", "neighbor",     "mount"};

// MPD's requests begin with a command's name in lower case; anything else
// (an HTTP request line or header, a blank line) is no MPD client.
bool is_request(const std::string &line) { return !line.empty() && line[0] >= 'a' && line[0] <= 'z'; }

// "GET / HTTP/1.1", or a header line such as "Host: localhost:6600".
bool looks_like_http(const std::string &line) {
    size_t space = line.find(' ');
    if (space != std::string::npos && line.find(" HTTP/1.", space) != std::string::npos)
        return true;
    size_t colon = line.find(':');
    return colon != std::string::npos && colon > 0 && colon + 1 < line.size() && line[colon + 1] == ' ' &&
           line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-") == colon;
}

// An emptied buffer that a large reply, command list or burst of input
// made grow gives its memory back: an idle connection holds a few KiB, not
// the largest reply it ever had.
void empty(std::string &buffer) {
    if (buffer.capacity() > Session::kept_buffer)
        std::string().swap(buffer);
    else
        buffer.clear();
}

}  // namespace

bool LogLimiter::take(int64_t now_ms, unsigned *left_out) {
    if (now_ms < next_ms_) {
        ++left_out_;
        return false;
    }
    *left_out = left_out_;
    left_out_ = 0;
    next_ms_ = now_ms + period_ms_;
    return true;
}

int64_t PasswordGuard::failed(int64_t now_ms) {
    constexpr unsigned doublings = 4;  // up to 16 times the first wait
    if (now_ms >= quiet_from_)
        strikes_ = 0;
    int64_t wait = first_ms_ << std::min(strikes_, doublings);
    ++strikes_;
    // The count of wrong passwords in a row ends after a quiet spell as
    // long as the longest wait.
    quiet_from_ = now_ms + wait + (first_ms_ << doublings);
    return wait;
}

const char *subsystem_name(unsigned bit) {
    for (unsigned i = 0; i < sizeof subsystem_names / sizeof *subsystem_names; ++i)
        if (bit == (1u << i))
            return subsystem_names[i];
    return nullptr;
}

// Zero stands for an unknown name, which run_next() reports as an unrecognized event.
unsigned subsystem_bit(std::string_view name) {
    for (unsigned i = 0; i < sizeof subsystem_names / sizeof *subsystem_names; ++i)
        if (name == subsystem_names[i])
            return 1u << i;
    return 0;
}

Session::Session(Player &player, const SessionConfig &config)
    : player_(player), config_(config), alive_(std::make_shared<Alive>(Alive{this})),
      authenticated_(config.password.empty()) {
    set_tags(all_tag_types());
    append(std::string("OK MPD ") + protocol_version + "\n");
}

Session::~Session() {
    alive_->session = nullptr;
    out_.clear();
    out_sent_ = 0;
    account();
}

bool Session::tag_enabled(const std::string &tag) const {
    // Tag names compare without regard to case. The sizes are compared first, as std::equal would
    // otherwise read past the end of a shorter tag.
    for (auto &t : tags_)
        if (t.size() == tag.size() && std::equal(t.begin(), t.end(), tag.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return true;
    return false;
}

void Session::set_tags(std::vector<std::string> tags) {
    static_assert(tag_type_count <= 64, "the tags' bits fit in tag_mask_");
    tags_ = std::move(tags);
    tag_mask_ = 0;
    for (const std::string &t : tags_)
        if (TagType type = parse_tag_name(t); type != TagType::count)
            tag_mask_ |= uint64_t(1) << static_cast<unsigned>(type);
}

size_t Session::binary_chunk() const {
    // Room for the reply's lines beside the chunk within the output bound.
    const size_t max = config_.limits.max_output;
    return std::min(binary_limit, max > 2048 ? max - 1024 : max / 2);
}

void Session::log(const std::string &line) const {
    if (config_.log)
        config_.log(config_.name + ": " + line);
}

void Session::account() {
    size_t held = out_.size() - out_sent_;
    if (config_.budget) {
        config_.budget->held -= counted_;
        config_.budget->held += held;
    }
    counted_ = held;
}

void Session::overflow() {
    // Dropped without the rest: what it holds goes at once.
    overflowed_ = true;
    finished_ = true;
    empty(out_);
    out_sent_ = 0;
    account();
}

void Session::append(std::string_view bytes) {
    if (overflowed_)
        return;
    size_t held = out_.size() - out_sent_ + bytes.size();
    bool all_past = config_.budget && config_.budget->held - counted_ + held > config_.budget->limit;
    if (held > config_.limits.max_output || all_past) {
        overflow();
        return;
    }
    out_.append(bytes);
    account();
}

void Session::sent(size_t bytes) {
    out_sent_ += bytes;
    if (out_sent_ >= out_.size()) {
        empty(out_);
        out_sent_ = 0;
    } else if (out_sent_ > 64 * 1024 && out_sent_ * 2 > out_.size()) {
        out_.erase(0, out_sent_);
        out_sent_ = 0;
    }
    account();
}

// Tells the owner about output that arose outside its own call to receive(), after which no flush
// would otherwise follow.
void Session::outside_output() {
    if (on_output_)
        on_output_();
}

void Session::receive(std::string_view bytes) {
    if (finished_)
        return;
    in_.append(bytes);
    pump();
}

void Session::end_of_input() {
    input_ended_ = true;
    // A command still running may finish first; pump() ends the session after it.
    if (!running_)
        finished_ = true;
}

void Session::pump() {
    if (in_pump_)
        return;
    in_pump_ = true;
    size_t taken = 0;
    while (!finished_ && !running_) {
        size_t nl = in_.find('\n', taken);
        if (nl == std::string::npos) {
            if (in_.size() - taken > config_.limits.max_line)
                finished_ = true;  // a line without end, past any sane length
            break;
        }
        if (nl - taken > config_.limits.max_line) {
            finished_ = true;
            break;
        }
        std::string line = in_.substr(taken, nl - taken);
        taken = nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        take_line(std::move(line));
    }
    in_.erase(0, taken);
    if (finished_ || in_.empty())
        empty(in_);
    if (input_ended_ && !running_)
        finished_ = true;
    in_pump_ = false;
}

void Session::take_line(std::string line) {
    if (!is_request(line)) {
        // As MPD: not a request, not an MPD client. A web page that
        // posts to the port gets nothing done.
        finished_ = true;
        unsigned left_out = 0;
        if (looks_like_http(line) && config_.http_log && config_.http_log->take(config_.now_ms(), &left_out))
            log("closed a connection from " + peer_ + " that spoke HTTP" +
                (left_out ? " (and " + std::to_string(left_out) + " more since the last line)" : ""));
        return;
    }
    if (idle_) {
        Tokens t = tokenize(line);
        if (t.ok && t.words.size() == 1 && t.words[0] == "noidle") {
            end_idle(0);
        } else {
            // Any other command while idling ends the connection, as MPD does.
            finished_ = true;
        }
        return;
    }
    if (collecting_) {
        if (line == "command_list_end") {
            collecting_ = false;
            run_ = std::move(list_);
            list_.clear();
            start_run(true, list_ok_);
            return;
        }
        ++list_commands_;
        if (list_.size() + line.size() + 1 > config_.limits.max_command_list ||
            list_commands_ > config_.limits.max_list_commands) {
            finished_ = true;
            empty(list_);
            return;
        }
        list_ += line;
        list_ += '\n';
        return;
    }
    Tokens t = tokenize(line);
    if (t.ok && !t.words.empty()) {
        const std::string &name = t.words[0];
        if (name == "command_list_begin" || name == "command_list_ok_begin") {
            if (t.words.size() > 1) {
                append(ack_line({Ack::arg, "too many arguments for \"" + name + "\""}, 0, name));
                return;
            }
            collecting_ = true;
            list_ok_ = name == "command_list_ok_begin";
            list_commands_ = 0;
            list_.clear();
            return;
        }
        if (name == "command_list_end") {
            append(ack_line({Ack::not_list, "not in a command list"}, 0, name));
            return;
        }
        if (name == "noidle" && t.words.size() == 1)
            return;  // not idling: nothing to end, and no answer
    }
    run_ = std::move(line);
    run_ += '\n';
    start_run(false, false);
}

void Session::start_run(bool list, bool list_ok) {
    running_ = true;
    run_is_list_ = list;
    run_list_ok_ = list_ok;
    run_at_ = 0;
    run_index_ = 0;
    while (running_ && run_next()) {
    }
}

// Runs the command at run_at_. Returns true when the run may go on at once.
bool Session::run_next() {
    if (finished_ || overflowed_) {
        // The connection is over (closed, or past its output bound): the
        // rest of a list would only make output nobody gets.
        finish_run();
        return false;
    }
    if (run_at_ >= run_.size()) {
        end_run();
        return false;
    }
    const unsigned index = static_cast<unsigned>(run_index_);
    size_t end = run_.find('\n', run_at_);
    Tokens t = tokenize(std::string_view(run_).substr(run_at_, end - run_at_));
    auto abort_run = [&](const Error &e, std::string_view name) {
        append(ack_line(failed(e), index, name));
        finish_run();
        return false;
    };
    if (!t.ok)
        return abort_run({Ack::arg, t.error}, "");
    if (t.words.empty())
        return abort_run({Ack::unknown, "No command given"}, "");
    const std::string name = t.words[0];
    const Command *cmd = find_command(name);
    if (!cmd)
        return abort_run({Ack::unknown, "unknown command \"" + name + "\""}, name);
    const int nargs = static_cast<int>(t.words.size()) - 1;
    if (!authenticated_ && cmd->needs_permission)
        return abort_run({Ack::permission, "you don't have permission for \"" + name + "\""}, name);
    if (nargs < cmd->min_args)
        return abort_run({Ack::arg, "too few arguments for \"" + name + "\""}, name);
    if (cmd->max_args >= 0 && nargs > cmd->max_args)
        return abort_run({Ack::arg, "too many arguments for \"" + name + "\""}, name);

    if (name == "close") {
        finished_ = true;
        finish_run();
        return false;
    }
    if (name == "idle" || name == "noidle") {
        if (run_is_list_)
            return abort_run({Ack::arg, "\"" + name + "\" is not allowed in a command list"}, name);
        if (name == "noidle") {  // not idling: no answer
            finish_run();
            return false;
        }
        unsigned mask = 0;
        for (int i = 1; i <= nargs; ++i) {
            unsigned bit = subsystem_bit(t.words[i]);
            if (!bit)
                return abort_run({Ack::arg, "Unrecognized idle event: " + t.words[i]}, name);
            mask |= bit;
        }
        finish_run();
        begin_idle(mask ? mask : sub_all);
        return false;
    }
    if (name == "password") {
        if (config_.password.empty() || t.words[1] == config_.password)
            authenticated_ = true;
        else
            return wrong_password(name);
    }

    std::vector<std::string> args(t.words.begin() + 1, t.words.end());
    std::string reply;
    Call call{*this, args, reply, std::nullopt, false};
    result_arrived_ = false;
    result_.reset();
    result_command_ = name;
    waiting_ = true;
    in_handler_ = true;
    if (cmd->handler)
        cmd->handler(call);
    in_handler_ = false;
    if (call.pending && !result_arrived_) {
        // The answer comes with the action's end; what the handler wrote
        // stays for it (nothing, for the actions).
        keep_before_wait();
        return false;
    }
    waiting_ = false;
    std::optional<Error> error = call.pending ? result_ : call.error;
    if (error)
        return abort_run(*error, name);
    answered(reply);
    run_at_ = end + 1;
    ++run_index_;
    return true;
}

void Session::answered(std::string_view reply) {
    last_reply_at_ = out_.size();
    append(reply);
    if (run_list_ok_)
        append("list_OK\n");
}

// A run that waits: what it answered so far may go out meanwhile, so what
// it changed is kept first; a failure is told at the run's end.
void Session::keep_before_wait() {
    if (std::optional<Error> e = player_.save(); e && !unsaved_)
        unsaved_ = std::move(e);
}

// Writes what the run's commands changed; the error when that, or a save
// before one of its waits, failed.
std::optional<Error> Session::keep_run() {
    std::optional<Error> error = std::move(unsaved_);
    unsaved_.reset();
    if (std::optional<Error> e = player_.save(); e && !error)
        error = std::move(e);
    return error;
}

// A run that ends on the error `e` of one of its commands: the changes of
// those before it are kept all the same, and a failure to keep them is
// told in the same ACK, as the client was told those commands were done.
Error Session::failed(Error e) {
    if (std::optional<Error> unsaved = keep_run())
        e.message += "; " + unsaved->message;
    return e;
}

// The run's changes are kept before its OK goes out. When they cannot be,
// its last command is answered with the error instead of its reply (the
// edit is done, as the error says, but not kept).
void Session::end_run() {
    std::optional<Error> error = keep_run();
    if (!error) {
        append("OK\n");
    } else if (!overflowed_) {
        if (run_index_ > 0 && last_reply_at_ <= out_.size()) {
            out_.resize(last_reply_at_);
            account();
        }
        append(ack_line(*error, static_cast<unsigned>(run_index_ ? run_index_ - 1 : 0), result_command_));
    }
    finish_run();
}

// A wrong password is told in the log and answered after the guard's wait,
// during which the connection's next lines wait too.
bool Session::wrong_password(const std::string &name) {
    const Error error{Ack::password, "incorrect password"};
    int64_t now = config_.now_ms();
    unsigned left_out = 0;
    if (!config_.guard || config_.guard->log.take(now, &left_out))
        log("wrong password from " + peer_ +
            (left_out ? " (and " + std::to_string(left_out) + " more since the last line)" : ""));
    int64_t wait = config_.guard ? config_.guard->failed(now) : 0;
    if (wait <= 0 || !config_.after) {
        append(ack_line(error, static_cast<unsigned>(run_index_), name));
        finish_run();
        return false;
    }
    result_arrived_ = false;
    result_.reset();
    result_command_ = name;
    waiting_ = true;
    keep_before_wait();
    Done done = later();
    config_.after(wait, [done, error] { done(error); });
    return false;
}

// However a run ends, what its commands changed is kept (a failed save
// is the player's to log; end_run answers it).
void Session::finish_run() {
    player_.save();
    running_ = false;
    waiting_ = false;
    unsaved_.reset();
    empty(run_);
    run_at_ = 0;
    run_index_ = 0;
}

void Session::begin_idle(unsigned mask) {
    idle_ = true;
    idle_mask_ = mask;
    // Changes seen since they were last reported answer the idle at once, so none is lost between
    // two idles.
    if (pending_ & idle_mask_)
        end_idle(pending_ & idle_mask_);
}

// Reports the bits of fired in order and ends with OK; noidle passes 0 and gets the OK alone. The
// loop stops at the first bit outside sub_all, so that mask must have no gaps from bit 0 up.
void Session::end_idle(unsigned fired) {
    for (unsigned bit = 1; bit & sub_all; bit <<= 1) {
        if (fired & bit) {
            append("changed: ");
            append(subsystem_name(bit));
            append("\n");
        }
    }
    // Only what was reported is cleared. With player (16) and mixer (32) pending and an idle on
    // player, 32 stays for a later idle.
    pending_ &= ~fired;
    append("OK\n");
    idle_ = false;
    idle_mask_ = 0;
}

void Session::notify(unsigned subsystems) {
    // Kept even when the client is not idling, for its next idle.
    pending_ |= subsystems & sub_all;
    if (idle_ && (pending_ & idle_mask_)) {
        end_idle(pending_ & idle_mask_);
        pump();  // a noidle may already wait behind the idle
        outside_output();
    }
}

Player &Call::player() { return session.player(); }

Done Call::later() {
    pending = true;
    return session.later();
}

Done Session::later() {
    std::weak_ptr<Session::Alive> weak = alive_;
    return [weak](std::optional<Error> error) {
        auto alive = weak.lock();
        if (!alive || !alive->session)
            return;  // the client has gone: nobody waits for the answer
        Session &s = *alive->session;
        if (!s.waiting_ || s.result_arrived_)
            return;
        s.result_arrived_ = true;
        s.result_ = std::move(error);
        if (!s.in_handler_)
            s.resume();
    };
}

void Session::resume() {
    waiting_ = false;
    if (result_) {
        append(ack_line(failed(*result_), static_cast<unsigned>(run_index_), result_command_));
        finish_run();
    } else {
        answered("");
        size_t end = run_.find('\n', run_at_);
        run_at_ = end == std::string::npos ? run_.size() : end + 1;
        ++run_index_;
        while (running_ && run_next()) {
        }
    }
    pump();
    outside_output();
}

}  // namespace mpd
}  // namespace lptbus
