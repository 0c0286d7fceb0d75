/*
 * Drives a parallel port through ppdev ioctls and puts a failure to get one into words for the
 * user. DeviceIo::open() sets fd_ only once the claim and the wake descriptor have both succeeded,
 * so release() does nothing after a failed first open. Later register calls return no error:
 * failed() counts it and keeps errno for failures() and last_error(). wait() sleeps on the device
 * and on wake_ together, which lets another thread end it with wake().
 */
#include "platform/ppdev/io.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace lptbus {
namespace ppdev {
namespace {

// Whether the kernel knows a port `number`: 1 yes, 0 no, -1 cannot tell.
int port_known(int number) {
    char path[64];
    struct stat st;
    snprintf(path, sizeof path, "/sys/bus/parport/devices/parport%d", number);
    if (stat(path, &st) == 0) return 1;
    snprintf(path, sizeof path, "/proc/sys/dev/parport/parport%d", number);
    if (stat(path, &st) == 0) return 1;
    // A missing entry means "no" only if a directory that would list the port exists; without
    // either, its absence proves nothing.
    if (stat("/sys/bus/parport/devices", &st) == 0 || stat("/proc/sys/dev/parport", &st) == 0) return 0;
    return -1;
}

const char *open_failure(int err) {
    switch (err) {
    case ENOENT:
        return "no such device (is the ppdev module loaded?)";
    case ENXIO:
    case ENODEV:
        return "no such device";
    case EBUSY:
        return "port busy (another program or driver, such as lp, holds it)";
    default:
        return nullptr;
    }
}

// The name of group `gid` from /etc/group, or its number. (Read directly:
// the tools also run linked statically, without the name services.)
std::string group_name(gid_t gid) {
    std::string name = std::to_string(gid);
    FILE *f = fopen("/etc/group", "re");
    if (f == nullptr) return name;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        // name:password:gid:members
        char *colon = strchr(line, ':');
        char *second = colon ? strchr(colon + 1, ':') : nullptr;
        if (second == nullptr) continue;
        char *end = nullptr;
        unsigned long id = strtoul(second + 1, &end, 10);
        // strtoul gives 0 for an empty field, so the number must have digits and end at a colon.
        // "lp:x:7:" yields id 7, and the name is the 2 characters before the first colon.
        if (end != second + 1 && *end == ':' && id == gid) {
            name.assign(line, size_t(colon - line));
            break;
        }
    }
    fclose(f);
    return name;
}

// Why the user may not open `device`, naming the group the node belongs to.
std::string permission_denied(const char *device) {
    struct stat st;
    if (stat(device, &st) != 0) return "permission denied";
    if (st.st_gid == 0)
        return "permission denied (the port belongs to group root: give it group lp with a udev rule, see "
               "docs/hardware.md)";
    std::string group = group_name(st.st_gid);
    return "permission denied (the port belongs to group " + group + ": add the user to group " + group +
           " and log in again)";
}

// What a failure to open or claim `device` means to the user.
std::string failure_cause(const char *device, int err) {
    if (err == EACCES || err == EPERM) return permission_denied(device);
    const char *cause = open_failure(err);
    return cause ? cause : strerror(err);
}

}  // namespace

DeviceIo::~DeviceIo() { release(); }

bool DeviceIo::open(const char *device, std::string *error) {
    int fd = ::open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = failure_cause(device, errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        ::close(fd);
        *error = "not a printer port device";
        return false;
    }
    int number = int(minor(st.st_rdev));
    // Exclusive use only takes effect at the claim: it fails there when
    // another driver (lp, say) or program has the port registered.
    if (ioctl(fd, PPEXCL) != 0 || ioctl(fd, PPCLAIM) != 0) {
        // Saved first, because close() may overwrite errno.
        int err = errno;
        ::close(fd);
        if (err == ENOTTY || err == EINVAL) {
            *error = "not a printer port device";
        } else if (err == ENXIO) {
            // ENXIO alone does not tell an absent port from one held by another driver, so the
            // kernel's own list of ports decides.
            int known = port_known(number);
            if (known == 0) *error = "no such device";
            else if (known == 1) *error = "port busy (another driver, such as lp, or another program holds it)";
            else *error = "port busy or absent";
        } else {
            *error = failure_cause(device, err);
        }
        return false;
    }
    if (!wake_.open()) {
        *error = std::string("cannot make an event descriptor (") + strerror(errno) + ")";
        // The claim has already succeeded here, so it is given back before the descriptor is
        // closed.
        ioctl(fd, PPRELEASE);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    number_ = number;
    claimed_ = true;
    return true;
}

void DeviceIo::failed() {
    // Stored before the count is raised, so a thread that sees the new count also finds an errno
    // for it.
    last_error_.store(errno);
    failures_.fetch_add(1);
}

uint8_t DeviceIo::read_register(unsigned long request) {
    // Stays 0 when the ioctl fails; only failures() then tells it from a register that holds 0.
    unsigned char value = 0;
    if (ioctl(fd_, request, &value) != 0) failed();
    return value;
}

void DeviceIo::write_register(unsigned long request, uint8_t value) {
    unsigned char v = value;
    if (ioctl(fd_, request, &v) != 0) failed();
}

uint8_t DeviceIo::read_data() { return read_register(PPRDATA); }
void DeviceIo::write_data(uint8_t value) { write_register(PPWDATA, value); }
uint8_t DeviceIo::read_status() { return read_register(PPRSTATUS); }
uint8_t DeviceIo::read_control() { return read_register(PPRCONTROL) & 0x0F; }
// Bit 4, the interrupt enable that ThreadedPort keeps in software, is cut off here: 0x1C goes out
// as 0x0C.
void DeviceIo::write_control(uint8_t value) { write_register(PPWCONTROL, value & 0x0F); }

int DeviceIo::clear_interrupts() {
    int count = 0;
    if (ioctl(fd_, PPCLRIRQ, &count) != 0) {
        failed();
        return 0;
    }
    return count;
}

void DeviceIo::wait() {
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    for (;;) {
        // No timeout: only the device, wake_ or an error ends the wait, and a signal (EINTR) just
        // starts it again.
        int n = poll(p, 2, -1);
        if (n > 0) break;
        if (n < 0 && errno != EINTR) {
            failed();
            return;
        }
    }
    // Only the wake descriptor is made quiet here. A counted interrupt keeps the device readable
    // until clear_interrupts(), so calling wait() again without that returns at once.
    if (p[1].revents & POLLIN) wake_.drain();
}

void DeviceIo::wake() { wake_.wake(); }

void DeviceIo::release() {
    // Makes a second call harmless, as when the destructor runs after an explicit release().
    if (fd_ < 0) return;
    if (claimed_) ioctl(fd_, PPRELEASE);
    claimed_ = false;
    ::close(fd_);
    fd_ = -1;
    wake_.close();
}

int port_irq(int number) {
    char path[64];
    snprintf(path, sizeof path, "/proc/sys/dev/parport/parport%d/irq", number);
    FILE *f = fopen(path, "r");
    if (f == nullptr) return -2;
    int irq = -2;
    // A file without a number gives -2, like one that cannot be opened, which keeps -1 for a port
    // the kernel lists without an IRQ.
    if (fscanf(f, "%d", &irq) != 1) irq = -2;
    fclose(f);
    return irq;
}

}  // namespace ppdev
}  // namespace lptbus
