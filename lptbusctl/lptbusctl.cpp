// lptbusctl: the command-line client of lptbusd. See lptbusctl(1).
#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cli/printable.h"
#include "cli/standard_options.h"
#include "lptbusd/json_input.h"
#include "lptbusd/mpd/catalogue.h"
#include "lptbusd/protocol.h"
#include "lptbusd/socket_folder.h"
#include "state/model.h"
#include "vocab/command.h"

using nlohmann::json;
using namespace lptbus::daemon;

namespace {

// Turns the command line into one JSON request to a daemon on a Unix socket and its answer into
// text and an exit status. main checks the words before it connects, so a usage error needs no
// running daemon. Connection then opens the socket, checks the greeting, and carries one JSON
// object per line each way. talk prints the answers for status, send and watch and hands a scan to
// scan(), while catalogue() makes its own requests, one per player. Errors met on the way end the
// process through fail() or bad_usage(), so the callers have no error returns to pass on.
const char *program = "lptbusctl";

// Exit statuses.
constexpr int answered = 0, unanswered = 1, usage_error = 2, refused = 3;

// How long lptbusd may take to answer, by default: the greeting, a status,
// a watch; a send's answer may take its tries on top (see main).
constexpr long default_wait_s = 10;

// The limits and defaults in this text are typed by hand: a change to default_wait_s, to the
// ranges main gives whole(), or to the exit statuses has to be made here too.
const char help_text[] =
    "Usage: lptbusctl [OPTION]... status\n"
    "  or:  lptbusctl [OPTION]... send COMMAND [PARAMS]...\n"
    "  or:  lptbusctl [OPTION]... send BITS\n"
    "  or:  lptbusctl [OPTION]... watch\n"
    "  or:  lptbusctl [OPTION]... scan [SLOT]\n"
    "  or:  lptbusctl [OPTION]... catalogue\n"
    "Talk to lptbusd, the daemon that owns the bus: show what every player is\n"
    "doing, send a command (the words and bit strings of buscmd) and print its\n"
    "answer, or watch the frames on the line and the changes of state. scan\n"
    "checks a player's magazine (one slot, or all) and shows its progress until\n"
    "it ends; catalogue prints a catalogue of the discs lptbusd knows, with the\n"
    "names the catalogue file gives, to fill in.\n"
    "\n"
    "  -p, --player=N      the player a command goes to, 1 to 3 (1); for status,\n"
    "                      only that player\n"
    "  -j, --json          print the daemon's JSON objects as they are\n"
    "  -r, --raw           print bit strings only (watch: every frame, as busmon)\n"
    "  -n, --count=N       watch: end after N frames\n"
    "  -t, --timeout=MS    send: how long each try waits for the answer (1000)\n"
    "  -w, --wait=SECONDS  give up when lptbusd has not answered in this time (10;\n"
    "                      for send, two tries and a disc change more)\n"
    "      --rescan        scan: ask everything again, every track's length too\n"
    "  -c, --catalogue=FILE  catalogue: the catalogue (LPTBUS_MPD_CATALOGUE, else\n"
    "                      ~/.config/lptbus/catalogue.toml if there is one)\n"
    "  -s, --socket=PATH   the daemon's socket (LPTBUS_SOCKET, else\n"
    "                      $XDG_RUNTIME_DIR/lptbus/lptbusd.sock, else\n"
    "                      /run/lptbus/lptbusd.sock)\n"
    "  -h, --help          display this help and exit\n"
    "  -V, --version       output version information and exit\n"
    "\n"
    "Exit status of send: 0 when the player answered, 1 when it did not (or the\n"
    "command could not be sent), 2 on a usage error or when lptbusd cannot be\n"
    "reached or does not answer, 3 when the player refused the command (an error\n"
    "reply such as invalid_disc). Of scan: 0 when it ended whole, 1 when it ended\n"
    "unfinished (the player did not answer, or refused).\n";
const lptbus::cli::Program program_info = {"lptbusctl", help_text};

[[noreturn]] void bad_usage(const std::string &why) { lptbus::cli::usage_error(program_info, why, usage_error); }

// Ends the process with `status`. Being noreturn, it lets callers go on after a failed test with
// no return of their own.
[[noreturn]] void fail(int status, const std::string &why) {
    // Flushed first, so that output already printed comes before the message when both streams go
    // to the same place.
    fflush(stdout);
    fprintf(stderr, "%s: %s\n", program, lptbus::cli::printable(why).c_str());
    exit(status);
}

// Reads a decimal number that must fill the whole text and lie in lo to hi. `*out` is written only
// on success, so a caller's default stays as it was when this returns false.
bool whole(const char *text, long lo, long hi, long *out) {
    char *end = nullptr;
    // strtol leaves errno alone when it succeeds, so an old error would otherwise read as an
    // overflow.
    errno = 0;
    long v = strtol(text, &end, 10);
    // `end == text` catches text with no digits, the empty string included; `*end` catches a tail,
    // as in "12x".
    if (errno || end == text || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Every line reaches a pipe as it is written; a write that fails ends the
// program with status 1.
void put_as_is(const std::string &line) {
    if (fputs(line.c_str(), stdout) == EOF || fputc('\n', stdout) == EOF || fflush(stdout) == EOF)
        fail(1, std::string("write error: ") + strerror(errno));
}

// What comes from the daemon reaches no terminal raw: control bytes are
// escaped as the tools escape them.
void put(const std::string &line) { put_as_is(lptbus::cli::printable(line)); }

// Who may own the socket's folder: this user, root, and the system
// service's account.
std::vector<uid_t> trusted_owners() {
    std::vector<uid_t> owners = {getuid(), geteuid(), 0};
    // On a machine without that account getpwnam gives null, and the list stays at the two user
    // ids and root.
    if (const struct passwd *service = getpwnam("lptbus")) owners.push_back(service->pw_uid);
    return owners;
}

// Picks the socket in the order -s, LPTBUS_SOCKET, the user's runtime folder, the system path. An
// empty variable counts as unset.
std::string client_socket_path(const std::string &given) {
    if (!given.empty()) return given;
    if (const char *path = getenv("LPTBUS_SOCKET"); path && *path) return path;
    struct stat st;
    if (const char *dir = getenv("XDG_RUNTIME_DIR"); dir && *dir) {
        std::string user = std::string(dir) + "/lptbus/lptbusd.sock";
        // The user's socket wins when it exists, and also when neither exists, so that the error
        // from connect then names the user's path. The system path is taken here only if it alone
        // is there.
        if (stat(user.c_str(), &st) == 0 || stat(system_socket_path, &st) != 0) return user;
    }
    return system_socket_path;
}

double now_s() {
    struct timespec ts;
    // The monotonic clock, since these times serve as deadlines: setting the wall clock must
    // neither cut a wait short nor draw it out.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// One connection for the life of the process. open() comes first and reads the greeting; after it,
// request() sends a line and next() takes the objects in the order they arrive. A time-out, a lost
// connection or bad JSON ends the process inside these methods, so what next() returns is a JSON
// object.
class Connection {
public:
    explicit Connection(long wait_s) : wait_s_(wait_s) {}

    void open(const std::string &path) {
        path_ = path;
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        // Must come before the copy, which takes the closing NUL too: with the 108 bytes Linux
        // gives sun_path, a path of 107 characters is the longest that fits.
        if (path.size() >= sizeof addr.sun_path) fail(usage_error, "socket path too long (" + path + ")");
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        // Only through a folder that nobody else can change: another user
        // could have put a socket of their own there. (A socket that is
        // not there at all is met by connect's own error below.)
        struct stat st;
        std::string why;
        if (lstat(path.c_str(), &st) == 0 && !folder_is_safe(socket_folder(path), trusted_owners(), &why))
            fail(usage_error, "not a safe folder for the socket: " + why);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) fail(usage_error, std::string("cannot make a socket (") + strerror(errno) + ")");
        // A daemon that is stopped takes no connection once its backlog is
        // full, and reads no request: neither waits longer than the rest.
        struct timeval limit = {time_t(wait_s_), 0};
        // On Linux this limit covers connect as well as send on a Unix socket, and running out
        // shows as EAGAIN, which both places turn into no_answer(). A later wait_for() does not
        // change it.
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            // Copied at once, because building the message below may change errno.
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) no_answer();
            fail(usage_error, "lptbusd is not running at " + path + " (" + strerror(err) +
                                  "): start it with 'lptbusd &' or 'systemctl --user start lptbusd'");
        }
        // The daemon speaks first. The greeting has to be taken off the stream here, or the first
        // next() after a request would return it as the answer.
        json hello = next();
        if (hello.value("class", "") == "error") fail(usage_error, "lptbusd: " + hello.value("message", ""));
        if (hello.value("class", "") != "version") fail(usage_error, path + ": not lptbusd");
        // A greeting without the number counts as protocol 0. Only the major number is compared.
        if (hello.value("proto_major", 0) != proto_major)
            fail(usage_error, path + ": lptbusd speaks protocol " + std::to_string(hello.value("proto_major", 0)) +
                                  ", this lptbusctl " + std::to_string(proto_major));
    }

    void request(const json &o) {
        // The newline ends the request. dump() writes a newline inside a string as \n, so the only
        // raw one is this last.
        std::string line = o.dump() + "\n";
        size_t done = 0;
        while (done < line.size()) {
            // send may take just part of the line, hence the loop over `done`. MSG_NOSIGNAL makes
            // a closed peer an EPIPE error, reported below, where SIGPIPE would kill the process
            // without a message.
            ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) no_answer();
            if (n < 0) fail(usage_error, std::string("lost lptbusd (") + strerror(errno) + ")");
            done += size_t(n);
        }
    }

