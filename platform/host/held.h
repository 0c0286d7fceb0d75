// A port that lptbusd holds. lptbusd marks the device it owns as it
// starts; a tool that finds the device busy asks, so that its one-line
// error can say who holds it and what to use instead. The mark is an
// abstract Unix socket named after the device: nothing on disk, and it goes
// with the process however the process ends.
#ifndef LPTBUS_PLATFORM_HOST_HELD_H
#define LPTBUS_PLATFORM_HOST_HELD_H

#include <string>

namespace lptbus {
namespace host {

// For lptbusd: marks `device` as held for as long as the process lives.
// False when the mark cannot be made (another process holds it).
bool mark_held_by_daemon(const std::string &device);

// Whether a running lptbusd has marked `device`.
bool held_by_daemon(const std::string &device);

// The error a tool gives for a device lptbusd holds.
std::string held_by_daemon_error(const std::string &device);

}  // namespace host
}  // namespace lptbus

#endif
