// The interface of a back end on a hosted (Linux) build.
//
// Every platform operation of bus/platform.h goes to one Port, chosen from
// LPTBUS_PORT as the program starts (platform/choice.cpp). A back end lives
// in a folder of its own under platform/, implements Port, and uses what
// the back ends share (platform/host/: signals, the terminal, output, the
// pacing, the handler thread); nothing under platform/host/ knows any back
// end.
#ifndef LPTBUS_PLATFORM_HOST_PORT_H
#define LPTBUS_PLATFORM_HOST_PORT_H

#include <stdio.h>
#include <time.h>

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

    // Leaves the line idle as the program dies of a fault (SIGSEGV, SIGBUS,
    // ...), from the signal's handler: with the program in any state, so
    // only with calls that are safe there (no lock, no allocation). The
    // port is not released: the process ends right after. Nothing by
    // default: the others on a shared simulated line let go of a dead
    // program's drivers themselves.
    virtual void leave_line_at_once() {}

    // What the back end has to say about the run, for `buscmd -d`: one
    // line each, "PROG: ...". Nothing by default.
    virtual void debug_notes(FILE *) const {}

    // When the machine held the program up so that frames of the run may
    // have been sent stretched or read wrong: what happened, in one line
    // without the program's name. Empty otherwise. Said on standard error
    // as the program ends, unless the debug notes have already said it.
    virtual std::string timing_warning() const { return std::string(); }
    bool notes_shown = false;

    // Standard output cannot take more at once. A back end whose machine
    // must go on while the main flow stands still (a simulated port on a
    // line shared with other programs: the line's time waits for nobody's
    // output) lets a little of its time pass and returns true, and the
    // write looks again; false: the write waits for the reader.
    virtual bool output_blocked() { return false; }

    // ---- For a program that waits in an event loop of its own ----
    // The tools poll the port in their main loops, and the port does its
    // work inside their operations. A program that instead sleeps in
    // poll()/epoll() on descriptors of its own (lptbusd) asks the port
    // when to come back, and lets it work then.

    // A descriptor that becomes readable once a line handler has run on a
    // thread of the back end's own, so that what it wrote to the receive
    // buffer can be read; -1 where handlers run inside the program's own
    // operations. run_due() makes it quiet again.
    virtual int handler_event_fd() { return -1; }
    // The instant on CLOCK_MONOTONIC (nanoseconds) by which the program
    // must call run_due() although it makes no operation (a simulated
    // changer acts, a frame starts on a simulated line); INT64_MAX when
    // nothing is due.
    virtual int64_t next_due() { return INT64_MAX; }
    // Takes everything that has become due up to the present instant: the
    // simulated machine's clock moves on to the real clock, its devices
    // act and the line handler is delivered; a threaded back end takes the
    // handlers that have run.
    virtual void run_due() {}
    // The port's own clock in nanoseconds (any epoch; it never goes back):
    // the time in which the edges of its line happen, for a program that
    // times the line's quiet spells itself. CLOCK_MONOTONIC for a real
    // port; the simulated machine's clock for the simulated port, which
    // runs up to some milliseconds ahead of the wall clock or behind it.
    virtual int64_t line_time() {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
};

// The back end of every platform operation (not owned): chosen as the
// program starts, replaced by tests. It is shut down as the program ends.
extern Port *port_in_use;
void use_port(Port *port);

}  // namespace lptbus

// On a hosted build, prints the chosen back end's notes on standard output.
// buscmd calls it at the end of a run with -d.
void plat_debug_notes(void);

#endif