    // From now on an answer may take `seconds` (a send's tries), and
    // after it none (a watch's events come when they come; 0).
    void wait_for(long seconds) { wait_s_ = seconds; }

    // The next object; the raw line in `line`.
    json next(std::string *line = nullptr) {
        // One deadline for the whole object, fixed on entry: bytes that trickle in or a signal do
        // not extend it. Each call starts a new one, so wait_for() must be called before the
        // next() it is meant for.
        double until = now_s() + double(wait_s_);
        for (;;) {
            // The buffer is looked at before the socket, as one read can bring several lines. With
            // two whole lines read at once, the second call returns without polling, however late
            // it is.
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string text = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                // The depth is tested before the parser sees the text. Too deep gives a null value
                // and bad syntax a discarded one (the `false` turns exceptions off); the next line
                // refuses both.
                json o = json_deeper_than(text, max_json_depth) ? json() : json::parse(text, nullptr, false);
                if (o.is_discarded() || !o.is_object()) fail(usage_error, "lptbusd sent something that is not JSON");
                if (line) *line = text;
                return o;
            }
            // With a wait of 0 the poll is skipped and read blocks until something comes.
            if (wait_s_ > 0) {
                double left = until - now_s();
                struct pollfd p = {fd_, POLLIN, 0};
                // The 1 ms added makes up for the cut to whole milliseconds: with 0.0004 s left
                // the product is cut to 0, and poll would return at once and report a time-out too
                // early. A deadline already past counts as not ready.
                int ready = left > 0 ? poll(&p, 1, int(left * 1000) + 1) : 0;
                if (ready < 0 && errno == EINTR) continue;
                if (ready == 0) no_answer();
            }
            char chunk[65536];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail(usage_error, std::string("lost lptbusd (") + strerror(errno) + ")");
            // End of stream is an error even with part of a line in the buffer: an object counts
            // only once its newline has come.
            if (n == 0) fail(usage_error, "lptbusd closed the connection");
            buffer_.append(chunk, size_t(n));
        }
    }

