// The MPD server's socket layer in process: a small epoll loop, a fake
// player, real sockets on a Unix address.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "fake_player.h"
#include "lptbusd/mpd/server.h"
#include "tools/run.h"

using namespace lptbus::mpd;

namespace {

class EpollLoop : public Loop {
public:
    EpollLoop() : ep_(epoll_create1(EPOLL_CLOEXEC)) {}
    ~EpollLoop() override { close(ep_); }
    void watch(int fd, uint32_t events, std::function<void(uint32_t)> on_ready) override {
        handlers_[fd] = std::move(on_ready);
        epoll_event e{events, {}};
        e.data.fd = fd;
        epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
    }
    void change_watch(int fd, uint32_t events) override {
        epoll_event e{events, {}};
        e.data.fd = fd;
        epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &e);
    }
    void unwatch(int fd) override {
        epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        handlers_.erase(fd);
    }
    uint64_t timer(int64_t ms, std::function<void()> fire) override {
        timers_[++last_timer_] = {now_ms() + ms, std::move(fire)};
        return last_timer_;
    }
    void cancel(uint64_t timer) override { timers_.erase(timer); }
    static int64_t now_ms() {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    }
    // One round: the timers due, then what is ready within `ms`; false
    // when nothing was.
    bool round(int ms) {
        bool any = false;
        for (auto it = timers_.begin(); it != timers_.end();) {
            if (it->second.first > now_ms()) {
                ++it;
                continue;
            }
            auto fire = std::move(it->second.second);
            it = timers_.erase(it);
            fire();
            any = true;
        }
        epoll_event events[16];
        int n = epoll_wait(ep_, events, 16, any ? 0 : ms);
        for (int i = 0; i < n; ++i) {
            auto it = handlers_.find(events[i].data.fd);
            if (it != handlers_.end()) {
                auto h = it->second;
                h(events[i].events);
            }
        }
        return any || n > 0;
    }
    size_t timers() const { return timers_.size(); }

private:
    int ep_;
    std::map<int, std::function<void(uint32_t)>> handlers_;
    std::map<uint64_t, std::pair<int64_t, std::function<void()>>> timers_;
    uint64_t last_timer_ = 0;
};

int connect_unix(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads what the server sends while the loop runs, until `until` is in it.
std::string read_until(EpollLoop &loop, int fd, const std::string &until) {
    std::string got;
    for (int i = 0; i < 200 && got.find(until) == std::string::npos; ++i) {
        loop.round(10);
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            got.append(buf, size_t(n));
        if (n == 0)
            break;
    }
    return got;
}

TEST(MpdServer, IdleClientsWakeAndASlowReaderIsDropped) {
    EpollLoop loop;
    FakePlayer player;
    SessionConfig config;
    config.limits.max_output = 64 * 1024;
    Server server(loop, player, config);
    std::string path = scratch_path("mpd.sock");
    Address address;
    std::string error;
    ASSERT_TRUE(parse_address(path, address, error)) << error;
    ASSERT_TRUE(server.listen(address, error)) << error;

    int idler = connect_unix(path), reader = connect_unix(path), hog = connect_unix(path);
    ASSERT_GE(idler, 0);
    EXPECT_EQ(read_until(loop, idler, "\n"), "OK MPD 0.23.0\n");
    EXPECT_EQ(read_until(loop, reader, "\n"), "OK MPD 0.23.0\n");
    EXPECT_EQ(read_until(loop, hog, "\n"), "OK MPD 0.23.0\n");
    EXPECT_EQ(server.connections(), 3u);

    ASSERT_EQ(write(idler, "idle\n", 5), 5);
    loop.round(10);
    server.notify(sub_player);
    EXPECT_EQ(read_until(loop, idler, "OK\n"), "changed: player\nOK\n");

    // The hog asks and never reads: once its backlog passes the bound (the
    // socket's buffers full first) it is dropped, and the others go on.
    std::string ask;
    for (int i = 0; i < 50; ++i)
        ask += "playlistinfo\n";
    bool dropped = false;
    for (int i = 0; i < 2000 && !dropped; ++i) {
        if (send(hog, ask.data(), ask.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN)
            dropped = true;
        loop.round(0);
        dropped = dropped || server.connections() == 2;
    }
    EXPECT_TRUE(dropped);
    EXPECT_EQ(server.connections(), 2u);
    ASSERT_EQ(write(reader, "ping\n", 5), 5);
    EXPECT_EQ(read_until(loop, reader, "OK\n"), "OK\n");

    // close ends a connection; the end of a client's input too.
    ASSERT_EQ(write(reader, "close\n", 6), 6);
    read_until(loop, reader, "never");
    close(idler);
    for (int i = 0; i < 20 && server.connections() > 0; ++i)
        loop.round(10);
    EXPECT_EQ(server.connections(), 0u);
    close(reader);
    close(hog);
}

TEST(MpdServer, Addresses) {
    struct Case {
        const char *text;
        bool ok, local;
    } cases[] = {
        {"127.0.0.1:6600", true, true},   {"localhost:6600", true, true}, {"[::1]:6601", true, true},
        {"0.0.0.0:6600", true, false},    {"192.168.1.5:6600", true, false}, {"/run/lptbus/mpd.sock", true, true},
        {"@abstract", true, true},        {"6600", false, false},        {"host:", false, false},
        {"host:70000", false, false},     {"[::1:6600", false, false},
    };
    for (auto &c : cases) {
        Address a;
        std::string error;
        EXPECT_EQ(parse_address(c.text, a, error), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(is_local(a), c.local) << c.text;
        else
            EXPECT_FALSE(error.empty()) << c.text;
    }
}

}  // namespace
