/*
 * Copies text byte by byte, replacing whatever is not printable ASCII.
 */
#include "cli/printable.h"

#include <stdio.h>

namespace lptbus {
namespace cli {

std::string printable(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Unsigned, so that byte 0xe9 compares and prints as e9, not as a negative number.
        unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f) {
            out += ch;
        } else {
            char escaped[5];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

}  // namespace cli
}  // namespace lptbus