private:
    [[noreturn]] void no_answer() {
        fail(usage_error, "no answer from lptbusd at " + path_ + " in " + std::to_string(wait_s_) + " s");
    }

    // Seconds allowed for each object; 0 means no limit. no_answer() prints this value.
    long wait_s_;
    std::string path_;
    int fd_ = -1;
    // Bytes received but not yet returned: whole lines that came along with an earlier one, and
    // the start of an unfinished one.
    std::string buffer_;
};

// The object as one line of JSON with every byte past ASCII escaped, so
// that -j shows what came without a raw control byte.
std::string json_line(const json &o) { return o.dump(-1, ' ', true, json::error_handler_t::replace); }

// Whether the last answer refuses the command sent (state::is_refusal).
bool refusal(const json &result, std::string *reply_name) {
    // Only the last answer decides, so an earlier error reply followed by a good one is no
    // refusal. `*reply_name` is filled whenever that last reply parses, refusal or not.
    const json answers = result.value("answers", json::array());
    if (!answers.is_array() || answers.empty() || !answers.back().is_object()) return false;
    std::optional<lptbus::state::ReplyFrame> reply = lptbus::state::parse_reply(answers.back().value("bits", ""));
    if (!reply) return false;
    // The command gives is_refusal the context of the reply. Bits that parse as no command leave
    // the optional empty, and null is passed.
    std::optional<lptbus::state::CommandFrame> command = lptbus::state::parse_command(result.value("bits", ""));
    *reply_name = lptbus::state::name(reply->reply);
    return lptbus::state::is_refusal(reply->reply, command ? &*command : nullptr);
}

