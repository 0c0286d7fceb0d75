// A descriptor that a thread waiting in poll() on a device watches too, so
// that another thread can end its wait: wake() makes it readable, drain()
// quiet again. Shared by the back ends whose handler thread waits on the
// kernel.
#ifndef LPTBUS_PLATFORM_HOST_WAKE_H
#define LPTBUS_PLATFORM_HOST_WAKE_H

#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace lptbus {
namespace host {

class WakeFd {
public:
    WakeFd() = default;
    WakeFd(const WakeFd &) = delete;
    WakeFd &operator=(const WakeFd &) = delete;
    ~WakeFd() { close(); }

    // False, with errno's cause, when no descriptor can be made.
    bool open() {
        fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        return fd_ >= 0;
    }
    int fd() const { return fd_; }

    void wake() {
        uint64_t one = 1;
        if (write(fd_, &one, sizeof one) < 0) {
            // The counter is already far from zero: a wake is pending anyway.
        }
    }
    // After a wait that found the descriptor readable.
    void drain() {
        uint64_t count;
        if (read(fd_, &count, sizeof count) < 0) {
            // Another waiter took it; either way the wait is over.
        }
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

}  // namespace host
}  // namespace lptbus

#endif
