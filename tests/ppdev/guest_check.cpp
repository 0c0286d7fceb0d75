// Checks of the ppdev back end on a real kernel, run inside the QEMU guest
// by qemu_test.sh. Each mode prints "CHECK <name>: ok" or
// "CHECK <name>: FAILED (...)" per check and exits non-zero on a failure
// (tests/guest/check.h).
//
//   guest_check raw <device>             the ioctl layer: claim, data write
//                                        and read-back, status, interrupt
//   guest_check error <device> <cause> [<uid>]
//                                        opening fails with that cause
//                                        (as user <uid> when given)
//   guest_check data <device> <hex>      the data register holds <hex>
//   guest_check port                     the back end chosen by LPTBUS_PORT:
//                                        data, status, and a line interrupt
//                                        delivered to a handler on its thread
//   guest_check die <signal>             drives the line active, then takes
//                                        the signal
//   guest_check rest-baseline <seconds>  the cost of a 5 ms wake-up loop
//   guest_check rest <device> <seconds> <program> [args...]
//                                        runs the program on the port, with
//                                        Ctrl-C after <seconds> if it has not
//                                        ended: it ends normally and costs
//                                        no more than the loop allows
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "bus/platform.h"
#include "platform/ppdev/io.h"
#include "platform/ppdev/ppdev.h"
#include "tests/guest/check.h"

using lptbus::ppdev::DeviceIo;

namespace {

using guest::check;
using guest::now_ns;

// The printer's strobe: control bit 0 set and cleared again. QEMU's port
// hands the data byte to its output as the strobe is set, and raises its
// interrupt as the strobe ends when the port's interrupt is enabled.
constexpr uint8_t strobe = 0x01;

int raw(const char *device) {
    DeviceIo io;
    std::string error;
    bool open = io.open(device, &error);
    check("claim", open, error.c_str());
    if (!open) return 1;

    char detail[80];
    bool same = true;
    for (int v : {0x55, 0xAA, 0x80, 0x00}) {
        io.write_data(uint8_t(v));
        int back = io.read_data();
        if (back != v) {
            snprintf(detail, sizeof detail, "wrote 0x%02x, read 0x%02x", v, back);
            same = false;
            break;
        }
    }
    check("data write and read-back", same, detail);

    // The line at rest reads idle: the acknowledge input, bit 6, set.
    uint8_t status = io.read_status();
    snprintf(detail, sizeof detail, "status 0x%02x", status);
    check("status read", (status & 0x40) != 0 && io.failures() == 0, detail);

    int irq = lptbus::ppdev::port_irq(io.port_number());
    snprintf(detail, sizeof detail, "irq %d", irq);
    check("port has an IRQ", irq >= 0, detail);

    io.write_data(0x5A);
    io.clear_interrupts();
    uint8_t control = io.read_control();
    io.write_control(control | strobe);
    io.write_control(control & ~strobe);
    // A wait that never ends fails the check by ending the program (the
    // platform would otherwise take SIGALRM as a signal to end cleanly at
    // the next operation, which this wait never reaches).
    signal(SIGALRM, SIG_DFL);
    alarm(20);
    io.wait();
    alarm(0);
    int count = io.clear_interrupts();
    snprintf(detail, sizeof detail, "%d interrupts counted, control 0x%02x", count, control);
    check("interrupt from the strobe", count >= 1, detail);
    io.write_data(0x00);
    io.release();
    return guest::status();
}

int error(const char *device, const char *cause, const char *uid) {
    if (uid) {
        uid_t id = uid_t(atoi(uid));
        if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
            check("drop to user", false, strerror(errno));
            return 1;
        }
    }
    DeviceIo io;
    std::string error;
    bool open = io.open(device, &error);
    std::string name = std::string("open fails: ") + cause;
    check(name.c_str(), !open && error.compare(0, strlen(cause), cause) == 0, open ? "opened" : error.c_str());
    return guest::status();
}

int data(const char *device, const char *hex) {
    DeviceIo io;
    std::string error;
    if (!io.open(device, &error)) {
        check("claim again", false, error.c_str());
        return 1;
    }
    int want = int(strtol(hex, nullptr, 16));
    int got = io.read_data();
    char detail[64];
    snprintf(detail, sizeof detail, "data 0x%02x", got);
    std::string name = std::string("line left idle: data ") + hex;
    check(name.c_str(), got == want, detail);
    return guest::status();
}

std::atomic<int> handler_calls{0};
void line_handler_for_check() {
    ++handler_calls;
    plat_end_of_interrupt();
}

int port() {
    char detail[80];
    plat_write_data(0x80);
    int back = plat_read_data();
    snprintf(detail, sizeof detail, "read 0x%02x", back);
    check("port: data read-back", back == 0x80, detail);
    uint8_t status = plat_read_status();
    snprintf(detail, sizeof detail, "status 0x%02x", status);
    check("port: status read", (status & 0x40) != 0, detail);

    plat_disable_interrupts();
    plat_set_bus_vector(plat_handler_vector(line_handler_for_check));
    plat_write_irq_mask(plat_read_irq_mask() & 0x7F);
    plat_enable_interrupts();
    uint8_t control = plat_read_control();
    plat_write_control(control | 0x10);
    plat_write_control(control | 0x10 | strobe);
    plat_write_control((control | 0x10) & ~strobe);
    int64_t deadline = now_ns() + 20 * int64_t(1000000000);
    while (handler_calls.load() == 0 && now_ns() < deadline) plat_read_data();
    snprintf(detail, sizeof detail, "%d handler calls", handler_calls.load());
    check("port: interrupt delivered to the line handler", handler_calls.load() >= 1, detail);
    plat_debug_notes();
    fflush(stdout);
    // Ends with the line driven active: the exit must leave it idle.
    plat_write_data(0x80);
    return guest::status();
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 3 && strcmp(argv[1], "raw") == 0) return raw(argv[2]);
    if (argc >= 4 && strcmp(argv[1], "error") == 0) return error(argv[2], argv[3], argc >= 5 ? argv[4] : nullptr);
    if (argc >= 4 && strcmp(argv[1], "data") == 0) return data(argv[2], argv[3]);
    if (argc >= 2 && strcmp(argv[1], "port") == 0) return port();
    if (argc >= 3 && strcmp(argv[1], "die") == 0) return guest::die(argv[2]);
    if (argc >= 3 && strcmp(argv[1], "rest-baseline") == 0) return guest::rest_baseline(argv[2]);
    if (argc >= 5 && strcmp(argv[1], "rest") == 0) return guest::rest(argv[2], argv[3], argv + 4);
    fprintf(stderr, "usage: guest_check raw|error|data|port|die|rest-baseline|rest ...\n");
    return 2;
}
