// The MPD server's socket layer in process: a small epoll loop, a fake
// player, real sockets on a Unix address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>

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
        ready_ = n > 0 ? n : 0;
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
    // The descriptors ready in the last round.
    int ready() const { return ready_; }

private:
    int ep_;
    std::map<int, std::function<void(uint32_t)>> handlers_;
    std::map<uint64_t, std::pair<int64_t, std::function<void()>>> timers_;
    uint64_t last_timer_ = 0;
    int ready_ = 0;
};

// Gives a connected descriptor the caller must close, or -1. It works before the loop has turned:
// the kernel completes the connection from the listen queue, and the server accepts it in a later
// round.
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

// Reads what the server sends while the loop runs, until `until` is in it
// (or the connection is closed, or `rounds` of the loop have passed), in
// bites smaller than a socket's buffer.
std::string read_until(EpollLoop &loop, int fd, const std::string &until, int rounds = 200) {
    std::string got;
    for (int i = 0; i < rounds && got.find(until) == std::string::npos; ++i) {
        loop.round(10);
        char buf[16384];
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
    // Small, so that the hog passes it after few rounds.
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
    // Lets the server read the idle command, so that the event finds this client waiting.
    loop.round(10);
    server.notify(sub_player);
    EXPECT_EQ(read_until(loop, idler, "OK\n"), "changed: player\nOK\n");

    // The hog asks and never reads: once its backlog passes the bound (the
    // socket's buffers full first) it is dropped, and the others go on.
    std::string ask;
    // 50 lines of 13 bytes are 650 bytes, and they ask for 150 songs: the answers grow far faster
    // than the questions.
    for (int i = 0; i < 50; ++i)
        ask += "playlistinfo\n";
    bool dropped = false;
    for (int i = 0; i < 2000 && !dropped; ++i) {
        // EAGAIN only means that the hog's send buffer is full, and the loop goes on. Another
        // error means the server has closed the connection; MSG_NOSIGNAL turns that into an error
        // instead of a signal that would end the test.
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
    // This text doesn't come, so the read goes on until the server closes the connection.
    read_until(loop, reader, "never");
    close(idler);
    for (int i = 0; i < 20 && server.connections() > 0; ++i)
        loop.round(10);
    // Reached while reader and hog are still open on this side, so it was the server that ended
    // those two.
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

namespace {

// A server on a loop of the test's own with a fake player, listening on
// `where`; what it logs is kept.
struct Served {
    EpollLoop loop;
    FakePlayer player;
    std::vector<std::string> logged;
    std::unique_ptr<Server> server;
    bool listening = false;

    explicit Served(const std::string &where, ServerOptions options = {},
                    const std::function<void(SessionConfig &)> &set = nullptr) {
        SessionConfig config;
        config.log = [this](const std::string &line) { logged.push_back(line); };
        if (set)
            set(config);
        server = std::make_unique<Server>(loop, player, config, options);
        Address address;
        std::string error;
        listening = parse_address(where, address, error) && server->listen(address, error);
        EXPECT_TRUE(listening) << where << ": " << error;
    }
};

int connect_tcp(uint16_t port, uint16_t *local_port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &len);
    *local_port = ntohs(mine.sin_port);
    return fd;
}

}  // namespace

// Out of descriptors, a connection that waits would wake the loop again
// and again: the listener pauses instead, says so once, and takes the
// connection once the pause is over.
TEST(MpdServer, OutOfDescriptorsTheListenerPausesInsteadOfSpinning) {
    ServerOptions options;
    options.pause_ms = 1000;  // far longer than the 100 ms looked at
    const std::string path = scratch_path("mpd-emfile.sock");
    Served s(path, options);
    ASSERT_TRUE(s.listening);
    EpollLoop &loop = s.loop;
    Server &server = *s.server;

    int waiting = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(waiting, 0);
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    int why = errno;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    int connected = connect(waiting, reinterpret_cast<sockaddr *>(&a), sizeof a);

    // The server tries, fails, and pauses: while it is paused, nothing
    // wakes the loop.
    loop.round(100);
    bool paused = server.paused();
    int busy = 0;
    for (int i = 0; i < 20 && server.paused(); ++i) {
        loop.round(5);
        if (server.paused())  // not the round in which the pause ended
            busy += loop.ready();
    }
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_EQ(why, EMFILE);
    ASSERT_EQ(connected, 0);
    EXPECT_TRUE(paused);
    EXPECT_EQ(busy, 0);
    EXPECT_EQ(server.connections(), 0u);
    // Then it takes the connection by itself.
    EXPECT_EQ(read_until(loop, waiting, "\n"), "OK MPD 0.23.0\n");
    EXPECT_FALSE(server.paused());
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(s.logged, std::vector<std::string>{"MPD server: cannot take more clients for now (Too many open files)"});
    close(waiting);
}

// Past the bound on clients a connection is closed unanswered, as MPD
// does; once one leaves there is room again.
TEST(MpdServer, ConnectionsPastTheBoundAreClosed) {
    ServerOptions options;
    options.max_clients = 2;
    const std::string path = scratch_path("mpd-full.sock");
    Served s(path, options);
    ASSERT_TRUE(s.listening);
    EpollLoop &loop = s.loop;
    Server &server = *s.server;
    int a = connect_unix(path), b = connect_unix(path);
    EXPECT_EQ(read_until(loop, a, "\n"), "OK MPD 0.23.0\n");
    EXPECT_EQ(read_until(loop, b, "\n"), "OK MPD 0.23.0\n");
    int c = connect_unix(path);
    EXPECT_EQ(read_until(loop, c, "\n"), "");  // closed
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_EQ(s.logged, std::vector<std::string>{"MPD server: too many clients (2): closed a connection from uid " +
                                                  std::to_string(getuid())});
    close(a);
    for (int i = 0; i < 50 && server.connections() > 1; ++i)
        loop.round(10);
    int d = connect_unix(path);
    EXPECT_EQ(read_until(loop, d, "\n"), "OK MPD 0.23.0\n");
    EXPECT_EQ(server.connections(), 2u);
    close(b);
    close(c);
    close(d);
}

// A Unix socket has the mode it is given from the start (the JSON socket's:
// the user's only, or the service's group's too), in a folder made private
// when it is missing.
TEST(MpdServer, UnixSocketsTakeTheirModeAndAPrivateFolder) {
    struct Case {
        unsigned mode, folder;
    } cases[] = {{0600, 0700}, {0660, 0750}};
    for (const Case &k : cases) {
        ServerOptions options;
        options.unix_mode = k.mode;
        std::string dir = scratch_path("mpd-mode-" + std::to_string(k.mode)), path = dir + "/mpd.sock";
        {
            Served s(path, options);
            ASSERT_TRUE(s.listening);
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, k.mode) << std::oct << k.mode;
            ASSERT_EQ(stat(dir.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, k.folder) << std::oct << k.mode;
        }
        EXPECT_NE(access(path.c_str(), F_OK), 0);  // removed with the server
        rmdir(dir.c_str());
    }
}

// A browser's POST over TCP: closed, nothing done, told in the log with
// who sent it.
TEST(MpdServer, HttpOverTcpIsClosedAndLogged) {
    Served s("127.0.0.1:0", {}, [](SessionConfig &config) { config.http_log = std::make_shared<LogLimiter>(); });
    ASSERT_TRUE(s.listening);
    EpollLoop &loop = s.loop;
    Server &server = *s.server;
    uint16_t local = 0;
    int fd = connect_tcp(server.bound_port(), &local);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_until(loop, fd, "\n"), "OK MPD 0.23.0\n");
    const std::string post = "POST / HTTP/1.1\r\nHost: 127.0.0.1:6600\r\nContent-Type: text/plain\r\n"
                             "Content-Length: 5\r\n\r\nplay\n";
    ASSERT_EQ(send(fd, post.data(), post.size(), MSG_NOSIGNAL), ssize_t(post.size()));
    EXPECT_EQ(read_until(loop, fd, "never"), "");
    EXPECT_EQ(s.player.actions, std::vector<std::string>{});
    EXPECT_EQ(s.logged, std::vector<std::string>{"MPD server: closed a connection from 127.0.0.1:" +
                                                  std::to_string(local) + " that spoke HTTP"});
    close(fd);
}

// A reply larger than the socket takes at once goes out in pieces as the
// client reads: every byte once, in order.
TEST(MpdServer, ALargeReplyReachesASlowReaderWhole) {
    std::string cover = std::string("\x89PNG\r\n\x1a\n", 8);
    for (int i = 0; cover.size() < 3 * 1024 * 1024; ++i)
        cover += std::to_string(i) + ",";
    const std::string path = scratch_path("mpd-large.sock");
    Served s(path);
    ASSERT_TRUE(s.listening);
    s.player.cover = std::make_shared<const std::string>(cover);
    EpollLoop &loop = s.loop;
    int fd = connect_unix(path);
    EXPECT_EQ(read_until(loop, fd, "\n"), "OK MPD 0.23.0\n");
    const std::string ask = "binarylimit 2000000\nalbumart \"Disc 002/Track 01\" 0\n";
    ASSERT_EQ(send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), ssize_t(ask.size()));
    std::string got = read_until(loop, fd, "\nOK\n", 20000);
    const std::string head = "OK\nsize: " + std::to_string(cover.size()) + "\nbinary: 2000000\n";
    EXPECT_EQ(got.size(), head.size() + 2000000 + 4);
    EXPECT_EQ(got.substr(0, head.size()), head);
    EXPECT_TRUE(got.substr(head.size(), 2000000) == cover.substr(0, 2000000)) << "the chunk's bytes differ";
    EXPECT_EQ(got.substr(got.size() - 4), "\nOK\n");
    close(fd);
}
