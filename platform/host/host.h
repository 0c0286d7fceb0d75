// What the hosted back ends share besides the pacing (pacer.h): the
// program's name, signals, the terminal, standard output and the clean-up
// at exit.
#ifndef LPTBUS_PLATFORM_HOST_HOST_H
#define LPTBUS_PLATFORM_HOST_HOST_H

#include <signal.h>

#include <string>

#include "platform/host/port.h"

namespace lptbus {
namespace host {

// Makes `port` the back end and sets up the run around it: signals, the
// clean-up at exit, the terminal. Called once, as the program starts, after
// setup_output().
void start(Port *port);

// The name the program was started by, without its directory.
const char *program_name();

// Set by every signal the host handles; a back end that sees it set
// clears it, then takes the presses and the termination signal below.
extern volatile sig_atomic_t signals_waiting;

// Ctrl-C presses (SIGINT) since the last call.
int take_breaks();

// The number of a termination signal (SIGTERM, SIGHUP, SIGQUIT, SIGPIPE) that has
// arrived, or 0.
int pending_termination();

// Ends the program now because of signal `sig`: the port is shut down,
// the terminal restored, standard output flushed, and the process dies by
// that signal (status 128 + sig to a shell).
[[noreturn]] void die_by_signal(int sig);

// What interrupt vector 0x0F holds before any program hooks it: a handler
// that only acknowledges the interrupt.
void bios_irq7_handler();

// Puts standard output on a stream that keeps the cause of a failed write
// and gives way to signals (see output.cpp). Run before anything opens a
// file: a closed descriptor 0, 1 or 2 is first held by /dev/null.
void setup_output();
// The errno of the first write to standard output that failed, or 0.
int output_error();
// Flushes standard output as the program ends, waiting only briefly for
// a reader that does not read.
void flush_output_on_the_way_out();

// Something the program must report as it ends, after its usual teardown:
// "PROG: <message>" on standard error and status 1. The first one counts.
void fail_at_exit(const std::string &message);

// Takes out of `mask` the signals of a fault, which every thread must let
// through: the program restores the terminal and leaves the line idle
// before it dies of one, on whichever thread it happens.
void allow_crash_signals(sigset_t *mask);

// Non-zero while input waits on a terminal at standard input. The terminal
// is in non-canonical mode without echo while the program runs in the
// foreground: from its start, and again when it comes back to the
// foreground (fg after Ctrl-Z, with or without bg between). Its mode is
// restored whenever the program stops or ends, whatever signal ends it.
// Input that is not a terminal never counts.
int key_on_terminal();

}  // namespace host
}  // namespace lptbus

#endif
