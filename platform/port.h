// The back ends behind bus/platform.h on a hosted (Linux) build.
//
// host.cpp forwards every platform operation to one Port, chosen from
// LPTBUS_PORT when the program starts, and owns what all back ends share:
// the program name, signals, the terminal and the clean-up at exit.
#ifndef LPTBUS_PLATFORM_PORT_H
#define LPTBUS_PLATFORM_PORT_H

#include <signal.h>
#include <stdio.h>

#include <string>

#include "bus/platform.h"

namespace lptbus {

class Port {
public:
    virtual ~Port() = default;

    virtual uint8_t read_data() = 0;
    virtual void write_data(uint8_t value) = 0;
    virtual uint8_t read_status() = 0;
    virtual uint8_t read_control() = 0;
    virtual void write_control(uint8_t value) = 0;
    virtual uint8_t read_irq_mask() = 0;
    virtual void write_irq_mask(uint8_t value) = 0;
    virtual void end_of_interrupt() = 0;
    virtual void disable_interrupts() = 0;
    virtual void enable_interrupts() = 0;
    virtual bus_vector get_bus_vector() = 0;
    virtual void set_bus_vector(bus_vector vector) = 0;
    virtual bus_vector handler_vector(line_handler handler) = 0;
    virtual void hook_ctrl_break(break_handler handler) = 0;
    virtual int key_waiting() = 0;
    virtual void time_of_day(time_of_day *now) = 0;

    // Leaves the line idle and releases the port. Called once as the
    // program ends, whatever ends it.
    virtual void shutdown() {}

    // The lines `buscmd -d` prints about the port at the end of a run.
    virtual void debug_notes(FILE * /*out*/) const {}
};

// Makes `port` the back end of every platform operation (not owned).
void use_port(Port *port);

namespace host {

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

// Non-zero while input waits on a terminal at standard input. The terminal
// is in non-canonical mode without echo from the start of the program, and
// its mode is restored at exit. Input that is not a terminal never counts.
int key_on_terminal();

}  // namespace host
}  // namespace lptbus

// On a hosted build, prints what the port has to say about the run (its
// debug_notes). buscmd calls it at the end of a run with -d.
void plat_debug_notes(void);

#endif
