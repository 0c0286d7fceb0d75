// Which GPIO lines the adapter is wired to: the value of LPTBUS_PORT,
//
//     /dev/gpiochipN:OUT,IN
//
// OUT drives the bus, IN reads it back. Each is a line offset on the chip
// (all digits) or a line name, and may end in "=high" or "=low": the GPIO
// level at which the bus line is active on that side. Without it, OUT is
// active high (a transistor that pulls the bus low while the GPIO is high)
// and IN active low (a level shifter that passes the bus level through).
//
//     gpio:OUT,IN
//
// names the lines without a chip: each is a line name (not an offset),
// looked for on every GPIO chip, and the chip that has lines of both names
// is used, whatever its number (which changes between boards and kernels).
#ifndef LPTBUS_PLATFORM_GPIO_LINES_H
#define LPTBUS_PLATFORM_GPIO_LINES_H

#include <string>
#include <vector>

namespace lptbus {
namespace gpio {

struct LineChoice {
    std::string text;      // as written, without the level
    long offset = -1;      // when written as a number
    bool active_high = true;
};

struct Selection {
    std::string chip;      // the device, /dev/gpiochipN; empty: to be found
    LineChoice out;
    LineChoice in;
};

// Reads an LPTBUS_PORT value. On a malformed value returns false with the
// cause, one line, in `error`.
bool parse_selection(const char *value, Selection *selection, std::string *error);

// A GPIO chip as the search for named lines sees it: its device and the
// names of its lines by offset. A chip that could not be opened has
// `error` set (a permission hint, for one) and no names.
struct ChipLines {
    std::string path;
    std::vector<std::string> names;
    std::string error;
};

// For a selection without a chip: the one chip among `chips` that has a
// line named OUT and one named IN. Otherwise false, with one line in
// `error`: no chip has a line of that name, the two names are on different
// chips, or more than one chip has both (then the chip must be named).
bool choose_chip(const std::vector<ChipLines> &chips, const Selection &selection, std::string *chip,
                 std::string *error);

}  // namespace gpio
}  // namespace lptbus

#endif
