// Which GPIO lines the adapter is wired to: the value of LPTBUS_PORT,
//
//     /dev/gpiochipN:OUT,IN
//
// OUT drives the bus, IN reads it back. Each is a line offset on the chip
// (all digits) or a line name, and may end in "=high" or "=low": the GPIO
// level at which the bus line is active on that side. Without it, OUT is
// active high (a transistor that pulls the bus low while the GPIO is high)
// and IN active low (a level shifter that passes the bus level through).
#ifndef LPTBUS_PLATFORM_GPIO_LINES_H
#define LPTBUS_PLATFORM_GPIO_LINES_H

#include <string>

namespace lptbus {
namespace gpio {

struct LineChoice {
    std::string text;      // as written, without the level
    long offset = -1;      // when written as a number
    bool active_high = true;
};

struct Selection {
    std::string chip;      // the device, /dev/gpiochipN
    LineChoice out;
    LineChoice in;
};

// Reads an LPTBUS_PORT value. On a malformed value returns false with the
// cause, one line, in `error`.
bool parse_selection(const char *value, Selection *selection, std::string *error);

}  // namespace gpio
}  // namespace lptbus

#endif
