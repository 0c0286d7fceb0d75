#include "platform/host/held.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace lptbus {
namespace host {
namespace {

// Binds a new socket to the device's abstract name: the descriptor, or -1
// with errno.
int bind_mark(const std::string &device) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string name = "lptbusd-holds:" + device;
    if (name.size() + 1 > sizeof addr.sun_path) name.resize(sizeof addr.sun_path - 1);
    memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

bool mark_held_by_daemon(const std::string &device) {
    int fd = bind_mark(device);
    if (fd < 0) return false;
    // Kept open until the process ends; above standard input, output and
    // error.
    if (fd <= 2) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        return moved >= 0;
    }
    return true;
}

bool held_by_daemon(const std::string &device) {
    int fd = bind_mark(device);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    return errno == EADDRINUSE;
}

std::string held_by_daemon_error(const std::string &device) { return device + " is held by lptbusd: use lptbusctl"; }

}  // namespace host
}  // namespace lptbus
