// Standard output on a hosted build.
//
// The tools print through stdio. Here stdout is put on a stream of our own
// over descriptor 1, so that the host knows what became of every write:
//   - the cause of the first failed write is kept, and the program ends
//     with "PROG: write error: <cause>" and status 1 instead of losing its
//     output without a word;
//   - a write that blocks (a reader that stalls) gives way to a signal: a
//     termination signal ends the program within a second, and after any
//     signal has cut a write short, output that cannot be written at once
//     is dropped rather than waited for;
//   - to a terminal every character goes out at once, to a pipe or a file
//     every line, so a reader sees each frame as it comes.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "platform/host/host.h"

namespace lptbus {
namespace host {
namespace {

int write_error = 0;        // errno of the first failed write, or 0
bool give_way = false;      // a signal cut a write short: wait no more
bool writing = false;       // within write_out

// How long output that cannot be written at once is waited for once the
// program is ending on a signal, or a signal has already cut a write short.
constexpr int held_up_wait_ms = 200;

ssize_t write_out(void *, const char *buf, size_t size) {
    size_t done = 0;
    writing = true;
    while (done < size) {
        if (give_way) {
            struct pollfd p = {STDOUT_FILENO, POLLOUT, 0};
            if (poll(&p, 1, held_up_wait_ms) <= 0 || !(p.revents & POLLOUT)) break;
        } else if (port_in_use) {
            // While the reader stalls, the back end may have to go on.
            struct pollfd p = {STDOUT_FILENO, POLLOUT, 0};
            if (poll(&p, 1, 0) == 0 && port_in_use->output_blocked()) continue;
        }
        // A pipe with room takes up to a page without blocking.
        size_t chunk = (give_way || port_in_use) && size - done > 4096 ? 4096 : size - done;
        ssize_t n = write(STDOUT_FILENO, buf + done, chunk);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            if (!signals_waiting) continue;
            // The write was blocked and a signal came for the program:
            // what it could not write is given up, and so is whatever
            // cannot go out at once from now on.
            give_way = true;
            break;
        }
        if (write_error == 0) write_error = n < 0 ? errno : EIO;
        writing = false;
        return -1;
    }
    writing = false;
    // What is given up counts as written: stdio keeps no stale text.
    return ssize_t(size);
}

cookie_io_functions_t output_functions = {nullptr, write_out, nullptr, nullptr};

}  // namespace

void setup_output() {
    // A descriptor 0, 1 or 2 that was closed is held by /dev/null opened
    // for reading, so no file the program opens takes its place, and a
    // write to a closed standard output still fails (EBADF).
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    FILE *out = fopencookie(nullptr, "w", output_functions);
    if (out == nullptr) return;
    setvbuf(out, nullptr, isatty(STDOUT_FILENO) ? _IONBF : _IOLBF, 0);
    stdout = out;
}

int output_error() { return write_error; }

void flush_output_on_the_way_out() {
    give_way = true;
    // An end that comes while output is being written (the back end went
    // on meanwhile) gives up the rest of that output.
    if (!writing) fflush(stdout);
}

}  // namespace host
}  // namespace lptbus
