/*
 * Runs the DOS runtime's formatter and number parsers on the host and compares them with the
 * host's C library, so hardly any expected values are written out. The case lists are macros that
 * take another macro; each test passes in its own check, which is expanded once per case.
 * Formatter output arrives one character at a time through a sink callback that appends to a
 * string.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "format.h"
#include "format_cases.h"

namespace {

struct string_sink {
    // Must stay the first member: put_to_string receives a pointer to it and casts that back to
    // the whole struct.
    dosrt_sink base;
    std::string text;
};

void put_to_string(dosrt_sink *sink, char c) { ((string_sink *)sink)->text += c; }

// The engine's text and count next to the host's for one format.
void expect_like_host(const char *format, ...) {
    va_list args, host_args;
    va_start(args, format);
    // Copied before dosrt_format reads args, since a list that has been walked cannot be used
    // again for vsnprintf.
    va_copy(host_args, args);
    string_sink sink{{put_to_string}, {}};
    int count = dosrt_format(&sink.base, format, args);
    char expected[512];
    int expected_count = vsnprintf(expected, sizeof expected, format, host_args);
    va_end(host_args);
    va_end(args);
    EXPECT_EQ(sink.text, expected) << "format \"" << format << "\"";
    EXPECT_EQ(count, expected_count) << "format \"" << format << "\"";
}

}  // namespace

TEST(DosFormat, ConversionsMatchTheHostLibrary) {
#define CHECK_FORMAT(format, value) expect_like_host(format, value);
    FORMAT_CASES(CHECK_FORMAT)
#undef CHECK_FORMAT
}

TEST(DosFormat, LiteralTextStarsAndUnknownConversions) {
    expect_like_host("plain text, no conversion");
    // Each star takes an int ahead of its value: width 6 for 42, left-aligned width 4 for 7,
    // precision 2 for 3.14159, so "    42|7   |3.14".
    expect_like_host("%*d|%-*d|%.*f", 6, 42, 4, 7, 2, 3.14159);
    expect_like_host("%s=%d, %s=%ld", "a", 1, "b", 2L);
    // An unknown conversion is printed as it stands.
    string_sink sink{{put_to_string}, {}};
    va_list none{};
    // The count of 5 includes the lone percent sign at the end.
    EXPECT_EQ(dosrt_format(&sink.base, "a%yb%", none), 5);
    EXPECT_EQ(sink.text, "a%yb%");
}

// On DOS, long is 32 bits: strtol's result is the host's, held to the
// 32-bit range, with a range error whenever it had to be held.
TEST(DosNumbers, StrtolIsTheHostsHeldTo32Bits) {
// host_range is worked out before the clamping hides it: 2147483648 fits long long without ERANGE,
// yet becomes 2147483647 and expects a range error. Starting range_error at -1 makes an in-range
// case fail if the parser never sets it.
#define CHECK_STRTOL(text, base)                                                              \
    {                                                                                         \
        char *host_end, *end;                                                                 \
        errno = 0;                                                                            \
        long long host = strtoll(text, &host_end, base);                                      \
        bool host_range = errno == ERANGE || host > INT32_MAX || host < INT32_MIN;            \
        if (host > INT32_MAX) host = INT32_MAX;                                               \
        if (host < INT32_MIN) host = INT32_MIN;                                               \
        int range_error = -1;                                                                 \
        long value = dosrt_strtol32(text, &end, base, &range_error);                          \
        EXPECT_EQ(value, host) << '"' << text << "\" base " << base;                          \
        EXPECT_EQ(end - text, host_end - text) << '"' << text << "\" base " << base;          \
        EXPECT_EQ(range_error != 0, host_range) << '"' << text << "\" base " << base;         \
    }
    STRTOL_CASES(CHECK_STRTOL)
#undef CHECK_STRTOL
}

TEST(DosNumbers, AtoiIsTheHosts) {
#define CHECK_ATOI(text) EXPECT_EQ(dosrt_atoi(text), atoi(text)) << '"' << text << '"';
    ATOI_CASES(CHECK_ATOI)
#undef CHECK_ATOI
}
