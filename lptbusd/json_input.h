// JSON that lptbusd reads from outside (its state folder's files, its
// clients' request lines), taken apart the same way by every reader.
//
// nlohmann's parser builds a value of any depth without recursing, but
// copying, comparing and writing that value recurse once per level: a
// text of a few hundred kilobytes nested all the way down overflows the
// stack. No text lptbusd reads nests more than 4 levels, so every reader
// looks at the depth first, without parsing, and refuses a deeper text.
// A value from outside is never written whole into a message either.
#ifndef LPTBUS_LPTBUSD_JSON_INPUT_H
#define LPTBUS_LPTBUSD_JSON_INPUT_H

#include <stdint.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace lptbus {
namespace daemon {

// The deepest nesting of lists and objects a reader takes.
constexpr int max_json_depth = 16;

// Whether `text` opens more than `limit` lists and objects inside one
// another, counting the brackets outside strings. Never below the depth
// the parser would find: a text that is not JSON may count more.
inline bool json_deeper_than(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// The message of a text refused for its depth.
inline std::string too_deep_text() { return "nested more than " + std::to_string(max_json_depth) + " levels deep"; }

// A whole number from lo to hi (not a float, even 2.0; not one past
// int64_t).
inline bool whole_number(const nlohmann::json &v, int64_t lo, int64_t hi, int64_t *out) {
    if (!v.is_number_integer()) return false;
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) return false;
    int64_t n = v.get<int64_t>();
    if (n < lo || n > hi) return false;
    *out = n;
    return true;
}

// A value for a message: a number, true, false or null as it is written,
// anything else by its kind (a string may be long, a list deep).
inline std::string shown(const nlohmann::json &v) {
    if (v.is_string()) return "a string";
    if (v.is_array()) return "a list";
    if (v.is_object()) return "an object";
    return v.dump();
}

}  // namespace daemon
}  // namespace lptbus

#endif
