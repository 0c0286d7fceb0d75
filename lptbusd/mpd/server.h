// One MPD server: a listening socket (TCP or Unix) and its connections, on
// the daemon's event loop. Each connection is a Session; the server only
// moves bytes and closes what the session says is over.
#ifndef LPTBUSD_MPD_SERVER_H
#define LPTBUSD_MPD_SERVER_H

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "lptbusd/mpd/player.h"
#include "lptbusd/mpd/session.h"

namespace lptbus {
namespace mpd {

// What the server needs of an event loop (the daemon's Core has it).
class Loop {
public:
    virtual ~Loop() = default;
    virtual void watch(int fd, uint32_t events, std::function<void(uint32_t)> on_ready) = 0;
    virtual void change_watch(int fd, uint32_t events) = 0;
    virtual void unwatch(int fd) = 0;
    // Calls `fire` once, `ms` from now; cancel() takes it back.
    virtual uint64_t timer(int64_t ms, std::function<void()> fire) = 0;
    virtual void cancel(uint64_t timer) = 0;
};

// An address to listen on: "HOST:PORT", "[V6]:PORT", or a Unix socket's
// path (anything beginning with '/' or '@' for the abstract namespace).
struct Address {
    bool unix_socket = false;
    std::string host;  // TCP: numeric or a name
    uint16_t port = 0;
    std::string path;  // Unix
    std::string text;  // as given
};
// False, with a one-line reason, for an address that cannot be read.
bool parse_address(const std::string &text, Address &out, std::string &error);
// True for addresses reachable only from this machine: loopback hosts and
// Unix sockets.
bool is_local(const Address &address);

struct ServerOptions {
    size_t max_clients = 100;    // a connection past this many is closed at once
    unsigned unix_mode = 0600;   // a Unix socket's mode (0660: its group's too)
    int64_t pause_ms = 200;      // out of descriptors: how long to stop accepting
};

class Server {
public:
    Server(Loop &loop, Player &player, SessionConfig config, ServerOptions options = {});
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Opens the listening socket. False with a one-line reason.
    bool listen(const Address &address, std::string &error);
    // The port bound (when the address asked for port 0).
    uint16_t bound_port() const { return bound_port_; }

    // A change seen by the daemon, to every connection.
    void notify(unsigned subsystems);
    size_t connections() const { return clients_.size(); }
    // Accepting has stopped for a while: out of descriptors.
    bool paused() const { return pause_timer_ != 0; }

private:
    struct Client {
        int fd;
        std::unique_ptr<Session> session;
        uint32_t events = 0;
    };
    void accept_all();
    void pause(int error);
    void log(const std::string &line) const;
    void on_ready(int fd, uint32_t events);
    // Writes what it can and closes a finished connection; false when it
    // is gone.
    bool flush(Client &c);
    void update_watch(Client &c);
    void drop(int fd);

    Loop &loop_;
    Player &player_;
    SessionConfig config_;
    ServerOptions options_;
    int listen_fd_ = -1;
    uint64_t pause_timer_ = 0;
    bool pause_told_ = false;  // the pause is in the log until a client is taken
    LogLimiter full_log_;      // connections closed for the bound
    uint16_t bound_port_ = 0;
    std::string unix_path_;
    std::map<int, std::unique_ptr<Client>> clients_;
};

}  // namespace mpd
}  // namespace lptbus

#endif
