/*
 * Turns a configured address into one listening socket and carries bytes between its clients and
 * their Session objects, all from callbacks of one event loop. An address is parsed first;
 * listen() then binds it and registers accept_all(), which gives each taken connection a Client in
 * clients_, keyed by descriptor. Input goes from on_ready() to the session, and flush() sends what
 * the session has put out. update_watch() keeps the awaited events in step with the session's
 * state. Clients leave through drop(), after which a Client reference is dead.
 */
#include "lptbusd/mpd/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

namespace lptbus {
namespace mpd {

namespace {

// Keeps descriptors 0 to 2 for standard input, output and error.
int above_stdio(int fd) {
    // Pipes and files opened at startup may have left a standard descriptor free, and the kernel
    // hands out the lowest free number. F_DUPFD_CLOEXEC with 3 asks for the lowest free one from 3
    // up; flags such as O_NONBLOCK belong to the open socket and carry over.
    if (fd < 0 || fd > 2)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // close() may overwrite errno, and callers report the cause of a failed fcntl from it. The old
    // descriptor is closed either way, so on failure the socket is gone.
    int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

std::string cause() { return strerror(errno); }

// Who is at the other end, for the log: "127.0.0.1:40312", "[::1]:40312",
// or a local socket's user.
std::string peer_of(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return "a client";
    char host[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    // Neither IPv4 nor IPv6, so a Unix socket: its peer has no useful address, but the kernel
    // knows which user connected.
    ucred cred{};
    socklen_t cl = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0)
        return "uid " + std::to_string(cred.uid);
    return "a client";
}

// The folder of a Unix socket, made when it is missing: private to the
// daemon's user (and the group, for a socket the group may use).
bool make_socket_folder(const std::string &path, unsigned mode, std::string &error) {
    // Only the last folder is made: "/run/lptbusd/socket" gives "/run/lptbusd", and a missing
    // "/run" is an error. A path directly under the root needs nothing.
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    std::string dir = path.substr(0, slash);
    // Any group bit in the socket's mode opens the folder to the group, as 0660 does (0750); 0600
    // gives 0700. A folder that exists keeps the mode it has.
    if (mkdir(dir.c_str(), (mode & 0070) ? 0750 : 0700) == 0 || errno == EEXIST)
        return true;
    error = dir + ": " + cause();
    return false;
}

}  // namespace

bool parse_address(const std::string &text, Address &out, std::string &error) {
    out = Address{};
    out.text = text;
    if (!text.empty() && (text[0] == '/' || text[0] == '@')) {
        // Strictly shorter than sun_path, which leaves room for the closing NUL that listen()
        // counts for a file path.
        if (text.size() >= sizeof(sockaddr_un{}.sun_path)) {
            error = "socket path too long (" + text + ")";
            return false;
        }
        out.unix_socket = true;
        out.path = text;
        return true;
    }
    // The last colon splits, since an IPv6 host has colons of its own: "[::1]:6600" gives "[::1]"
    // and "6600", and the brackets come off below. An empty host or port is refused here, so
    // host.front() has a character to read.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        error = "address must be HOST:PORT or a socket path (" + text + ")";
        return false;
    }
    std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    if (host.front() == '[') {
        if (host.back() != ']') {
            error = "address must be HOST:PORT or a socket path (" + text + ")";
            return false;
        }
        host = host.substr(1, host.size() - 2);
    }
    unsigned long p;
    if (!parse_uint(port, 65535, p)) {
        error = "port must be 0 to 65535 (" + text + ")";
        return false;
    }
    out.host = host;
    out.port = static_cast<uint16_t>(p);
    return true;
}

// Judges the text alone, without resolving names: a host name other than "localhost" counts as
// remote even if it leads back to this machine.
bool is_local(const Address &address) {
    if (address.unix_socket)
        return true;
    if (address.host == "localhost" || address.host == "::1")
        return true;
    in_addr a;
    if (inet_pton(AF_INET, address.host.c_str(), &a) == 1)
        return (ntohl(a.s_addr) >> 24) == 127;
    return false;
}

Server::Server(Loop &loop, Player &player, SessionConfig config, ServerOptions options)
    : loop_(loop), player_(player), config_(std::move(config)), options_(options) {
    // Sessions are built from config_, so the timer hook has to be in place before the first
    // client is accepted. A hook the caller supplied is kept.
    if (!config_.after)
        config_.after = [this](int64_t ms, std::function<void()> fire) { loop_.timer(ms, std::move(fire)); };
}

Server::~Server() {
    // The timer's callback holds `this`, so it must not fire once the server is gone.
    if (pause_timer_)
        loop_.cancel(pause_timer_);
    // drop() erases the entry, so begin() is a new client each round until none is left.
    while (!clients_.empty())
        drop(clients_.begin()->first);
    if (listen_fd_ >= 0) {
        loop_.unwatch(listen_fd_);
        close(listen_fd_);
    }
    // An abstract name ("@...") has no file and vanishes with its socket; only a path is removed.
    if (!unix_path_.empty() && unix_path_[0] == '/')
        unlink(unix_path_.c_str());
}

bool Server::listen(const Address &address, std::string &error) {
    int fd = -1;
    if (address.unix_socket) {
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        memcpy(sun.sun_path, address.path.data(), address.path.size());
        // A path's length includes its NUL; an abstract name's must not, as every counted byte is
        // part of the name. "@mpd" counts 4 bytes after the family field, and its "@" becomes the
        // leading NUL that marks it abstract.
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.path.size() +
                                               (address.path[0] == '@' ? 0 : 1));
        if (address.path[0] == '@')
            sun.sun_path[0] = '\0';
        fd = above_stdio(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd < 0) {
            error = address.text + ": " + cause();
            return false;
        }
        if (address.path[0] == '/') {
            // A socket left by a daemon that is gone: nobody answers on it.
            struct stat st;
            if (lstat(address.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
                int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                // Only a refused connection shows that nobody listens. If a daemon answers, the
                // file stays and bind() below fails with the address in use.
                if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&sun), len) < 0 &&
                    errno == ECONNREFUSED)
                    unlink(address.path.c_str());
                if (probe >= 0)
                    close(probe);
            }
        }
        if (address.path[0] == '/' && !make_socket_folder(address.path, options_.unix_mode, error)) {
            close(fd);
            return false;
        }
        // Made with its mode, so that nobody else may connect meanwhile.
        mode_t old = umask(0777 & ~options_.unix_mode);
        // With unix_mode 0660 the mask is 0117, so bind() creates the file as 0777 less 0117,
        // which is 0660. The mask belongs to the whole process, hence its return right after.
        int bound = bind(fd, reinterpret_cast<sockaddr *>(&sun), len);
        umask(old);
        if (bound < 0 || (address.path[0] == '/' && chmod(address.path.c_str(), options_.unix_mode) < 0) ||
            ::listen(fd, 128) < 0) {
            // The message is built before unlink() and close(), which may change errno.
            error = address.text + ": " + cause();
            // Only a file this call has bound is removed; after a failed bind() the path may be
            // someone else's.
            if (bound == 0 && address.path[0] == '/')
                unlink(address.path.c_str());
            close(fd);
            return false;
        }
        unix_path_ = address.path;
    } else {
        addrinfo hints{}, *res = nullptr;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        std::string port = std::to_string(address.port);
        int rc = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &res);
        if (rc != 0) {
            error = address.text + ": " + gai_strerror(rc);
            return false;
        }
        std::string last = "no address";
        // The first address that binds and listens wins, so a name with several addresses still
        // gets one socket. If none does, the error tells the last failure.
        for (addrinfo *ai = res; ai; ai = ai->ai_next) {
            fd = above_stdio(socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
            if (fd < 0) {
                last = cause();
                continue;
            }
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0)
                break;
            last = cause();
            close(fd);
            fd = -1;
        }
        freeaddrinfo(res);
        if (fd < 0) {
            error = address.text + ": " + last;
            return false;
        }
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        // With port 0 the kernel picks a free one, so the real port is read back from the socket.
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl) == 0)
            bound_port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                                         : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    }
    listen_fd_ = fd;
    loop_.watch(fd, EPOLLIN, [this](uint32_t) { accept_all(); });
    return true;
}

