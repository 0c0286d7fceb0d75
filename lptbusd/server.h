// lptbusd's own front end: the JSON-lines protocol (protocol.h) on a Unix
// socket, for any number of clients.
#ifndef LPTBUS_LPTBUSD_SERVER_H
#define LPTBUS_LPTBUSD_SERVER_H

#include <sys/types.h>

#include <string>

#include "lptbusd/core.h"
#include "lptbusd/protocol.h"

namespace lptbus {
namespace daemon {

// Where the socket is: LPTBUS_SOCKET; else, for a user with
// XDG_RUNTIME_DIR, $XDG_RUNTIME_DIR/lptbus/lptbusd.sock; else the system
// service's /run/lptbus/lptbusd.sock.
std::string default_socket_path();

struct ServerSettings {
    std::string path;
    // 0600 for a user's socket; 0660 (the service's group) for the
    // system service's.
    mode_t mode = 0600;
    // A client whose unread output passes this is dropped.
    size_t backlog_limit = 256 * 1024;
    size_t max_clients = 1024;
    // The longest request line taken, newline excluded.
    size_t max_request_line = default_max_request_line;
    // Out of descriptors, no client is taken for this long.
    int64_t accept_pause_ms = 200;
};

// The lock beside the socket that one daemon holds while it serves it.
std::string socket_lock_path(const std::string &socket_path);

// Set before start_json_front_end() runs.
extern ServerSettings server_settings;

// The front end's start (see core.h): makes the socket and serves it.
bool start_json_front_end(Core &core, std::string *error);
// Removes the socket as the daemon ends.
void stop_json_front_end();

}  // namespace daemon
}  // namespace lptbus

#endif