std::string time_text(double seconds) {
    // The fraction is cut, not rounded, so the milliseconds never reach 1000: 3661.25 gives second
    // 3661 and 250 ms, shown as 01:01:01.250 where local time is UTC.
    time_t whole_seconds = time_t(seconds);
    struct tm tm;
    localtime_r(&whole_seconds, &tm);
    char text[32];
    snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
             int((seconds - double(whole_seconds)) * 1000));
    return text;
}

int talk(Connection &daemon, const std::string &command, bool as_json, bool raw, long player, long count,
         long send_wait_s);
int catalogue(Connection &daemon, long player, const std::string &path, bool named);

std::string frame_line(const json &f) {
    // The daemon's wording if there is one; a frame with no text, or an empty one, is shown as its
    // bits.
    std::string text = f.value("text", "");
    return text.empty() ? f.value("bits", "") : text;
}

}  // namespace

// Checks all options and words and builds the request before connecting. The exit status is what
// talk() or catalogue() returns, unless fail() or bad_usage() ends the process earlier.
int main(int argc, char **argv) {
    program = program_invocation_short_name;
    bool as_json = false, raw = false, rescan = false;
    // 0 and -1 mean "not given". With no player, send and scan take player 1, while status and
    // catalogue cover them all; a count of -1 lets watch run on; a timeout of 0 is left out of the
    // request.
    long player = 0, count = -1, timeout = 0, wait_s = default_wait_s;
    std::string socket_path, catalogue_path;
    static const struct option options[] = {
        {"player", required_argument, nullptr, 'p'}, {"json", no_argument, nullptr, 'j'},
        {"raw", no_argument, nullptr, 'r'},          {"count", required_argument, nullptr, 'n'},
        {"timeout", required_argument, nullptr, 't'}, {"socket", required_argument, nullptr, 's'},
        {"wait", required_argument, nullptr, 'w'},   {"rescan", no_argument, nullptr, 'R'},
        {"catalogue", required_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0}};
    // Keeps getopt_long from printing messages of its own. With the ':' that opens the option
    // string, a missing argument comes back as ':' and an unknown option as '?', which the default
    // case reports.
    opterr = 0;
    for (;;) {
        // Options go before or after the command (`watch -r`); a command's
        // own words never begin with '-'.
        int c = getopt_long(argc, argv, ":p:jrn:t:s:w:c:hV", options, nullptr);
        if (c == -1) break;
        switch (c) {
        case 'p':
            if (!whole(optarg, 1, 3, &player)) bad_usage(std::string("bad player (") + optarg + "): 1 to 3");
            break;
        case 'j': as_json = true; break;
        case 'r': raw = true; break;
        case 'n':
            if (!whole(optarg, 1, 1000000000, &count)) bad_usage(std::string("bad count (") + optarg + ")");
            break;
        case 't':
            if (!whole(optarg, 1, 60000, &timeout)) bad_usage(std::string("bad time-out (") + optarg + "): 1 to 60000 ms");
            break;
        case 's': socket_path = optarg; break;
        case 'R': rescan = true; break;
        case 'c': catalogue_path = optarg; break;
        case 'w':
            if (!whole(optarg, 1, 86400, &wait_s)) bad_usage(std::string("bad wait (") + optarg + "): 1 to 86400 seconds");
            break;
        case 'h': lptbus::cli::show_help(program_info);
        case 'V': lptbus::cli::show_version(program_info);
        case ':': bad_usage(std::string("option requires an argument: ") + argv[optind - 1]);
        default: bad_usage(std::string("unknown option: ") + argv[optind - 1]);
        }
    }
    if (optind >= argc) bad_usage("no command: status, send, watch, scan or catalogue");
    std::string command = argv[optind++];
    // getopt_long has moved the options to the front of argv by now, so what follows the command
    // is its own words, wherever the options stood.
    std::vector<std::string> words(argv + optind, argv + argc);

    // Stays null for catalogue, which sends its own inventory requests and returns before this one
    // would be sent.
    json request;
    if (command == "status") {
        if (!words.empty()) bad_usage("status takes no arguments");
        request = {{"cmd", "status"}};
    } else if (command == "watch") {
        if (!words.empty()) bad_usage("watch takes no arguments");
        // With -r the changes are not even asked for, as only bit strings are to be printed.
        request = {{"cmd", "watch"}, {"enable", true}, {"frames", true}, {"changes", !raw}};
    } else if (command == "send") {
        if (words.empty()) bad_usage("send needs a command or a bit string");
        request = {{"cmd", "send"}};
        // The first character decides: a word that starts with 0 or 1 is a bit string, so "10x" is
        // reported as a bad one and not as an unknown command.
        if (words[0][0] == '0' || words[0][0] == '1') {
            if (words.size() > 1) bad_usage("a bit string is sent alone");
            if (words[0].find_first_not_of("01") != std::string::npos) bad_usage("bad bit string (" + words[0] + ")");
            request["bits"] = words[0];
        } else {
            request["command"] = words[0];
            request["player"] = player ? player : 1;
            json params = json::array();
            for (size_t i = 1; i < words.size(); ++i) {
                long v;
                if (!whole(words[i].c_str(), 0, 255, &v)) bad_usage("bad parameter (" + words[i] + "): 0 to 255");
                params.push_back(v);
            }
            request["params"] = params;
            // Words that make no frame are a usage error here, as lptbusd
            // would find.
            std::vector<char *> built_from;
            // build_command takes words as an argv does. The pointers lead into the strings in
            // `words`, which must not change or move while built_from is in use.
            for (std::string &w : words) built_from.push_back(&w[0]);
            // An empty string back means that no frame fits the words. The result serves this test
            // alone: the request carries the words, not the bits.
            if (!build_command(int16_t(player ? player : 1), int16_t(built_from.size()), built_from.data())[0]) {
                std::string typed;
                for (const std::string &w : words) typed += (typed.empty() ? "" : " ") + w;
                fail(usage_error, "bad command (" + typed + ")");
            }
        }
        if (timeout) request["timeout"] = timeout;
    } else if (command == "scan") {
        request = {{"cmd", "scan"}, {"player", player ? player : 1}, {"rescan", rescan}};
        if (words.size() > 1) bad_usage("scan takes one slot at most");
        long slot;
        // `slot` gets its value only here, when a word was given and is in range; the line that
        // puts it in the request tests the same word count.
        if (words.size() == 1 && !whole(words[0].c_str(), 1, lptbus::daemon::max_slot, &slot))
            bad_usage("bad slot (" + words[0] + "): 1 to 201");
        // Without a slot in the request the whole magazine is scanned.
        if (words.size() == 1) request["slot"] = slot;
    } else if (command == "catalogue") {
        if (!words.empty()) bad_usage("catalogue takes no arguments");
    } else {
        bad_usage("unknown command (" + command + "): status, send, watch, scan or catalogue");
    }
    // The catalogue lptbusd reads for a user: the one named, else the
    // user's own if there is one.
    bool catalogue_named = !catalogue_path.empty();
    if (command == "catalogue" && !catalogue_named)
        catalogue_path = lptbus::mpd::Catalogue::configured_path(&catalogue_named);

    // wait_s bounds the greeting and the first answer. send and scan change to the longer wait
    // worked out below, and watch to none.
    Connection daemon(wait_s);
    // A daemon's object of other types than lptbusd's own is not lptbusd.
    try {
        daemon.open(client_socket_path(socket_path));
        if (command == "catalogue") return catalogue(daemon, player, catalogue_path, catalogue_named);
        daemon.request(request);
        // Two tries and 4 s for a disc change, rounded up to whole seconds, on top of the wait: by
        // default (2000 + 4000 + 999) / 1000 is 6, so 16 s in all; with -t 1500 it is 7, so 17 s.
        return talk(daemon, command, as_json, raw, player, count, wait_s + (2 * (timeout ? timeout : 1000) + 4000 + 999) / 1000);
    } catch (const json::exception &) {
        fail(usage_error, "lptbusd sent an object that is not lptbusd's");
    }
}

