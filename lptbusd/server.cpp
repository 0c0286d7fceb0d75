#include "lptbusd/server.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>

#include "lptbusd/protocol.h"
#include "lptbusd/socket_folder.h"
#include "platform/host/host.h"

namespace lptbus {
namespace daemon {

// Must be filled in before the front end starts. The path is read again by stop(), which would
// remove the wrong name had it changed meanwhile.
ServerSettings server_settings;

std::string socket_lock_path(const std::string &socket_path) { return socket_path + ".lock"; }

std::string default_socket_path() {
    if (const char *path = getenv("LPTBUS_SOCKET"); path && *path) return path;
    if (const char *dir = getenv("XDG_RUNTIME_DIR"); dir && *dir) return std::string(dir) + "/lptbus/lptbusd.sock";
    return system_socket_path;
}

namespace {

using nlohmann::json;

void log_line(const std::string &text) { fprintf(stderr, "%s: %s\n", host::program_name(), text.c_str()); }

struct Client {
    int fd = -1;
    uint64_t number = 0;
    Core::Id owner = 0;       // its commands in the core's queue
    std::string in;
    std::string out;
    bool discarding = false;  // the rest of a line that was too long
    bool read_closed = false;
    bool write_failed = false;  // it takes nothing more: output is dropped
    bool want_out = false;    // EPOLLOUT watched
    bool frames = false;
    bool changes = false;
    bool scans = false;       // every scan's events
    unsigned scan_wait[state::players + 1] = {};  // the scan it asked for, until it ends; 0: none
    int pending = 0;          // its commands not yet answered
    bool waits_for_scan() const {
        for (unsigned job : scan_wait)
            if (job) return true;
        return false;
    }
};

class Server {
public:
    explicit Server(Core &core) : core_(core) {}
    bool start(std::string *error);
    void stop();

private:
    bool make_socket(std::string *error);
    bool lock(std::string *error);
    void accept_clients();
    bool readable(Client &c);
    void writable(Client &c);
    void request(Client &c, const std::string &line);
    void send(Client &c, const std::string &line);
    void send(Client &c, const json &o) { send(c, o.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"); }
    void drop(Client &c, const char *why);
    void update_watch(Client &c);
    void maybe_close(Client &c);
    void write_failed(Client &c);

    Core &core_;
    int listen_fd_ = -1;
    int lock_fd_ = -1;
    bool made_ = false;
    dev_t made_dev_ = 0;  // the socket file bound, which alone is removed
    ino_t made_ino_ = 0;
    bool paused_ = false;        // out of descriptors
    bool pause_logged_ = false;  // and said so
    uint64_t clients_made_ = 0;
    std::map<uint64_t, std::unique_ptr<Client>> clients_;
    std::map<int, uint64_t> by_fd_;
};

Server *server = nullptr;

// A descriptor above standard input, output and error.
int above_stdio(int fd) {
    // A descriptor of 0 to 2 comes up if the daemon was started with one of them closed. A client
    // given number 2 would receive what log_line() writes.
    if (fd < 0 || fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// The socket's folder: made private when missing (the system service's
// is made by systemd), then it must keep others out (socket_folder.h).
bool make_safe_folder(const std::string &path, std::string *error) {
    std::string dir = socket_folder(path);
    if (path != system_socket_path && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = dir + ": " + strerror(errno);
        return false;
    }
    std::string why;
    if (!folder_is_safe(dir, {geteuid()}, &why)) {
        *error = "not a safe folder for the socket: " + why;
        return false;
    }
    return true;
}

// One daemon at a time: the lock beside the socket, held while it lives.
// A lock file that a leaving daemon removed just as it was opened is
// opened anew.
bool Server::lock(std::string *error) {
    std::string path = socket_lock_path(server_settings.path);
    for (int attempt = 0; attempt < 10; ++attempt) {
        int fd = above_stdio(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd < 0) {
            *error = path + ": " + strerror(errno);
            return false;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            close(fd);
            if (err == EWOULDBLOCK) *error = server_settings.path + ": another lptbusd is serving it";
            else *error = path + ": " + strerror(err);
            return false;
        }
        struct stat held, named;
        if (fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            lock_fd_ = fd;
            return true;
        }
        close(fd);
    }
    *error = path + ": changes all the time";
    return false;
}

bool Server::start(std::string *error) {
    if (!make_socket(error)) return false;
    core_.watch(listen_fd_, EPOLLIN, [this](uint32_t) { accept_clients(); });
    core_.on_frame([this](const HeardFrame &f) {
        std::string line;
        // A client dropped on the way takes only its own entry.
        for (auto it = clients_.begin(); it != clients_.end();) {
            Client &c = *it->second;
            ++it;
            if (!c.frames) continue;
            if (line.empty()) line = frame_object(f).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
            send(c, line);
        }
    });
    core_.on_change([this](int player, uint32_t changes) {
        std::string line;
        for (auto it = clients_.begin(); it != clients_.end();) {
            Client &c = *it->second;
            ++it;
            if (!c.changes) continue;
            if (line.empty())
                line = change_object(core_.model(), player, changes).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
            send(c, line);
        }
    });
    // A scan's events go to the clients that watch scans, and to those
    // that asked for one until it ends.
    core_.on_inventory([this](int player, uint32_t changes) {
        if (!(changes & (Inventory::scan_started | Inventory::scan_moved | Inventory::phase_ended |
                         Inventory::scan_ended)))
            return;
        const Inventory &inv = core_.inventory(player);
        auto line = [](const json &o) { return o.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; };
        std::string end = changes & Inventory::scan_ended ? line(scan_end_object(player, inv)) : "";
        std::string progress = inv.scanning() ? line(scan_progress_object(player, inv.progress())) : "";
        for (auto it = clients_.begin(); it != clients_.end();) {
            Client &c = *it->second;
            uint64_t number = it->first;
            ++it;
            if (!c.scans && !c.scan_wait[player]) continue;
            if (!end.empty()) {
                send(c, end);
                if (!clients_.count(number)) continue;
                if (c.scan_wait[player] <= inv.ended().last_job) c.scan_wait[player] = 0;
            }
            if (!progress.empty() && (c.scans || c.scan_wait[player])) send(c, progress);
            if (clients_.count(number)) maybe_close(c);
        }
    });
    return true;
}

bool Server::make_socket(std::string *error) {
    const ServerSettings &s = server_settings;
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (s.path.empty() || s.path.size() >= sizeof addr.sun_path) {
        *error = "socket path too long (" + s.path + ")";
        return false;
    }
    memcpy(addr.sun_path, s.path.c_str(), s.path.size() + 1);
    if (!make_safe_folder(s.path, error) || !lock(error)) return false;
    listen_fd_ = above_stdio(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listen_fd_ < 0) {
        *error = std::string("cannot make a socket (") + strerror(errno) + ")";
        return false;
    }
    // A socket left by a daemon that was killed is taken over; one that
    // another daemon serves is not (one that holds no lock, of an older
    // release).
    struct stat st;
    if (lstat(s.path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = s.path + ": exists and is not a socket";
            return false;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool served = probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        if (probe >= 0) close(probe);
        if (served) {
            *error = s.path + ": another lptbusd is serving it";
            return false;
        }
        unlink(s.path.c_str());
    }
    mode_t old = umask(0777 & ~s.mode);
    int rc = bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old);
    if (rc != 0 || lstat(s.path.c_str(), &st) != 0) {
        *error = s.path + ": " + strerror(errno);
        return false;
    }
    made_ = true;
    made_dev_ = st.st_dev;
    made_ino_ = st.st_ino;
    if (chmod(s.path.c_str(), s.mode) != 0 || listen(listen_fd_, 128) != 0) {
        *error = s.path + ": " + strerror(errno);
        return false;
    }
    return true;
}

void Server::stop() {
    for (auto &entry : clients_) {
        core_.drop_owner(entry.second->owner);
        close(entry.second->fd);
    }
    clients_.clear();
    if (listen_fd_ >= 0) close(listen_fd_);
    // Only the socket this daemon made: one that has taken its place since
    // is another's.
    struct stat st;
    if (made_ && lstat(server_settings.path.c_str(), &st) == 0 && st.st_dev == made_dev_ && st.st_ino == made_ino_)
        unlink(server_settings.path.c_str());
    made_ = false;
    listen_fd_ = -1;
    if (lock_fd_ >= 0) {
        unlink(socket_lock_path(server_settings.path).c_str());
        close(lock_fd_);
    }
    lock_fd_ = -1;
}

void Server::accept_clients() {
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors: the clients waiting are taken once
                // some have gone, not in a loop that spins meanwhile. Said
                // once, and once more when clients are taken again.
                if (!pause_logged_) log_line(std::string("cannot take more clients for now (") + strerror(errno) + ")");
                pause_logged_ = true;
                paused_ = true;
                core_.change_watch(listen_fd_, 0);
                core_.timer(monotonic_ms() + server_settings.accept_pause_ms, [this] {
                    paused_ = false;
                    core_.change_watch(listen_fd_, EPOLLIN);
                });
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                log_line(std::string("cannot take a client (") + strerror(errno) + ")");
            }
            return;
        }
        fd = above_stdio(fd);
        if (fd < 0) continue;
        if (pause_logged_) {
            pause_logged_ = false;
            log_line("taking clients again");
        }
        if (clients_.size() >= server_settings.max_clients) {
            std::string line = error_object("too many clients").dump() + "\n";
            if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                // It is closed either way.
            }
            close(fd);
            continue;
        }
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->number = ++clients_made_;
        c->owner = core_.new_owner();
        Client &client = *c;
        clients_[c->number] = std::move(c);
        by_fd_[fd] = client.number;
        uint64_t number = client.number;
        core_.watch(fd, EPOLLIN, [this, number](uint32_t events) {
            auto it = clients_.find(number);
            if (it == clients_.end()) return;
            Client &cl = *it->second;
            if (!(events & (EPOLLHUP | EPOLLERR))) {
                if (events & EPOLLOUT) writable(cl);
                if (clients_.count(number) && (events & EPOLLIN)) readable(cl);
                return;
            }
            // Gone altogether (killed, or closed both ways): what it wrote
            // before it went is read and done first; then nobody is left
            // to answer, and its commands still waiting leave the queue.
            while (clients_.count(number) && readable(cl)) {
            }
            auto gone = clients_.find(number);
            if (gone != clients_.end()) drop(*gone->second, nullptr);
        });
        send(client, greeting());
    }
}

// Reads and serves what the client has written, a bounded amount at a
// time so that one client never holds up the loop: true when there may be
// more to read, false when it has all been read (or the client is gone).
bool Server::readable(Client &c) {
    uint64_t number = c.number;
    char buffer[16384];
    for (int rounds = 0; rounds < 16; ++rounds) {
        ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n <= 0) {
            // Gone, or done asking: what it asked is still answered.
            c.read_closed = true;
            update_watch(c);
            maybe_close(c);
            return false;
        }
        c.in.append(buffer, size_t(n));
        size_t start = 0;
        for (;;) {
            size_t nl = c.in.find('\n', start);
            if (nl == std::string::npos) break;
            std::string line = c.in.substr(start, nl - start);
            start = nl + 1;
            if (c.discarding) {
                c.discarding = false;
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            request(c, line);
            if (!clients_.count(number)) return false;
        }
        c.in.erase(0, start);
        if (c.in.size() > server_settings.max_request_line) {
            if (!c.discarding) send(c, error_object("request too long"));
            if (!clients_.count(number)) return false;
            c.discarding = true;
            c.in.clear();
        }
    }
    return true;
}

void Server::request(Client &c, const std::string &line) {
    ClientRequest r;
    std::string error;
    if (!parse_request(line, server_settings.max_request_line, &r, &error)) {
        send(c, error_object(error, r.id));
        return;
    }
    switch (r.kind) {
    case ClientRequest::status:
        send(c, status_object(core_.model(), r.id));
        break;
    case ClientRequest::watch:
        c.frames = r.watch_enable && r.watch_frames;
        c.changes = r.watch_enable && r.watch_changes;
        c.scans = r.watch_enable && r.watch_scans;
        send(c, watch_object(r));
        break;
    case ClientRequest::scan: {
        unsigned job = core_.start_scan(r.player, r.rescan ? ScanKind::rescan : ScanKind::update, r.slot);
        c.scan_wait[r.player] = std::max(c.scan_wait[r.player], job);
        send(c, scan_object(r.player, job, r.id));
        break;
    }
    case ClientRequest::inventory:
        send(c, inventory_object(r.player, core_.inventory(r.player), r.id));
        break;
    case ClientRequest::send: {
        uint64_t number = c.number;
        json id = r.id;
        ++c.pending;
        r.command.owner = c.owner;
        core_.submit(r.command, [this, number, id](const Result &result) {
            auto it = clients_.find(number);
            if (it == clients_.end()) return;
            Client &cl = *it->second;
            --cl.pending;
            send(cl, result_object(result, id));
            if (clients_.count(number)) maybe_close(cl);
        });
        break;
    }
    }
}

void Server::send(Client &c, const std::string &line) {
    if (c.write_failed) return;
    if (c.out.empty()) {
        ssize_t n;
        do n = ::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            write_failed(c);
            return;
        }
        size_t sent = n < 0 ? 0 : size_t(n);
        if (sent == line.size()) return;
        c.out.append(line, sent, std::string::npos);
    } else {
        c.out += line;
    }
    if (c.out.size() > server_settings.backlog_limit) {
        drop(c, "does not read");
        return;
    }
    update_watch(c);
}

void Server::writable(Client &c) {
    while (!c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) {
            write_failed(c);
            return;
        }
        c.out.erase(0, size_t(n));
    }
    update_watch(c);
    maybe_close(c);
}

void Server::update_watch(Client &c) {
    // Even with a mask of 0 epoll reports EPOLLHUP and EPOLLERR, so a client that vanishes while
    // waiting for a result is noticed.
    uint32_t events = (c.read_closed ? 0u : uint32_t(EPOLLIN)) | (c.out.empty() ? 0u : uint32_t(EPOLLOUT));
    core_.change_watch(c.fd, events);
}

// A client that takes no more output (it has closed its side, or gone):
// what it wrote before is still read and done, and it is dropped once it
// has nothing more to say.
void Server::write_failed(Client &c) {
    c.write_failed = true;
    c.out.clear();
    update_watch(c);
    maybe_close(c);
}

// A client that has stopped asking and has nothing more coming is done.
void Server::maybe_close(Client &c) {
    if (c.read_closed && (c.write_failed || (c.pending == 0 && c.out.empty() && !c.frames && !c.changes &&
                                             !c.scans && !c.waits_for_scan())))
        drop(c, nullptr);
}

void Server::drop(Client &c, const char *why) {
    if (why) log_line("client " + std::to_string(c.number) + " dropped: " + why);
    core_.drop_owner(c.owner);
    core_.unwatch(c.fd);
    close(c.fd);
    by_fd_.erase(c.fd);
    clients_.erase(c.number);  // c is gone
}

}  // namespace

// server is set before start() runs, so stop_json_front_end() can also clean up after a failed
// start.
bool start_json_front_end(Core &core, std::string *error) {
    server = new Server(core);
    return server->start(error);
}

void stop_json_front_end() {
    if (server) server->stop();
}

}  // namespace daemon
}  // namespace lptbus
