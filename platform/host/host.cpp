// What every hosted back end shares: signals, the terminal and the
// clean-up at exit.
#include "platform/host/host.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace lptbus {

Port *port_in_use = nullptr;

namespace {

volatile sig_atomic_t break_presses = 0;
volatile sig_atomic_t termination_signal = 0;

bool terminal_saved = false;
struct termios saved_terminal;
// Standard input is a terminal the program may take keys from once it is
// in the foreground.
bool terminal_at_input = false;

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
    if (terminal_saved || !terminal_at_input || !in_foreground()) return;
    if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
        terminal_at_input = false;
        return;
    }
    struct termios raw = saved_terminal;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    terminal_saved = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

// A program continued in the background (Ctrl-Z, bg) and later brought to
// the foreground (fg) is sent no signal for it: it takes the terminal when
// it next looks for a key and finds itself in the foreground. Ctrl-Z and
// SIGCONT wait meanwhile, so that neither handler finds the terminal half
// taken.
void take_terminal_in_foreground() {
    static std::atomic<bool> taking{false};
    if (taking.exchange(true)) return;  // another thread is at it
    sigset_t hold, old;
    sigemptyset(&hold);
    sigaddset(&hold, SIGTSTP);
    sigaddset(&hold, SIGCONT);
    pthread_sigmask(SIG_BLOCK, &hold, &old);
    prepare_terminal();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    taking.store(false);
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

// The signals of a fault. The program may be anywhere, even inside the
// port's own code, so the handler does only what is safe in any state:
// the terminal gets its mode back and the line is left idle, then the
// program dies of the signal as it would have (whatever handled it before,
// such as a sanitizer's report, takes it from there).
const int crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
struct sigaction before_crash[NSIG];
volatile sig_atomic_t crashing = 0;

void on_crash(int sig, siginfo_t *info, void *) {
    // Only the first: a fault in the clean-up itself ends the program at
    // once (the signal is blocked here, so the kernel takes it as fatal).
    if (!crashing) {
        crashing = 1;
        restore_terminal();
        if (port_in_use) port_in_use->leave_line_at_once();
    }
    sigaction(sig, &before_crash[sig], nullptr);
    // A faulting instruction faults again as the handler returns, with
    // its own context; a signal that was sent is sent again.
    bool faults_again = info->si_code > 0 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE);
    if (!faults_again) raise(sig);  // taken as the handler returns
}

// Signals whose default ends the program, besides those above and the
// crash signals: they end it the same way, at its next operation, with
// the line left idle and the terminal restored. A signal the program was
// started with ignored stays ignored: it would never have ended it.
void handle_other_ending_signals() {
    std::vector<int> ending = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGXCPU, SIGXFSZ};
#ifdef SIGPWR
    ending.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
    ending.push_back(SIGSTKFLT);
#endif
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) ending.push_back(sig);
    for (int sig : ending) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        handle(sig, on_signal, 0);
    }
}

void install_signal_handlers() {
    // No restart: a signal cuts short a write that a stalled reader holds
    // up, so the program can end.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) handle(sig, on_signal, 0);
    handle_other_ending_signals();
    handle(SIGTSTP, on_stop, SA_RESTART);
    handle(SIGCONT, on_continue, SA_RESTART);
    // A stack that overflowed leaves the handler no room: it runs on a
    // stack of its own (unless the program already has one).
    static char crash_stack[64 * 1024];
    stack_t alternate;
    if (sigaltstack(nullptr, &alternate) == 0 && (alternate.ss_flags & SS_DISABLE)) {
        alternate.ss_sp = crash_stack;
        alternate.ss_size = sizeof crash_stack;
        alternate.ss_flags = 0;
        sigaltstack(&alternate, nullptr);
    }
    for (int sig : crash_signals) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_crash;
        sigfillset(&sa.sa_mask);
        sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigaction(sig, &sa, &before_crash[sig]);
    }
}

}  // namespace

void use_port(Port *port) { port_in_use = port; }

namespace host {

void start(Port *port) {
    use_port(port);
    terminal_at_input = isatty(STDIN_FILENO);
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

void allow_crash_signals(sigset_t *mask) {
    for (int sig : crash_signals) sigdelset(mask, sig);
}

int key_on_terminal() {
    if (!terminal_saved) {
        if (!terminal_at_input || !in_foreground()) return 0;
        take_terminal_in_foreground();
        if (!terminal_saved) return 0;
    }
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace host
}  // namespace lptbus
