// lptbusctl: the command-line client of lptbusd. See lptbusctl(1).
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lptbusd/protocol.h"
#include "cli/standard_options.h"

using nlohmann::json;
using namespace lptbus::daemon;

namespace {

const char *program = "lptbusctl";

// Exit statuses.
constexpr int answered = 0, unanswered = 1, usage_error = 2;

const char help_text[] =
    "Usage: lptbusctl [OPTION]... status\n"
    "  or:  lptbusctl [OPTION]... send COMMAND [PARAMS]...\n"
    "  or:  lptbusctl [OPTION]... send BITS\n"
    "  or:  lptbusctl [OPTION]... watch\n"
    "Talk to lptbusd, the daemon that owns the bus: show what every player is\n"
    "doing, send a command (the words and bit strings of buscmd) and print its\n"
    "answer, or watch the frames on the line and the changes of state.\n"
    "\n"
    "  -p, --player=N      the player a command goes to, 1 to 3 (1); for status,\n"
    "                      only that player\n"
    "  -j, --json          print the daemon's JSON objects as they are\n"
    "  -r, --raw           print bit strings only (watch: every frame, as busmon)\n"
    "  -n, --count=N       watch: end after N frames\n"
    "  -t, --timeout=MS    send: how long each try waits for the answer (1000)\n"
    "  -s, --socket=PATH   the daemon's socket (LPTBUS_SOCKET, else\n"
    "                      $XDG_RUNTIME_DIR/lptbus/lptbusd.sock, else\n"
    "                      /run/lptbus/lptbusd.sock)\n"
    "  -h, --help          display this help and exit\n"
    "  -V, --version       output version information and exit\n"
    "\n"
    "Exit status of send: 0 when the player answered, 1 when it did not, 2 on a\n"
    "usage error or when lptbusd cannot be reached.\n";
const lptbus::cli::Program program_info = {"lptbusctl", help_text};

[[noreturn]] void bad_usage(const std::string &why) { lptbus::cli::usage_error(program_info, why, usage_error); }

[[noreturn]] void fail(int status, const std::string &why) {
    fflush(stdout);
    fprintf(stderr, "%s: %s\n", program, why.c_str());
    exit(status);
}

bool whole(const char *text, long lo, long hi, long *out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Every line reaches a pipe as it is written; a write that fails ends the
// program with status 1.
void put(const std::string &line) {
    if (fputs(line.c_str(), stdout) == EOF || fputc('\n', stdout) == EOF || fflush(stdout) == EOF)
        fail(1, std::string("write error: ") + strerror(errno));
}

std::string client_socket_path(const std::string &given) {
    if (!given.empty()) return given;
    if (const char *path = getenv("LPTBUS_SOCKET"); path && *path) return path;
    struct stat st;
    if (const char *dir = getenv("XDG_RUNTIME_DIR"); dir && *dir) {
        std::string user = std::string(dir) + "/lptbus/lptbusd.sock";
        if (stat(user.c_str(), &st) == 0 || stat(system_socket_path, &st) != 0) return user;
    }
    return system_socket_path;
}

class Connection {
public:
    void open(const std::string &path) {
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) fail(usage_error, "socket path too long (" + path + ")");
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) fail(usage_error, std::string("cannot make a socket (") + strerror(errno) + ")");
        if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            int err = errno;
            fail(usage_error, "lptbusd is not running at " + path + " (" + strerror(err) +
                                  "): start it with 'lptbusd &' or 'systemctl --user start lptbusd'");
        }
        json hello = next();
        if (hello.value("class", "") != "version") fail(usage_error, path + ": not lptbusd");
        if (hello.value("proto_major", 0) != proto_major)
            fail(usage_error, path + ": lptbusd speaks protocol " + std::to_string(hello.value("proto_major", 0)) +
                                  ", this lptbusctl " + std::to_string(proto_major));
    }

    void request(const json &o) {
        std::string line = o.dump() + "\n";
        size_t done = 0;
        while (done < line.size()) {
            ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail(usage_error, std::string("lost lptbusd (") + strerror(errno) + ")");
            done += size_t(n);
        }
    }

    // The next object; the raw line in `line`.
    json next(std::string *line = nullptr) {
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string text = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                json o = json::parse(text, nullptr, false);
                if (o.is_discarded() || !o.is_object()) fail(usage_error, "lptbusd sent something that is not JSON");
                if (line) *line = text;
                return o;
            }
            char chunk[65536];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail(usage_error, std::string("lost lptbusd (") + strerror(errno) + ")");
            if (n == 0) fail(usage_error, "lptbusd closed the connection");
            buffer_.append(chunk, size_t(n));
        }
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

