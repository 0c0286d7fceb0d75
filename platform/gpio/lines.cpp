/*
 * Turns the text of a port setting into a chip and two line choices, and finds the chip when the
 * text names none. parse_selection splits the value at its comma and hands each half to
 * parse_line, OUT before IN, so when both halves are bad the error is about OUT. A selection with
 * an empty chip is meant for choose_chip, which compares both names with the lists it is given.
 * The code works on strings alone and opens no device.
 */
#include "platform/gpio/lines.h"

#include <stdlib.h>
#include <string.h>

namespace lptbus {
namespace gpio {
namespace {

// Also serves as a marker: parse_selection compares an error with this text to swap in
// malformed_named.
const char malformed[] = "not /dev/gpiochipN:OUT,IN (line offsets or names, each maybe ending in =high or =low)";
const char malformed_named[] = "not gpio:OUT,IN (line names, each maybe ending in =high or =low)";

// "a", "a and b", "a, b and c".
std::string listing(const std::vector<std::string> &items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
        text += items[i];
    }
    return text;
}

bool has_line(const ChipLines &chip, const std::string &name) {
    for (const std::string &n : chip.names)
        if (n == name) return true;
    return false;
}

bool parse_line(const std::string &text, const char *side, bool default_high, LineChoice *line, std::string *error) {
    std::string name = text;
    line->active_high = default_high;
    // Splits at the first '=': "GPIO17=low" gives the name GPIO17 and active low. A second '='
    // would land in the level and be refused.
    size_t eq = text.find('=');
    if (eq != std::string::npos) {
        name = text.substr(0, eq);
        std::string level = text.substr(eq + 1);
        if (level == "high") {
            line->active_high = true;
        } else if (level == "low") {
            line->active_high = false;
        } else {
            *error = std::string(side) + " level '" + level + "' is neither high nor low";
            return false;
        }
    }
    if (name.empty()) {
        *error = malformed;
        return false;
    }
    line->text = name;
    line->offset = -1;
    // All digits means an offset, so a line whose name is a plain number cannot be chosen by that
    // name.
    if (name.find_first_not_of("0123456789") == std::string::npos) {
        // Nine digits, at most 999999999, fit even a 32-bit long, so strtol cannot overflow.
        if (name.size() > 9) {
            *error = std::string(side) + " line " + name + " is out of range";
            return false;
        }
        line->offset = strtol(name.c_str(), nullptr, 10);
    }
    return true;
}

}  // namespace

bool parse_selection(const char *value, Selection *selection, std::string *error) {
    if (strncmp(value, "gpio:", 5) == 0) {
        std::string lines = value + 5;
        size_t comma = lines.find(',');
        if (comma == std::string::npos || lines.find(',', comma + 1) != std::string::npos) {
            *error = malformed_named;
            return false;
        }
        selection->chip.clear();
        if (!parse_line(lines.substr(0, comma), "OUT", true, &selection->out, error) ||
            !parse_line(lines.substr(comma + 1), "IN", false, &selection->in, error)) {
            if (*error == malformed) *error = malformed_named;
            return false;
        }
        // An offset means nothing until the chip is known. For "gpio:17,GPIO27" the error suggests
        // /dev/gpiochipN:17,GPIO27.
        for (const LineChoice *line : {&selection->out, &selection->in}) {
            if (line->offset >= 0) {
                *error = std::string(line == &selection->out ? "OUT" : "IN") + " line " + line->text +
                         " is an offset, which needs its chip: /dev/gpiochipN:" + lines;
                return false;
            }
        }
        return true;
    }
    const char *colon = strchr(value, ':');
    std::string lines = colon ? colon + 1 : "";
    size_t comma = lines.find(',');
    // The null test comes first because the subtraction needs a colon. In "/dev/:1,2" the colon is
    // at index 5, which leaves no device name.
    if (colon == nullptr || colon - value <= 5 || strncmp(value, "/dev/", 5) != 0 || comma == std::string::npos ||
        lines.find(',', comma + 1) != std::string::npos) {
        *error = malformed;
        return false;
    }
    selection->chip.assign(value, size_t(colon - value));
    return parse_line(lines.substr(0, comma), "OUT", true, &selection->out, error) &&
           parse_line(lines.substr(comma + 1), "IN", false, &selection->in, error);
}

bool choose_chip(const std::vector<ChipLines> &chips, const Selection &selection, std::string *chip,
                 std::string *error) {
    const std::string &out = selection.out.text, &in = selection.in.text;
    std::vector<std::string> with_out, with_in, with_both;
    for (const ChipLines &c : chips) {
        // Equal names for OUT and IN pass here; DeviceIo::open refuses them once they resolve to
        // one line.
        bool o = has_line(c, out), i = has_line(c, in);
        if (o) with_out.push_back(c.path);
        if (i) with_in.push_back(c.path);
        if (o && i) with_both.push_back(c.path);
    }
    // A single match is enough, even if some other chip could not be read.
    if (with_both.size() == 1) {
        *chip = with_both[0];
        return true;
    }
    if (with_both.size() > 1) {
        *error = "lines named " + out + " and " + in + " are on " + std::to_string(with_both.size()) + " chips, " +
                 listing(with_both) + ": name the chip, as /dev/gpiochipN:" + out + "," + in;
        return false;
    }
    // Nothing found: a chip that could not be read may be the one.
    for (const ChipLines &c : chips) {
        // Comes before the messages below, which would otherwise call a name missing although not
        // every chip was read.
        if (!c.error.empty()) {
            *error = c.path + ": " + c.error;
            return false;
        }
    }
    // The last branch is reached only when each name exists but no chip has both, so neither
    // listing is empty.
    if (chips.empty()) {
        *error = "no GPIO chip found (no /dev/gpiochipN)";
    } else if (with_out.empty()) {
        *error = "no GPIO chip has a line named " + out + " for OUT";
    } else if (with_in.empty()) {
        *error = "no GPIO chip has a line named " + in + " for IN";
    } else {
        *error = "no GPIO chip has both lines: " + out + " is on " + listing(with_out) + ", " + in + " on " +
                 listing(with_in);
    }
    return false;
}

}  // namespace gpio
}  // namespace lptbus
