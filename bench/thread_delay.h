// How long a thread delay a received frame survives, on the fakes of the
// ppdev and GPIO tests (one source file each: their fakes share names).
#ifndef LPTBUS_BENCH_THREAD_DELAY_H
#define LPTBUS_BENCH_THREAD_DELAY_H

#include <stdint.h>

#include <functional>
#include <string>

#include "platform/host/threaded.h"

// The text buscmd's receiver writes for `bits` sent with `unit_us`, when
// the handler's thread is held up for `delay_ns` at point `at` of the
// reception (1, 2, ...; 0: never): on ppdev, the at-th status read of the
// handler; on GPIO, the at-th time the thread waits for the line.
// On GPIO, `frames` frames are sent one after the other, 20 ms apart, to a
// fake that keeps at most 1024 unread events of the line, as the kernel
// does for the back end: a delay longer than about ten frames loses edges.
std::string ppdev_receive(const char *bits, int unit_us, long at, int64_t delay_ns);
std::string gpio_receive(const char *bits, int unit_us, long at, int64_t delay_ns, int frames = 1);

// How many such points one reception has.
long ppdev_points(const char *bits, int unit_us);
long gpio_points(const char *bits, int unit_us, int frames = 1);

// For both: `port` is started and becomes the back end, with buscmd's
// receiver hooked and the port's interrupt on.
void listen_on(lptbus::host::ThreadedPort &port);
struct Reception {
    long points;
    std::string text;
};
// Once `handlers` handlers have run on `port` (or, when edges were lost
// and fewer run, once the thread has stood still for half a second): the
// text the receiver wrote
// and the points the reception had, counted by `points`. Then the
// receiver is unhooked and the port shut down.
Reception received_after(lptbus::host::ThreadedPort &port, long handlers, const std::function<long()> &points);

#endif