std::string time_text(double seconds) {
    time_t whole_seconds = time_t(seconds);
    struct tm tm;
    localtime_r(&whole_seconds, &tm);
    char text[32];
    snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
             int((seconds - double(whole_seconds)) * 1000));
    return text;
}

std::string frame_line(const json &f) {
    std::string text = f.value("text", "");
    return text.empty() ? f.value("bits", "") : text;
}

}  // namespace

int main(int argc, char **argv) {
    program = program_invocation_short_name;
    bool as_json = false, raw = false;
    long player = 0, count = -1, timeout = 0;
    std::string socket_path;
    static const struct option options[] = {
        {"player", required_argument, nullptr, 'p'}, {"json", no_argument, nullptr, 'j'},
        {"raw", no_argument, nullptr, 'r'},          {"count", required_argument, nullptr, 'n'},
        {"timeout", required_argument, nullptr, 't'}, {"socket", required_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0}};
    opterr = 0;
    for (;;) {
        // Options go before or after the command (`watch -r`); a command's
        // own words never begin with '-'.
        int c = getopt_long(argc, argv, ":p:jrn:t:s:hV", options, nullptr);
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
        case 'h': lptbus::cli::show_help(program_info);
        case 'V': lptbus::cli::show_version(program_info);
        case ':': bad_usage(std::string("option requires an argument: ") + argv[optind - 1]);
        default: bad_usage(std::string("unknown option: ") + argv[optind - 1]);
        }
    }
    if (optind >= argc) bad_usage("no command: status, send or watch");
    std::string command = argv[optind++];
    std::vector<std::string> words(argv + optind, argv + argc);

    json request;
    if (command == "status") {
        if (!words.empty()) bad_usage("status takes no arguments");
        request = {{"cmd", "status"}};
    } else if (command == "watch") {
        if (!words.empty()) bad_usage("watch takes no arguments");
        request = {{"cmd", "watch"}, {"enable", true}, {"frames", true}, {"changes", !raw}};
    } else if (command == "send") {
        if (words.empty()) bad_usage("send needs a command or a bit string");
        request = {{"cmd", "send"}};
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
        }
        if (timeout) request["timeout"] = timeout;
    } else {
        bad_usage("unknown command (" + command + "): status, send or watch");
    }

    Connection daemon;
    daemon.open(client_socket_path(socket_path));
    daemon.request(request);

    if (command == "status") {
        std::string line;
        json status = daemon.next(&line);
        if (status.value("class", "") == "error") fail(usage_error, "lptbusd: " + status.value("message", ""));
        if (as_json) {
            put(line);
            return 0;
        }
        for (const json &p : status.value("players", json::array()))
            if (!player || p.value("player", 0) == player) put(player_line(p));
        return 0;
    }

    if (command == "send") {
        std::string line;
        json result = daemon.next(&line);
        if (result.value("class", "") == "error") fail(usage_error, "lptbusd: " + result.value("message", ""));
        if (as_json) put(line);
        else
            for (const json &f : result.value("answers", json::array())) put(raw ? f.value("bits", "") : frame_line(f));
        if (result.value("ok", false)) return answered;
        // Never sent: lptbusd could not make a frame of the words.
        fail(result.contains("tries") ? unanswered : usage_error, result.value("error", "no answer"));
    }

    // watch: until lptbusd ends, a signal, or the count.
    std::string line;
    json ack = daemon.next(&line);
    if (ack.value("class", "") == "error") fail(usage_error, "lptbusd: " + ack.value("message", ""));
    for (long frames = 0; count < 0 || frames < count;) {
        json o = daemon.next(&line);
        std::string kind = o.value("class", "");
        if (kind == "frame") ++frames;
        if (as_json) {
            if (raw && kind != "frame") continue;
            put(line);
        } else if (kind == "frame") {
            if (raw) put(o.value("bits", ""));
            else
                put(time_text(o.value("time", 0.0)) + (o.value("source", "") == "lptbusd" ? " sent  " : " frame ") +
                    frame_line(o));
        } else if (kind == "change" && !raw) {
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            put(time_text(double(now.tv_sec) + double(now.tv_nsec) / 1e9) + " state " +
                player_line(o.value("state", json::object())));
        }
    }
    return 0;
}
