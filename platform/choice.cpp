// The platform operations on a hosted build: the back end chosen from
// LPTBUS_PORT as the program starts, and every operation forwarded to it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cli/printable.h"
#include "platform/gpio/gpio.h"
#include "platform/host/host.h"
#include "platform/ppdev/ppdev.h"
#include "platform/sim/sim.h"

namespace lptbus {
namespace {

// The back ends, by the LPTBUS_PORT values they take; the first that
// matches is chosen. Each opens its port from the whole value, or returns
// null with a one-line reason.
struct BackEnd {
    const char *setting;
    bool prefix;  // every value that begins with `setting`
    Port *(*open)(const char *value, std::string *error);
};
const BackEnd back_ends[] = {
    {"sim", false, sim::open_port},
    {"sim:", true, sim::open_port},
    {"/dev/gpiochip", true, gpio::open_port},
    {"/dev/", true, ppdev::open_port},
};

Port *choose_port() {
    const char *value = getenv("LPTBUS_PORT");
    if (value == nullptr) value = "sim";
    for (const BackEnd &b : back_ends) {
        size_t n = strlen(b.setting);
        if (b.prefix ? strncmp(value, b.setting, n) != 0 : strcmp(value, b.setting) != 0) continue;
        std::string error;
        Port *port = b.open(value, &error);
        if (port) return port;
        // The reason may quote the setting: nothing of it reaches the
        // terminal raw.
        fprintf(stderr, "%s: %s\n", host::program_name(), cli::printable(error).c_str());
        exit(2);
    }
    fprintf(stderr, "%s: unsupported port in LPTBUS_PORT (%s)\n", host::program_name(), cli::printable(value).c_str());
    exit(2);
}

// Runs before main: nothing of the program has happened yet when a bad
// setting is reported.
__attribute__((constructor)) void platform_start() {
    // Before anything opens a file.
    host::setup_output();
    host::start(choose_port());
}

}  // namespace
}  // namespace lptbus

using lptbus::port_in_use;
uint8_t plat_read_data(void) { return port_in_use->read_data(); }
void plat_write_data(uint8_t value) { port_in_use->write_data(value); }
uint8_t plat_read_status(void) { return port_in_use->read_status(); }
uint8_t plat_read_control(void) { return port_in_use->read_control(); }
void plat_write_control(uint8_t value) { port_in_use->write_control(value); }
uint8_t plat_read_irq_mask(void) { return port_in_use->read_irq_mask(); }
void plat_write_irq_mask(uint8_t value) { port_in_use->write_irq_mask(value); }
void plat_end_of_interrupt(void) { port_in_use->end_of_interrupt(); }
void plat_disable_interrupts(void) { port_in_use->disable_interrupts(); }
void plat_enable_interrupts(void) { port_in_use->enable_interrupts(); }
bus_vector plat_get_bus_vector(void) { return port_in_use->get_bus_vector(); }
void plat_set_bus_vector(bus_vector vector) { port_in_use->set_bus_vector(vector); }
bus_vector plat_handler_vector(line_handler handler) { return port_in_use->handler_vector(handler); }
void plat_hook_ctrl_break(break_handler handler) { port_in_use->hook_ctrl_break(handler); }
int plat_key_waiting(void) {
    // Every main loop polls the keyboard: a tool whose output can no
    // longer be written ends here.
    if (lptbus::host::output_error()) exit(1);
    return port_in_use->key_waiting();
}
void plat_time_of_day(struct time_of_day *now) { port_in_use->time_of_day(now); }
void plat_debug_notes(void) {
    port_in_use->debug_notes(stdout);
    port_in_use->notes_shown = true;
}
