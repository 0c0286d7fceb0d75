// Debian's mpd serving a magazine's discs as FLAC files (real_mpd.py), for
// tests and benchmarks that put the library beside a real MPD: the
// process, started and ended with time limits, and a plain connection to
// it whose every read has a time limit.
#ifndef LPTBUS_TESTS_MPD_REAL_MPD_H
#define LPTBUS_TESTS_MPD_REAL_MPD_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace lptbus {
namespace mpd {

inline double monotonic_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// What real_mpd.py needs; the first one missing, or "".
inline std::string real_mpd_missing() {
    for (const char *program : {"/usr/bin/python3", "/usr/bin/mpd"}) {
        struct stat st;
        if (stat(program, &st) != 0)
            return program;
    }
    return "";
}

class RealMpd {
public:
    // Starts `script` (real_mpd.py) on the magazine and catalogue files and
    // waits, at most `limit` seconds, until mpd has read every disc.
    bool start(const std::string &script, const std::string &magazine, const std::string &catalogue, double limit,
               std::string *why) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return *why = "pipe failed", false;
        fflush(stdout);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // It ends with the test however the test ends: a test that
            // aborts runs no destructor, and mpd would hold the test's
            // standard error open for ever.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
            dup2(out[1], 1);
            execl("/usr/bin/python3", "python3", script.c_str(), magazine.c_str(), catalogue.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // "port N pid P" once mpd has read every disc.
        std::string text;
        double until = monotonic_s() + limit;
        while (text.find('\n') == std::string::npos) {
            double left = until - monotonic_s();
            struct pollfd p = {out[0], POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) {
                *why = "real_mpd.py did not start mpd in time";
                break;
            }
            char buf[256];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) {
                *why = "real_mpd.py ended without starting mpd (its error is above)";
                break;
            }
            text.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        return std::sscanf(text.c_str(), "port %d pid %d", &port_, &mpd_pid_) == 2;
    }
    int port() const { return port_; }
    pid_t mpd_pid() const { return mpd_pid_; }  // mpd's own process
    // SIGTERM, then SIGKILL if it has not ended within 20 s.
    ~RealMpd() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        for (double until = monotonic_s() + 20; monotonic_s() < until;) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            usleep(20000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1, mpd_pid_ = -1;
    int port_ = 0;
};

// A plain MPD connection over TCP, every read within 20 s.
class MpdConnection {
public:
    bool open(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit = {20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return false;
        return line().rfind("OK MPD ", 0) == 0;
    }
    ~MpdConnection() {
        if (fd_ >= 0)
            close(fd_);
    }
    // The reply to one request line, up to its OK or ACK line.
    std::string say(const std::string &request) {
        std::string bytes = request + "\n";
        if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            return "(write failed)";
        std::string reply;
        for (;;) {
            std::string l = line();
            if (l.empty())
                return reply + "(no answer)";
            reply += l;
            if (l == "OK\n" || l.rfind("ACK ", 0) == 0)
                return reply;
        }
    }

private:
    std::string line() {
        for (;;) {
            size_t nl = buffer_.find('\n', scanned_);
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(start_, nl + 1 - start_);
                start_ = scanned_ = nl + 1;
                return l;
            }
            buffer_.erase(0, start_);
            start_ = 0;
            scanned_ = buffer_.size();
            char buf[65536];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0)
                return "";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    int fd_ = -1;
    std::string buffer_;
    size_t start_ = 0, scanned_ = 0;  // the next line's start; how far it was searched
};

}  // namespace mpd
}  // namespace lptbus

#endif
