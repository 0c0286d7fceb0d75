/*
 * Finds two lines of a GPIO character device, requests each through a descriptor of its own, and
 * turns levels and edges into ioctl, read and ppoll calls on them. DeviceIo::open has to succeed
 * first: it resolves both lines, then requests them, and closes what it opened if a step fails.
 * After that a caller sleeps in wait, collects edges with take_events and drives the output with
 * set_output. Failed calls in that phase are counted, with the last errno kept, and release ends
 * it.
 */
#include "platform/gpio/io.h"

#include "platform/host/held.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/host/pacer.h"

namespace lptbus {
namespace gpio {
namespace {

// The kernel keeps at most this many events of a request (64 lines x 16):
// more than the 50 to 200 edges of the longest frame.
constexpr unsigned event_buffer = 1024;

// The name of group `gid` from /etc/group, or "" (read by hand: the
// name service needs shared libraries that a static program lacks).
std::string group_name(gid_t gid) {
    FILE *f = fopen("/etc/group", "re");
    if (f == nullptr) return "";
    char line[1024];
    std::string name;
    while (name.empty() && fgets(line, sizeof line, f)) {
        char *first = strchr(line, ':');
        char *second = first ? strchr(first + 1, ':') : nullptr;
        // The group id is the third field: for "gpio:x:997:" strtoul reads 997 and stops at the
        // colon. An empty field would read as 0 and pass for root, hence the test of second[1].
        if (second && strtoul(second + 1, nullptr, 10) == gid && second[1] != ':') name.assign(line, size_t(first - line));
    }
    fclose(f);
    return name;
}

std::string permission_hint(const char *chip) {
    struct stat st;
    std::string group = stat(chip, &st) == 0 ? group_name(st.st_gid) : "";
    if (group.empty() || group == "root")
        return "permission denied (the chip belongs to group root: give it group gpio with a udev rule, see "
               "docs/gpio.md)";
    return "permission denied (the chip belongs to group " + group + ": add the user to group " + group +
           " and log in again)";
}

std::string line_label(unsigned offset, const char *name) {
    std::string label = "line " + std::to_string(offset);
    if (name[0] != '\0') label += std::string(" (") + name + ")";
    return label;
}

// The offset of the line chosen by `line` on a chip of `lines` lines, or
// false with the cause.
bool find_line(int chip_fd, unsigned lines, const LineChoice &line, const char *side, unsigned *offset,
               std::string *error) {
    if (line.offset >= 0) {
        if (unsigned(line.offset) >= lines) {
            *error = std::string("no line ") + line.text + " for " + side + " (the chip has " + std::to_string(lines) +
                     " lines, 0 to " + std::to_string(lines - 1) + ")";
            return false;
        }
        *offset = unsigned(line.offset);
        return true;
    }
    for (unsigned i = 0; i < lines; ++i) {
        struct gpio_v2_line_info info;
        memset(&info, 0, sizeof info);
        info.offset = i;
        if (ioctl(chip_fd, GPIO_V2_GET_LINEINFO_IOCTL, &info) != 0) continue;
        // strncmp looks no further than the kernel's name field, so the length test keeps a longer
        // text from matching by its first bytes alone. If several lines share the name, the lowest
        // offset wins.
        if (strncmp(info.name, line.text.c_str(), sizeof info.name) == 0 && line.text.size() < sizeof info.name) {
            *offset = i;
            return true;
        }
    }
    *error = std::string("no line named ") + line.text + " for " + side;
    return false;
}

// Requests one line; returns its descriptor, or -1 with the cause.
int request_line(int chip_fd, unsigned offset, bool output, bool active_high, const char *consumer,
                 std::string *error) {
    struct gpio_v2_line_request req;
    memset(&req, 0, sizeof req);
    // As the request's only line it is bit 0 of the masks and values, here and in set_output and
    // input_active.
    req.offsets[0] = offset;
    req.num_lines = 1;
    snprintf(req.consumer, sizeof req.consumer, "%s", consumer);
    // The kernel applies the polarity: with ACTIVE_LOW a value of 1 means the GPIO is low, and a
    // falling GPIO arrives as a rising edge. The other methods can therefore take 1 and rising as
    // active.
    uint64_t flags = active_high ? 0 : GPIO_V2_LINE_FLAG_ACTIVE_LOW;
    if (output) {
        req.config.flags = flags | GPIO_V2_LINE_FLAG_OUTPUT;
        // Idle from the moment the line becomes an output.
        req.config.num_attrs = 1;
        req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        req.config.attrs[0].attr.values = 0;
        req.config.attrs[0].mask = 1;
    } else {
        req.config.flags =
            flags | GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
        req.event_buffer_size = event_buffer;
    }
    if (ioctl(chip_fd, GPIO_V2_GET_LINE_IOCTL, &req) != 0) {
        // Kept before the next ioctl, which may overwrite errno.
        int err = errno;
        struct gpio_v2_line_info info;
        memset(&info, 0, sizeof info);
        info.offset = offset;
        if (ioctl(chip_fd, GPIO_V2_GET_LINEINFO_IOCTL, &info) != 0) info.name[0] = '\0';
        std::string label = line_label(offset, info.name);
        if (err == EBUSY) {
            if (strcmp(info.consumer, "lptbusd") == 0) *error = host::held_by_daemon_error(label);
            else *error = info.consumer[0] != '\0' ? label + " is in use by " + info.consumer : label + " is in use";
        } else if (err == EACCES || err == EPERM) {
            *error = label + ": permission denied";
        } else {
            *error = label + ": cannot request it as " + (output ? "an output" : "an input with edge events") + " (" +
                     strerror(err) + ")";
        }
        return -1;
    }
    return req.fd;
}

}  // namespace

DeviceIo::~DeviceIo() { release(); }

bool DeviceIo::open(const Selection &selection, const char *consumer, std::string *error) {
    const char *chip = selection.chip.c_str();
    auto fail = [&](const std::string &cause) {
        *error = selection.chip + ": " + cause;
        close_all();
        return false;
    };
    chip_fd_ = ::open(chip, O_RDWR | O_CLOEXEC);
    if (chip_fd_ < 0) {
        int err = errno;
        if (err == ENOENT || err == ENXIO || err == ENODEV) return fail("no such GPIO chip");
        if (err == EACCES || err == EPERM) return fail(permission_hint(chip));
        return fail(strerror(err));
    }
    struct gpiochip_info info;
    memset(&info, 0, sizeof info);
    struct stat st;
    if (fstat(chip_fd_, &st) != 0 || !S_ISCHR(st.st_mode) || ioctl(chip_fd_, GPIO_GET_CHIPINFO_IOCTL, &info) != 0)
        return fail("not a GPIO chip");
    std::string cause;
    if (!find_line(chip_fd_, info.lines, selection.out, "OUT", &out_offset_, &cause) ||
        !find_line(chip_fd_, info.lines, selection.in, "IN", &in_offset_, &cause))
        return fail(cause);
    // One line can be given twice, as 17 and by its name, which shows only after both are
    // resolved. The second request would otherwise fail as busy because of the first.
    if (out_offset_ == in_offset_) return fail("OUT and IN are both line " + std::to_string(out_offset_));

    // IN comes first, so that a failure to get it leaves OUT untouched.
    in_fd_ = request_line(chip_fd_, in_offset_, false, selection.in.active_high, consumer, &cause);
    if (in_fd_ < 0) return fail(cause);
    out_fd_ = request_line(chip_fd_, out_offset_, true, selection.out.active_high, consumer, &cause);
    if (out_fd_ < 0) return fail(cause);
    // take_events reads until the queue is empty; without O_NONBLOCK a read of the empty queue
    // would block.
    int flags = fcntl(in_fd_, F_GETFL);
    if (flags < 0 || fcntl(in_fd_, F_SETFL, flags | O_NONBLOCK) != 0 || !wake_.open())
        return fail(std::string("cannot set up the input's events (") + strerror(errno) + ")");
    return true;
}

// Has to follow the failing call directly, while errno is still its own.
void DeviceIo::failed() {
    last_error_ = errno;
    ++failures_;
}

void DeviceIo::set_output(bool active) {
    struct gpio_v2_line_values values;
    values.bits = active ? 1 : 0;
    values.mask = 1;
    if (ioctl(out_fd_, GPIO_V2_LINE_SET_VALUES_IOCTL, &values) != 0) failed();
}

bool DeviceIo::input_active() {
    struct gpio_v2_line_values values;
    values.bits = 0;
    values.mask = 1;
    // A failed read counts as idle; only failures() tells the two apart.
    if (ioctl(in_fd_, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) != 0) {
        failed();
        return false;
    }
    return (values.bits & 1) != 0;
}

int DeviceIo::take_events(Event *events, int max) {
    struct gpio_v2_line_event raw[64];
    int taken = 0;
    while (taken < max) {
        // For a max of 100 the first read asks for 64 events and the next for 36. A batch that
        // comes back short means the queue ran empty, so the loop ends without another read.
        int want = max - taken < 64 ? max - taken : 64;
        ssize_t n = read(in_fd_, raw, sizeof raw[0] * size_t(want));
        if (n < 0) {
            if (errno == EINTR) continue;
            // EAGAIN only says that no event is queued. After a real error the events already
            // taken are still returned.
            if (errno != EAGAIN) failed();
            break;
        }
        int count = int(size_t(n) / sizeof raw[0]);
        for (int i = 0; i < count; ++i) {
            // The request set no clock flag, so the stamps are CLOCK_MONOTONIC and compare with
            // the deadline of wait.
            events[taken + i].t = int64_t(raw[i].timestamp_ns);
            events[taken + i].active = raw[i].id == GPIO_V2_LINE_EVENT_RISING_EDGE;
            events[taken + i].seqno = raw[i].line_seqno;
        }
        taken += count;
        if (count < want) break;
    }
    return taken;
}

void DeviceIo::wait(int64_t deadline) {
    struct pollfd p[2] = {{in_fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    for (;;) {
        struct timespec timeout;
        struct timespec *tp = nullptr;
        if (deadline >= 0) {
            // Worked out anew on each pass, so that interrupting signals do not stretch the wait.
            // With 2500000000 ns left the timeout is 2 s and 500000000 ns.
            int64_t left = deadline - host::RealClock().now();
            if (left <= 0) return;
            timeout.tv_sec = time_t(left / 1000000000);
            timeout.tv_nsec = long(left % 1000000000);
            tp = &timeout;
        }
        int n = ppoll(p, 2, tp, nullptr);
        if (n == 0) return;
        if (n > 0) break;
        if (errno != EINTR) {
            failed();
            return;
        }
    }
    // Only the wake-up is consumed here. Queued edges stay for take_events, and until they are
    // taken the next poll returns at once.
    if (p[1].revents & POLLIN) wake_.drain();
}

void DeviceIo::wake() { wake_.wake(); }

// Leaves the output's level alone, which release sets beforehand. Each descriptor becomes -1, so a
// second call does not close it again.
void DeviceIo::close_all() {
    for (int *fd : {&out_fd_, &in_fd_, &chip_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    wake_.close();
}

void DeviceIo::release() {
    // Has to come before the close, which gives up the means to set the level. After a failed open
    // or an earlier release there is no descriptor and nothing to drive.
    if (out_fd_ >= 0) set_output(false);
    close_all();
}

}  // namespace gpio
}  // namespace lptbus
