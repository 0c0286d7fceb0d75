// What the three tools cost while they listen on a quiet line through the
// ppdev back end, on a stand-in port (one system call per register access,
// a line that stays idle) and the real clock:
//
//   buscmd -t 5000 play   nobody answers: 26 waits of 200 ms, 5.2 s nominal
//   busmon                ended by Ctrl-C after 5 s
//   bustime               ended by Ctrl-C after 5 s
//
// Each runs in a child process of its own; prints its CPU time as a
// fraction of its wall time (target: at most 0.02; spinning would burn all
// of it) and buscmd's wall time as a ratio of the nominal 5.2 s.
//
// Usage: ppdev_idle [seconds]      (default 5; buscmd's time-out follows)
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "at_rest.h"
#include "buscmd/buscmd.h"
#include "busmon/busmon.h"
#include "bustime/bustime.h"
#include "platform/host/pacer.h"
#include "platform/ppdev/ppdev.h"
#include "syscall_io.h"

namespace {

const double cpu_target = 0.02;

// Starts the stand-in port as the child's back end.
bool start_stand_in_port() {
    SyscallIo *io = new SyscallIo;
    lptbus::ppdev::Options options;
    options.device = "bench";
    auto *port = new lptbus::ppdev::PpdevPort(*io, *new lptbus::host::RealClock, options);
    std::string error;
    if (!port->start(&error)) return false;
    lptbus::use_port(port);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    double length = argc > 1 ? atof(argv[1]) : 5.0;
    if (length < 0.2) length = 0.2;
    std::string timeout = std::to_string(long(length * 1000));
    // buscmd's listen ends once its quiet time exceeds the time-out: one
    // more wait of 200 ms than the time-out holds.
    double nominal = (double(long(length * 1000) / 200) + 1) * 0.2;
    RestingTool tools[] = {
        {"buscmd", buscmd_main, {"buscmd", "-t", timeout, "play"}, true},
        {"busmon", busmon_main, {"busmon"}, false},
        {"bustime", bustime_main, {"bustime"}, false},
    };
    printf("the tools on a quiet line through the ppdev back end, stand-in port, real clock, %.1f s each\n", length);
    fflush(stdout);
    for (const RestingTool &tool : tools) {
        double wall = 0;
        double ratio = cost_at_rest("ppdev_idle", tool, length, start_stand_in_port, &wall);
        if (ratio < 0) return 1;
        printf("%-8s cpu/wall %.4f  wall %.3f s", tool.name, ratio, wall);
        if (tool.ends_itself) printf(" (wall/nominal %.4f)", wall / nominal);
        printf("%s\n", ratio <= cpu_target ? "" : "  over the target");
        fflush(stdout);
    }
    printf("target: cpu/wall at most %.2f for each\n", cpu_target);
    return 0;
}
