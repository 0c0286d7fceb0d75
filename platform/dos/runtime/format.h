// The printf engine and the number parsers of the MS-DOS runtime.
//
// They depend on nothing but the compiler's own headers, so the host build
// compiles them too and checks them against the host's C library.
#ifndef LPTBUS_DOS_RUNTIME_FORMAT_H
#define LPTBUS_DOS_RUNTIME_FORMAT_H

#include <stdarg.h>
#include <stddef.h>

// Where formatted characters go: put is called once per character.
struct dosrt_sink {
    void (*put)(struct dosrt_sink *sink, char c);
};

// Formats like vprintf: flags - + space # 0, width and precision (also *),
// the length modifiers hh h l z, and the conversions d i u o x X c s p %
// f F e E g G. Returns the number of characters produced.
int dosrt_format(struct dosrt_sink *sink, const char *format, va_list args);

// strtol and strtoul on 32-bit values: the results are clamped to the 32-bit
// range, whatever the width of long, and *range_error is set when they are.
long dosrt_strtol32(const char *text, char **end, int base, int *range_error);
unsigned long dosrt_strtoul32(const char *text, char **end, int base,
                              int *range_error);

// atoi: white space, one sign, decimal digits; wraps like 32-bit arithmetic.
int dosrt_atoi(const char *text);

#endif
