// Platform operations on a hosted build, and what every back end shares:
// the choice of port, signals, the terminal and the clean-up at exit.
#include "platform/port.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "platform/gpio/gpio.h"
#include "platform/gpio/lines.h"
#include "platform/ppdev/ppdev.h"
#include "platform/sim/sim.h"

namespace lptbus {
namespace {

Port *port = nullptr;

volatile sig_atomic_t break_presses = 0;
volatile sig_atomic_t termination_signal = 0;

bool terminal_saved = false;
struct termios saved_terminal;

void restore_terminal() {
    if (terminal_saved) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
        terminal_saved = false;
    }
}

// While the program runs, a terminal at standard input takes each key as
// it is typed, without echo, the way a PC's keyboard buffer holds keys
// until a program reads them. A program in the background leaves the
// terminal alone (and sees no keys).
void prepare_terminal() {
    if (!isatty(STDIN_FILENO)) return;
    pid_t owner = tcgetpgrp(STDIN_FILENO);
    if (owner != -1 && owner != getpgrp()) return;
    if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
    struct termios raw = saved_terminal;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    terminal_saved = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

void at_exit() {
    if (port) port->shutdown();
    restore_terminal();
}

void on_signal(int sig) {
    if (sig == SIGINT) {
        break_presses = break_presses + 1;
    } else {
        termination_signal = sig;
    }
    host::signals_waiting = 1;
}

void install_signal_handlers() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaction(sig, &sa, nullptr);
}

[[noreturn]] void fail(const char *what, const char *value) {
    fprintf(stderr, "%s: %s (%s)\n", host::program_name(), what, value);
    exit(2);
}

// Runs before main: nothing of the program has happened yet when a bad
// setting is reported.
__attribute__((constructor)) void platform_start() {
    // Standard output reaches a terminal at once; to a file or pipe it is
    // buffered and flushed at the end.
    if (isatty(STDOUT_FILENO)) setvbuf(stdout, nullptr, _IONBF, 0);

    const char *name = getenv("LPTBUS_PORT");
    if (name == nullptr || strcmp(name, "sim") == 0) {
        const char *error = nullptr;
        Port *sim = sim::from_environment(&error);
        if (sim == nullptr) {
            fprintf(stderr, "%s: %s\n", host::program_name(), error);
            exit(2);
        }
        use_port(sim);
    } else if (gpio::names_gpio(name)) {
        // Two GPIO lines; a failure is reported there.
        use_port(gpio::open_port(name));
    } else if (strncmp(name, "/dev/", 5) == 0) {
        // A real port through ppdev; a failure is reported there.
        use_port(ppdev::open_port(name));
    } else {
        fail("unsupported port in LPTBUS_PORT", name);
    }
    install_signal_handlers();
    atexit(at_exit);
    prepare_terminal();
}

}  // namespace

void use_port(Port *p) { port = p; }

namespace host {

volatile sig_atomic_t signals_waiting = 0;

const char *program_name() { return program_invocation_short_name; }

int take_breaks() {
    if (break_presses == 0) return 0;
    // Only this function lowers the count; a press that arrives between
    // the two statements is kept for the next call.
    sig_atomic_t n = break_presses;
    break_presses = break_presses - n;
    return n;
}

int pending_termination() { return termination_signal; }

void bios_irq7_handler() { plat_end_of_interrupt(); }

void die_by_signal(int sig) {
    if (port) port->shutdown();
    restore_terminal();
    fflush(stdout);
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);
}

int key_on_terminal() {
    if (!terminal_saved) return 0;
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace host
}  // namespace lptbus

// The platform operations, forwarded to the chosen port.
using lptbus::port;
uint8_t plat_read_data(void) { return port->read_data(); }
void plat_write_data(uint8_t value) { port->write_data(value); }
uint8_t plat_read_status(void) { return port->read_status(); }
uint8_t plat_read_control(void) { return port->read_control(); }
void plat_write_control(uint8_t value) { port->write_control(value); }
uint8_t plat_read_irq_mask(void) { return port->read_irq_mask(); }
void plat_write_irq_mask(uint8_t value) { port->write_irq_mask(value); }
void plat_end_of_interrupt(void) { port->end_of_interrupt(); }
void plat_disable_interrupts(void) { port->disable_interrupts(); }
void plat_enable_interrupts(void) { port->enable_interrupts(); }
bus_vector plat_get_bus_vector(void) { return port->get_bus_vector(); }
void plat_set_bus_vector(bus_vector vector) { port->set_bus_vector(vector); }
bus_vector plat_handler_vector(line_handler handler) { return port->handler_vector(handler); }
void plat_hook_ctrl_break(break_handler handler) { port->hook_ctrl_break(handler); }
int plat_key_waiting(void) { return port->key_waiting(); }
void plat_time_of_day(struct time_of_day *now) { port->time_of_day(now); }
void plat_debug_notes(void) {
    if (port) port->debug_notes(stdout);
}