void Server::log(const std::string &line) const {
    if (config_.log)
        config_.log(config_.name + ": " + line);
}

void Server::accept_all() {
    // A bounded number per round, so that a flood of connections does not
    // hold up the rest of the loop.
    for (int i = 0; i < 64; ++i) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pause(errno);
            return;  // EAGAIN: all taken
        }
        // If moving fails the connection is already closed, so this client is lost; accepting
        // pauses as for a failed accept4().
        fd = above_stdio(fd);
        if (fd < 0) {
            pause(errno);
            return;
        }
        pause_told_ = false;
        if (clients_.size() >= options_.max_clients) {
            // As MPD: past the bound a connection is closed unanswered.
            unsigned left_out = 0;
            if (full_log_.take(config_.now_ms(), &left_out))
                log("too many clients (" + std::to_string(options_.max_clients) + "): closed a connection from " +
                    peer_of(fd) +
                    (left_out ? " (and " + std::to_string(left_out) + " more since the last line)" : ""));
            close(fd);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->session = std::make_unique<Session>(player_, config_);
        c->session->set_peer(peer_of(fd));
        Client *raw = c.get();
        // The Client is on the heap, so `raw` stays good when its owner moves into the map. The
        // hook arms EPOLLOUT for output that arises outside on_ready(), such as a delayed answer.
        raw->session->on_output([this, raw] { update_watch(*raw); });
        clients_[fd] = std::move(c);
        // Must equal the events given to watch(), since update_watch() calls the loop only on a
        // difference.
        raw->events = EPOLLIN;
        // Captures the descriptor, not the Client: on_ready() looks it up and does nothing if it
        // has been dropped.
        loop_.watch(fd, EPOLLIN, [this, fd](uint32_t events) { on_ready(fd, events); });
        flush(*raw);  // the greeting
    }
}

