#include "platform/gpio/lines.h"

#include <stdlib.h>
#include <string.h>

namespace lptbus {
namespace gpio {
namespace {

const char malformed[] = "not /dev/gpiochipN:OUT,IN (line offsets or names, each maybe ending in =high or =low)";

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
        *error = malformed;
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

bool parse_selection(const char *value, Selection *selection, std::string *error) {
    const char *colon = strchr(value, ':');
    std::string lines = colon ? colon + 1 : "";
    size_t comma = lines.find(',');
    if (colon == nullptr || colon - value <= 5 || strncmp(value, "/dev/", 5) != 0 || comma == std::string::npos ||
        lines.find(',', comma + 1) != std::string::npos) {
        *error = malformed;
        return false;
    }
    selection->chip.assign(value, size_t(colon - value));
    return parse_line(lines.substr(0, comma), "OUT", true, &selection->out, error) &&
           parse_line(lines.substr(comma + 1), "IN", false, &selection->in, error);
}

}  // namespace gpio
}  // namespace lptbus
