// The content of generation N of the kill -9 test's file: a header with N
// and the length, a body whose bytes and length depend on N, and a trailer
// with N again, so that any piece missing or left from another generation
// shows.
#ifndef LPTBUS_TESTS_STORE_CONTENT_H
#define LPTBUS_TESTS_STORE_CONTENT_H

#include <stdio.h>

#include <string>

namespace store_content {

inline constexpr size_t max_bytes = 1 << 20;

inline size_t body_length(unsigned long generation) { return 4096 + (generation * 7919) % 200000; }

inline std::string make(unsigned long generation) {
    std::string text = "generation " + std::to_string(generation) + " length " +
                       std::to_string(body_length(generation)) + "\n";
    for (size_t i = 0; i < body_length(generation); ++i) text += char('a' + (i + generation) % 26);
    return text + "\nend of generation " + std::to_string(generation) + "\n";
}

// Whether `text` is a whole generation; which one in `generation`.
inline bool check(const std::string &text, unsigned long &generation) {
    unsigned long length = 0;
    if (sscanf(text.c_str(), "generation %lu length %lu\n", &generation, &length) != 2) return false;
    return text == make(generation);
}

}  // namespace store_content

#endif