// Out of descriptors: a connection waiting would wake the loop at once
// again and again. Accepting stops for a while, and starts again on its
// own; the pause is told once until a client is taken.
void Server::pause(int error) {
    if (pause_timer_)
        return;
    if (!pause_told_)
        log(std::string("cannot take more clients for now (") + strerror(error) + ")");
    pause_told_ = true;
    // The socket stays registered but waits for no input; new connections queue in the kernel
    // meanwhile.
    loop_.change_watch(listen_fd_, 0);
    pause_timer_ = loop_.timer(options_.pause_ms, [this] {
        // Cleared first, so that a later pause() can arm a new timer and the destructor does not
        // cancel one that has fired.
        pause_timer_ = 0;
        loop_.change_watch(listen_fd_, EPOLLIN);
    });
}

void Server::update_watch(Client &c) {
    uint32_t want = 0;
    // A full session is not read from, so the client's data waits in the kernel until there is
    // room again.
    if (!c.session->finished() && !c.session->input_full())
        want |= EPOLLIN;
    // A finished session with nothing left to send still asks for EPOLLOUT: the wake leads through
    // on_ready() to flush(), which drops it. Dropping here would destroy the session inside its
    // own output callback.
    if (!c.session->output().empty() || c.session->finished())
        want |= EPOLLOUT;
    if (want != c.events) {
        c.events = want;
        loop_.change_watch(c.fd, want);
    }
}

void Server::on_ready(int fd, uint32_t events) {
    auto it = clients_.find(fd);
    if (it == clients_.end())
        return;
    Client &c = *it->second;
    if (events & EPOLLERR) {
        drop(fd);
        return;
    }
    if (events & (EPOLLIN | EPOLLHUP)) {
        char buf[16384];
        // At most 4 reads of 16384 bytes, 64 KiB a wake, so one busy client cannot hold up the
        // others.
        for (int i = 0; i < 4 && !c.session->finished() && !c.session->input_full(); ++i) {
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                c.session->receive(std::string_view(buf, static_cast<size_t>(n)));
                // A short read means the socket is most likely empty, which saves a recv() that
                // would only say EAGAIN.
                if (static_cast<size_t>(n) < sizeof buf)
                    break;
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                // The client has gone (as MPD does, a connection ends with
                // its client's input): an action it waits for still runs,
                // its answer goes nowhere. Watching a closed socket on
                // would wake the loop at every round.
                drop(fd);
                return;
            }
            break;
        }
    }
    flush(c);
}

// False means the client was dropped and `c` no longer exists; callers must not touch it after
// that.
bool Server::flush(Client &c) {
    Session &s = *c.session;
    if (s.overflowed()) {
        drop(c.fd);
        return false;
    }
    while (!s.output().empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that could end the daemon.
        ssize_t n = send(c.fd, s.output().data(), s.output().size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            s.sent(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0 && errno == EINTR)
            continue;
        drop(c.fd);
        return false;
    }
    if (s.finished() && s.output().empty()) {
        drop(c.fd);
        return false;
    }
    // If the kernel's buffer filled up, output is still pending, so this arms EPOLLOUT and the
    // rest goes out on a later wake.
    update_watch(c);
    return true;
}

// Nothing is sent here: output a session makes of this arms EPOLLOUT through its hook, so clients_
// does not change during the loop.
void Server::notify(unsigned subsystems) {
    for (auto &entry : clients_)
        entry.second->session->notify(subsystems);
}

void Server::drop(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end())
        return;
    // Unwatched before it is closed, as the kernel may give the number to the next connection at
    // once. `fd` is taken by value because callers pass fields of the entry erased here.
    loop_.unwatch(fd);
    close(fd);
    clients_.erase(it);
}

}  // namespace mpd
}  // namespace lptbus
