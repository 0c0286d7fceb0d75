#include "platform/gpio/lines.h"

#include <stdlib.h>
#include <string.h>

namespace lptbus {
namespace gpio {
namespace {

const char usage[] = "want /dev/gpiochipN:OUT,IN with line offsets or names, each maybe ending in =high or =low";

bool parse_line(const std::string &text, const char *side, bool default_high, LineChoice *line, std::string *error) {
    std::string name = text;
    line->active_high = default_high;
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
        *error = std::string("no ") + side + " line (" + usage + ")";
        return false;
    }
    line->text = name;
    line->offset = -1;
    if (name.find_first_not_of("0123456789") == std::string::npos) {
        if (name.size() > 9) {
            *error = std::string(side) + " line " + name + " is out of range";
            return false;
        }
        line->offset = strtol(name.c_str(), nullptr, 10);
    }
    return true;
}

}  // namespace

bool names_gpio(const char *value) {
    if (strncmp(value, "/dev/", 5) != 0) return false;
    return strncmp(value, "/dev/gpiochip", 13) == 0 || strchr(value, ':') != nullptr;
}

bool parse_selection(const char *value, Selection *selection, std::string *error) {
    const char *colon = strchr(value, ':');
    if (colon == nullptr) {
        *error = std::string("no lines given (") + usage + ")";
        return false;
    }
    selection->chip.assign(value, size_t(colon - value));
    if (selection->chip.size() <= 5 || strncmp(value, "/dev/", 5) != 0) {
        *error = std::string("no GPIO chip device (") + usage + ")";
        return false;
    }
    std::string lines = colon + 1;
    size_t comma = lines.find(',');
    if (comma == std::string::npos || lines.find(',', comma + 1) != std::string::npos) {
        *error = std::string("not two lines (") + usage + ")";
        return false;
    }
    return parse_line(lines.substr(0, comma), "OUT", true, &selection->out, error) &&
           parse_line(lines.substr(comma + 1), "IN", false, &selection->in, error);
}

}  // namespace gpio
}  // namespace lptbus