namespace {

// The scan's events until the one that ends it. On a terminal one line
// shows the progress, written over; elsewhere a line when the slots have
// all been asked, and one at the end.
int scan(Connection &daemon, bool as_json, long player, long wait_s) {
    // The first object is the acknowledgement, or an error in its place. It is still read under
    // the shorter wait, as wait_for comes later.
    json ack = daemon.next();
    if (ack.value("class", "") == "error") fail(usage_error, "lptbusd: " + ack.value("message", ""));
    if (as_json) put(json_line(ack));
    // The number by which this request's events are told from those of other scans.
    const unsigned job = ack.value("job", 0u);
    const std::string who = "player " + std::to_string(player) + ": ";
    const bool terminal = !as_json && isatty(STDOUT_FILENO);
    bool drawn = false, slots_told = false;
    // Wipes the progress line and leaves the cursor at its start, so that the next put() begins on
    // a clean line. It must run before any ordinary line is printed; that put() does the flush.
    auto clear = [&] {
        if (drawn) fputs("\r\x1b[K", stdout);
        drawn = false;
    };
    auto draw = [&](const std::string &text) {
        // There is no newline to end the line, so it is flushed by hand. The erase sequence after
        // the text removes what is left of a longer line drawn before.
        if (fputs(("\r" + lptbus::cli::printable(text) + "\x1b[K").c_str(), stdout) == EOF || fflush(stdout) == EOF)
            fail(1, std::string("write error: ") + strerror(errno));
        drawn = true;
    };
    auto count = [](const json &o, const char *key) { return std::to_string(o.value(key, 0)); };
    auto slots_line = [&](const json &o) {
        clear();
        put(who + count(o, "slots_done") + " of " + count(o, "slots") + " slots asked: " + count(o, "discs") +
            (o.value("discs", 0) == 1 ? " disc" : " discs"));
        slots_told = true;
    };
    // The limit runs between objects, not over the whole scan: each next() starts it again, so a
    // long scan goes on as long as the daemon keeps sending.
    daemon.wait_for(wait_s);
    for (;;) {
        json o = daemon.next();
        std::string kind = o.value("class", "");
        if (kind != "scan_progress" && kind != "scan_end") continue;
        if (as_json) put(json_line(o));
        // An event speaks for the jobs from `job` to `last_job`. Job 5 belongs to an event for 4
        // to 6, but not to one for 4 to 4, which is another scan that has to end first.
        bool ours = o.value("job", 0u) <= job && job <= o.value("last_job", 0u);
        if (kind == "scan_progress") {
            // The object was printed above, whichever job it belongs to, so -j shows other scans'
            // events too.
            if (as_json) continue;
            if (!ours) {
                if (terminal) draw(who + "waiting for scan " + count(o, "job") + " to end");
                continue;
            }
            bool tracks = o.value("phase", "") == "tracks";
            // The first event of the tracks phase shows that the slots are done. slots_told keeps
            // later ones from printing the line again.
            if (tracks && !slots_told) slots_line(o);
            if (!terminal) continue;
            std::string left;
            // The estimate may be absent or not a number; then nothing is shown. Adding 0.5 rounds
            // it to the nearest second, 59.6 to 60.
            if (o.contains("left") && o["left"].is_number())
                left = ", " + clock_text(int64_t(o["left"].get<double>() + 0.5)) + " left";
            draw(who + (tracks ? "track lengths: " + count(o, "discs_done") + " of " + count(o, "discs") + " discs"
                               : count(o, "slots_done") + " of " + count(o, "slots") + " slots") +
                 left);
            continue;
        }
        if (!ours) continue;
        if (!as_json) {
            // A scan can end whole with no tracks event seen, and the slots line is then made up
            // for here. An unfinished one gets its slot count from the failure message below.
            if (!slots_told && o.value("slots", 0) > 0 && o.value("whole", false)) slots_line(o);
            clear();
            int unknown = o.value("lengths_unknown", 0);
            put(who + count(o, "present") + (o.value("present", 0) == 1 ? " disc, " : " discs, ") + count(o, "tracks") +
                (o.value("tracks", 0) == 1 ? " track, " : " tracks, ") + clock_text(o.value("seconds", int64_t(0))) +
                (unknown ? ", " + std::to_string(unknown) + (unknown == 1 ? " length" : " lengths") + " not known"
                         : ""));
        }
        // The totals are printed before this, so an unfinished scan still shows what it found. Two
        // characters are cut from `who`, its ": ", to turn "player 2: " into "player 2's scan".
        if (!o.value("whole", false))
            fail(unanswered, who.substr(0, who.size() - 2) + "'s scan ended unfinished (" + count(o, "slots_done") +
                                 " of " + count(o, "slots") + " slots asked): it did not answer, or refused");
        return answered;
    }
}

// A TOML string, of a name the catalogue checked (UTF-8): the control
// characters, C1's (U+0080 to U+009F) among them, are written as \uXXXX,
// so that the line reaches a terminal as it is and reads back the same.
std::string toml_text(const std::string &s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        bool c1 = c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0;
        // Inside a TOML basic string these two would end the string or start an escape.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7f || c1) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c1 ? static_cast<unsigned char>(s[++i]) : c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// One disc's entry: its names as the catalogue gives them ("" where it
// gives none), and its tracks with their lengths in comments.
void catalogue_entry(int player, int slot, const lptbus::mpd::Catalogue::Disc *named, const json *disc) {
    using lptbus::mpd::Catalogue;
    // Stands in for a disc the catalogue does not name, so that the code below finds empty names
    // and no tracks with no further null tests.
    static const Catalogue::Disc none;
    const Catalogue::Disc &d = named ? *named : none;
    std::string head = "[player." + std::to_string(player) + ".disc." + std::to_string(slot) + "]";
    std::vector<int> lengths;
    if (disc) {
        // A length that is no integer is kept as -1, so that the list still has one entry per
        // track and the numbers stay in line.
        for (const json &l : disc->value("lengths", json::array())) lengths.push_back(l.is_number_integer() ? l.get<int>() : -1);
        head += "  # " + std::to_string(lengths.size()) + (lengths.size() == 1 ? " track" : " tracks");
        if (disc->contains("total")) head += ", " + clock_text(disc->value("total", int64_t(0)));
    } else {
        head += "  # not in the magazine";
    }
    put_as_is("");
    put_as_is(head);
    put_as_is("artist = " + toml_text(d.artist));
    put_as_is("album = " + toml_text(d.album));
    put_as_is("date = " + toml_text(d.date));
    put_as_is("genre = " + toml_text(d.genre));
    // The other fields are written even when empty, as blanks to fill in; a cover only if the
    // catalogue has one.
    if (!d.cover.empty()) put_as_is("cover = " + toml_text(d.cover));
    put_as_is("tracks = [");
    // The longer list sets the number of rows, so no name is lost: 10 lengths and 12 names give 12
    // rows, the last two marked "not on the disc".
    size_t tracks = std::max(lengths.size(), d.tracks.size());
    for (size_t t = 0; t < tracks; ++t) {
        const Catalogue::Track *track = t < d.tracks.size() ? &d.tracks[t] : nullptr;
        std::string entry = track && !track->artist.empty()
                                ? "{ title = " + toml_text(track->title) + ", artist = " + toml_text(track->artist) + " }"
                                : toml_text(track ? track->title : "");
        std::string note = "  # " + std::to_string(t + 1);
        // The index test comes first, as lengths[t] exists only below the list's size. For a disc
        // that is not in the magazine the note is just the track's number.
        if (t >= lengths.size()) note += disc ? ", not on the disc" : "";
        else note += lengths[t] >= 0 ? ": " + clock_text(lengths[t]) : ": length not known";
        // The comma has to stand before the note, since a TOML comment runs to the end of the
        // line. An array may end with a comma, so the last row needs no special case.
        put_as_is("  " + entry + "," + note);
    }
    put_as_is("]");
}

// A catalogue of every disc lptbusd knows, with what the catalogue file
// already says of it, then the discs the file names that are not there.
int catalogue(Connection &daemon, long player, const std::string &path, bool named) {
    lptbus::mpd::Catalogue cat;
    std::string error;
    struct stat st;
    // A file that was named is loaded even if it is missing, so that its absence is reported; one
    // that was not named is read only if it exists.
    bool read = !path.empty() && (named || stat(path.c_str(), &st) == 0);
    if (read && !cat.load(path, &error)) fail(unanswered, error);
    // All inventories are fetched before the first line is printed, so a request that fails leaves
    // no half catalogue on the output.
    std::vector<json> inventories;
    for (int p = 1; p <= lptbus::state::players; ++p) {
        if (player && p != player) continue;
        daemon.request({{"cmd", "inventory"}, {"player", p}});
        json o = daemon.next();
        if (o.value("class", "") != "inventory") fail(usage_error, "lptbusd: " + o.value("message", "no inventory"));
        inventories.push_back(o);
    }
    put("# The discs lptbusd knows in the changers' magazines, as a catalogue to");
    // put() escapes control bytes, so a path with a newline in it cannot run out of its comment
    // line.
    put(read ? "# fill in, with the names that " + path + " gives."
             : "# fill in: no catalogue was read, every name is still to be given.");
    put("# Each disc's comment gives its tracks and their lengths (docs/mpd.md,");
    put("# \"The catalogue\").");
    int discs = 0;
    for (const json &inv : inventories) {
        int p = inv.value("player", 0);
        std::set<int> present;
        for (const json &d : inv.value("discs", json::array())) {
            int slot = d.value("slot", 0);
            present.insert(slot);
            catalogue_entry(p, slot, cat.disc(p, slot), &d);
            ++discs;
        }
        // Discs the file names but the magazine lacks come after the player's others, so that
        // their names are carried over into the new catalogue.
        for (int slot : cat.discs(p))
            if (!present.count(slot)) catalogue_entry(p, slot, cat.disc(p, slot), nullptr);
    }
    // Only discs the daemon reported count. The heading, and any entries that come from the file
    // alone, are already printed when this ends with status 1.
    if (discs == 0) fail(unanswered, "no disc is known yet: 'lptbusctl scan' learns them");
    return answered;
}

int talk(Connection &daemon, const std::string &command, bool as_json, bool raw, long player, long count, long send_wait_s) {
    if (command == "status") {
        json status = daemon.next();
        if (status.value("class", "") == "error") fail(usage_error, "lptbusd: " + status.value("message", ""));
        if (as_json) {
            put(json_line(status));
            return 0;
        }
        for (const json &p : status.value("players", json::array()))
            if (!player || p.value("player", 0) == player) put(player_line(p));
        return 0;
    }

    if (command == "send") {
        // Set before next(), which fixes its deadline on entry.
        daemon.wait_for(send_wait_s);
        json result = daemon.next();
        if (result.value("class", "") == "error") fail(usage_error, "lptbusd: " + result.value("message", ""));
        // The answers are printed before the outcome is judged, so they appear for a failed or
        // refused command too.
        if (as_json) put(json_line(result));
        else
            for (const json &f : result.value("answers", json::array())) put(raw ? f.value("bits", "") : frame_line(f));
        // No answer (status 1) is settled before a refusal (status 3): only a result marked ok is
        // searched for an error reply.
        if (!result.value("ok", false)) fail(unanswered, result.value("error", "no answer"));
        std::string reply;
        if (refusal(result, &reply))
            fail(refused, "player " + std::to_string(result.value("player", 0)) + " refused the command (" + reply + ")");
        return answered;
    }

    if (command == "scan") return scan(daemon, as_json, player ? player : 1, send_wait_s);

    // watch: until lptbusd ends, a signal, or the count.
    json ack = daemon.next();
    if (ack.value("class", "") == "error") fail(usage_error, "lptbusd: " + ack.value("message", ""));
    // From here on silence is normal, as the line may be idle for hours. Just the acknowledgement
    // above was held to the wait.
    daemon.wait_for(0);
    // Frames alone count towards -n; changes printed between them do not. With -n 1 the loop ends
    // right after the first frame.
    for (long frames = 0; count < 0 || frames < count;) {
        json o = daemon.next();
        std::string kind = o.value("class", "");
        if (kind == "frame") ++frames;
        if (as_json) {
            // With -j and -r together the objects are printed whole, but only those of frames.
            if (raw && kind != "frame") continue;
            put(json_line(o));
        } else if (kind == "frame") {
            if (raw) put(o.value("bits", ""));
            else
                put(time_text(o.value("time", 0.0)) + (o.value("source", "") == "lptbusd" ? " sent  " : " frame ") +
                    frame_line(o));
        } else if (kind == "change" && !raw) {
            struct timespec now;
            // A change is stamped with this machine's wall clock as it arrives, whereas a frame is
            // shown with the time in its own object.
            clock_gettime(CLOCK_REALTIME, &now);
            put(time_text(double(now.tv_sec) + double(now.tv_nsec) / 1e9) + " state " +
                player_line(o.value("state", json::object())));
        }
    }
    return 0;
}

}  // namespace
