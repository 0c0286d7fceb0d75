// The script of scheduled events: one event a line, times in milliseconds
// of virtual time since the program started.
//
//   <ms> frame <bits> [unit=<us>]   a device sends the bits as one frame
//   <ms> pulse <us>                 a device drives the line for <us>
//   <ms> key                        from then on a key is waiting
//   <ms> break                      Ctrl-Break is pressed once
//
// Blank lines and lines starting with '#' are ignored.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "platform/sim/sim.h"

namespace lptbus {
namespace sim {
namespace {

constexpr int64_t default_unit = 600 * us;

// A non-negative decimal number with an optional fraction, scaled to ns.
bool parse_amount(const char *text, int64_t scale, int64_t *out) {
    if (text == nullptr || !(*text >= '0' && *text <= '9')) return false;
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (errno || *end != '\0' || v * double(scale) > 9e18) return false;
    *out = int64_t(v * double(scale) + 0.5);
    return true;
}

bool is_bit_string(const char *text) {
    if (text == nullptr || *text == '\0') return false;
    return strspn(text, "01") == strlen(text);
}

}  // namespace

bool load_script(Sim &sim, const char *path, std::string *error) {
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        *error = std::string(path) + ": cannot read script (" + strerror(errno) + ")";
        return false;
    }
    char line[4096];
    int number = 0;
    bool ok = true;
    while (ok && fgets(line, sizeof line, f)) {
        ++number;
        std::string why;
        size_t len = strlen(line);
        if (len == sizeof line - 1 && line[len - 1] != '\n') {
            why = "line too long";
        } else {
            char *words[4] = {nullptr, nullptr, nullptr, nullptr};
            int count = 0;
            char *save = nullptr;
            for (char *w = strtok_r(line, " \t\r\n", &save); w; w = strtok_r(nullptr, " \t\r\n", &save)) {
                if (count == 4) { count = 5; break; }
                words[count++] = w;
            }
            if (count == 0 || words[0][0] == '#') continue;
            int64_t at = 0;
            int64_t amount = 0;
            const char *event = words[1] ? words[1] : "";
            if (!parse_amount(words[0], ms, &at)) {
                why = std::string("bad time (") + words[0] + ")";
            } else if (strcmp(event, "frame") == 0 && (count == 3 || count == 4)) {
                int64_t unit = default_unit;
                if (!is_bit_string(words[2])) {
                    why = std::string("bad bit string (") + words[2] + ")";
                } else if (count == 4 && (strncmp(words[3], "unit=", 5) != 0 ||
                                          !parse_amount(words[3] + 5, us, &unit) || unit <= 0)) {
                    why = std::string("bad bit unit (") + words[3] + ")";
                } else {
                    sim.script_device().send_frame(at, words[2], unit);
                }
            } else if (strcmp(event, "pulse") == 0 && count == 3) {
                if (!parse_amount(words[2], us, &amount) || amount <= 0)
                    why = std::string("bad pulse length (") + words[2] + ")";
                else
                    sim.script_device().drive(at, at + amount);
            } else if (strcmp(event, "key") == 0 && count == 2) {
                sim.schedule_key(at);
            } else if (strcmp(event, "break") == 0 && count == 2) {
                sim.schedule_break(at);
            } else {
                why = "expected <ms> frame <bits> [unit=<us>], <ms> pulse <us>, <ms> key or <ms> break";
            }
        }
        if (!why.empty()) {
            *error = std::string(path) + ":" + std::to_string(number) + ": " + why;
            ok = false;
        }
    }
    fclose(f);
    return ok;
}

}  // namespace sim
}  // namespace lptbus
