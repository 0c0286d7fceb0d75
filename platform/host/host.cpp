// What every hosted back end shares: signals, the terminal and the
// clean-up at exit.
#include "platform/host/host.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace lptbus {

Port *port_in_use = nullptr;

namespace {

volatile sig_atomic_t break_presses = 0;
volatile sig_atomic_t termination_signal = 0;

bool terminal_saved = false;
struct termios saved_terminal;

// What the program must report as it ends: status 1 with this line. Never
// destroyed: the clean-up at exit may run after the static destructors.
std::string &failure = *new std::string;

bool in_foreground() {
    pid_t owner = tcgetpgrp(STDIN_FILENO);
    return owner == -1 || owner == getpgrp();
}

// Changes the terminal's mode. A program that has been moved to the
// background may still have to put the mode back; that must not stop it.
void set_terminal(const struct termios &mode) {
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &old);
    tcsetattr(STDIN_FILENO, TCSANOW, &mode);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void restore_terminal() {
    if (terminal_saved) {
        terminal_saved = false;
        set_terminal(saved_terminal);
    }
}

// While the program runs in the foreground, a terminal at standard input
// takes each key as it is typed, without echo, the way a PC's keyboard
// buffer holds keys until a program reads them. A program in the
// background leaves the terminal alone (and sees no keys).
void prepare_terminal() {
    if (terminal_saved || !isatty(STDIN_FILENO) || !in_foreground()) return;
    if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
    struct termios raw = saved_terminal;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    terminal_saved = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

void at_exit() {
    if (port_in_use) {
        port_in_use->shutdown();
        std::string warning = port_in_use->notes_shown ? std::string() : port_in_use->timing_warning();
        if (!warning.empty()) fprintf(stderr, "%s: %s\n", host::program_name(), warning.c_str());
    }
    restore_terminal();
    host::flush_output_on_the_way_out();
    // A closed pipe or a termination signal ends the program by that
    // signal, also when it comes with the last flush.
    if (int sig = host::pending_termination()) host::die_by_signal(sig);
    if (int err = host::output_error()) {
        fprintf(stderr, "%s: write error: %s\n", host::program_name(), strerror(err));
        _exit(1);
    }
    if (!failure.empty()) {
        fprintf(stderr, "%s: %s\n", host::program_name(), failure.c_str());
        _exit(1);
    }
}

void on_signal(int sig) {
    if (sig == SIGINT) {
        break_presses = break_presses + 1;
    } else {
        termination_signal = sig;
    }
    host::signals_waiting = 1;
}

void handle(int sig, void (*handler)(int), int flags) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

// Ctrl-Z: the terminal gets its mode back while the program is stopped.
void on_stop(int) {
    int saved_errno = errno;
    restore_terminal();
    signal(SIGTSTP, SIG_DFL);
    sigset_t tstp, old;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &tstp, &old);
    raise(SIGTSTP);  // stopped here until continued
    sigprocmask(SIG_SETMASK, &old, nullptr);
    handle(SIGTSTP, on_stop, SA_RESTART);
    errno = saved_errno;
}

// Continued: in the foreground (fg) keys are taken again; in the
// background (bg) the terminal is left to the shell.
void on_continue(int) {
    int saved_errno = errno;
    prepare_terminal();
    errno = saved_errno;
}

void install_signal_handlers() {
    // No restart: a signal cuts short a write that a stalled reader holds
    // up, so the program can end.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) handle(sig, on_signal, 0);
    handle(SIGTSTP, on_stop, SA_RESTART);
    handle(SIGCONT, on_continue, SA_RESTART);
}

}  // namespace

void use_port(Port *port) { port_in_use = port; }

namespace host {

void start(Port *port) {
    use_port(port);
    install_signal_handlers();
    atexit(at_exit);
    prepare_terminal();
}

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

void bios_irq7_handler() { port_in_use->end_of_interrupt(); }

void die_by_signal(int sig) {
    if (port_in_use) port_in_use->shutdown();
    restore_terminal();
    flush_output_on_the_way_out();
    // What the teardown could not do (a trace not written) is told here too.
    if (!failure.empty()) fprintf(stderr, "%s: %s\n", host::program_name(), failure.c_str());
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);
}

void fail_at_exit(const std::string &message) {
    if (failure.empty()) failure = message;
}

int key_on_terminal() {
    if (!terminal_saved) return 0;
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace host
}  // namespace lptbus
