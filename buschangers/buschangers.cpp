// buschangers: the simulated changers of LPTBUS_SIM_PLAYERS (player 1 unless
// set) on a shared simulated line (LPTBUS_PORT=sim:NAME), as a program of
// their own, until a signal ends it. The tools attached to the same line
// talk to them as to changers on a real bus.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bus/platform.h"
#include "cli/standard_options.h"
#include "platform/host/host.h"
#include "platform/sim/shared_line.h"
#include "platform/sim/sim.h"

namespace sim = lptbus::sim;

namespace {

const lptbus::cli::Program program = {
    "buschangers",
    "Usage: LPTBUS_PORT=sim:NAME buschangers\n"
    "Runs the simulated disc changers of LPTBUS_SIM_PLAYERS (player 1 unless set)\n"
    "on the shared simulated line NAME, until a signal ends it.\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n",
};

// Runs before the platform's own start, which opens the port from
// LPTBUS_PORT: --help and --version answer whatever the settings, and a
// bad argument is refused before the line is touched.
__attribute__((constructor(101))) void arguments(int argc, char **argv) {
    lptbus::cli::only_help_and_version(program, argc, argv, 2);
    sim::changers_by_default();
}

}  // namespace

int main() {
    // The port was chosen from LPTBUS_PORT and set up before main.
    const char *port = getenv("LPTBUS_PORT");
    sim::Sim *machine = sim::current_sim();
    if (port == nullptr || strncmp(port, "sim:", 4) != 0 || machine == nullptr) {
        fprintf(stderr, "%s: LPTBUS_PORT must name a shared simulated line (sim:NAME)\n",
                lptbus::host::program_name());
        return 2;
    }
    // Ctrl-C (SIGINT) ends it, as any program that hooks no Ctrl-Break
    // handler.
    plat_hook_ctrl_break(nullptr);
    sim::SharedLine::of(*machine).serve(*machine);
}
