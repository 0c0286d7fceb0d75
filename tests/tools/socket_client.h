// A client of lptbusd's socket for the tests and the benchmark: it sends
// lines and reads lines or JSON objects, each within a time limit.
#ifndef LPTBUS_TESTS_TOOLS_SOCKET_CLIENT_H
#define LPTBUS_TESTS_TOOLS_SOCKET_CLIENT_H

#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

class SocketClient {
public:
    explicit SocketClient(const std::string &path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    SocketClient(const SocketClient &) = delete;
    SocketClient &operator=(const SocketClient &) = delete;
    ~SocketClient() { close(); }

    bool connected() const { return connected_; }
    // Whether the other end has closed the connection (or it failed).
    bool at_end() const { return at_end_; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool send_line(const std::string &line) {
        std::string l = line + "\n";
        return ::send(fd_, l.data(), l.size(), MSG_NOSIGNAL) == ssize_t(l.size());
    }
    // The next line, or "" after `seconds` without one or at the end. It
    // looks at the socket at least once, also when no time is left.
    std::string line(double seconds = 5) {
        double until = now() + seconds;
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            double left = std::max(0.0, until - now());
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, left > 0 ? int(left * 1000) + 1 : 0) <= 0) {
                if (now() >= until) return "";
                continue;
            }
            char chunk[65536];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) {
                at_end_ = true;
                return "";
            }
            buffer_.append(chunk, size_t(n));
        }
    }
    // The next line as an object, or null.
    nlohmann::json object(double seconds = 5) {
        nlohmann::json o = nlohmann::json::parse(line(seconds), nullptr, false);
        return o.is_discarded() ? nlohmann::json() : o;
    }
    // The next object of class `kind`, skipping others, or null.
    nlohmann::json next(const std::string &kind, double seconds = 5) {
        double until = now() + seconds;
        while (now() < until) {
            nlohmann::json o = object(until - now());
            if (o.is_null()) break;
            if (o.value("class", "") == kind) return o;
        }
        return nlohmann::json();
    }

private:
    static double now() {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool at_end_ = false;
    std::string buffer_;
};

#endif
