// Cases for the DOS runtime's printf engine and number parsers. Each is
// checked against the host's C library: by the host test directly, and in
// the emulator by rtcheck.com, whose output is compared with the same
// program built for the host.
//
// FORMAT_CASES(X): X(format, argument) for one conversion each.
// STRTOL_CASES(X): X(text, base).
// ATOI_CASES(X):   X(text).
#ifndef LPTBUS_TESTS_DOS_FORMAT_CASES_H
#define LPTBUS_TESTS_DOS_FORMAT_CASES_H

// Each list is a macro that takes a macro, so one set of cases can be expanded into whatever the
// caller makes of X. An argument's type is that of its literal and must suit its conversion, hence
// the u, L and UL suffixes. Many cases sit on edges: "%hd" of 70000 keeps 16 bits and gives 4464,
// "%hhu" of 300 gives 44, "%.0f" of 2.5 is an exact tie and goes to the even 2, and "%g" of
// 999999.5 rounds up to 1e+06.
#define FORMAT_CASES(X)                                                    \
    X("%d", 0) X("%d", 42) X("%d", -42) X("%d", -2147483647 - 1)           \
    X("%5d|", 42) X("%-5d|", -42) X("%05d", -42) X("%+d", 7) X("% d", 7)   \
    X("%.3d", 5) X("%.0d|", 0) X("%8.3d|", -5) X("%-08d|", 3)             \
    X("%i", 123) X("%u", 4294967295u) X("%x", 0xdeadbeefu)                \
    X("%X", 0xdeadbeefu) X("%#x", 255u) X("%#x", 0u) X("%02x", 7u)         \
    X("%02x", 0x1ffu) X("%02x", 0xffu) X("%o", 8u) X("%#o", 0u)            \
    X("%#o", 8u) X("%ld", -123456789L) X("%li", 2147483647L)              \
    X("%lu", 4000000000UL) X("%lx", 0xffffffffUL) X("%02d", 5)            \
    X("%02d", 123) X("%hd", 70000) X("%hhu", 300) X("%c", 'A')            \
    X("%3c|", 'b') X("%-3c|", 'c') X("%s", "abc") X("%10s|", "abc")        \
    X("%-10s|", "abc") X("%.2s|", "abc") X("%s|", "") X("%%%s", "x")       \
    X("%g", 0.0) X("%g", 1600.0) X("%g", 1200.0) X("%g", 1.0)             \
    X("%g", 0.5) X("%g", 100000.0) X("%g", 1000000.0) X("%g", 1234567.0)  \
    X("%g", 0.0001) X("%g", 0.00001234) X("%g", 123.456) X("%g", -2.5)    \
    X("%g", 1e100) X("%g", 999999.5) X("%g", -0.0) X("%g", 2147483647.0)  \
    X("%g", -2147483648.0) X("%g", 1e21) X("%g", 1.0 / 3)                  \
    X("%.3g", 3.14159) X("%.10g", 1.0 / 3) X("%#g", 1.0) X("%10.4g|", 2.5) \
    X("%-10g|", 1.5) X("%+g", 1.5) X("%G", 1e-10) X("%010g", -1.5)          \
    X("%f", 3.14159) X("%.0f", 0.5) X("%.0f", 1.5) X("%.0f", 2.5)         \
    X("%.2f", 0.125) X("%.1f", 0.05) X("%08.3f", -3.14159) X("%f", 1e15)  \
    X("%.3f", 1e-10) X("%f", 123456789.125) X("%.2f", 99.999)             \
    X("%e", 12345.678) X("%.2e", 0.0) X("%E", 1e-5) X("%.0e", 5e10)        \
    X("%.2f", 0.15) X("%.0f", 3.5) X("%.20f", 0.1) X("%.0f", 1e22)        \
    X("%f", 1e300) X("%g", 5e-324) X("%.3e", 1.7976931348623157e308)      \
    X("%g", 1.0 / 0.0) X("%5.1f|", -1.0 / 0.0)

// Base 0 takes the base from the prefix: "0x3e8" is 1000, "010" is 8, and "08" stops at the 8 and
// gives 0. The long numbers lie on both sides of the limits of a 32-bit long.
#define STRTOL_CASES(X)                                                     \
    X("0", 0) X("123abc", 0) X("  -42", 0) X("+7", 0) X("0x3e8", 0)         \
    X("0X1F", 0) X("010", 0) X("08", 0) X("0x", 0) X("0xg", 16) X("abc", 0) \
    X("", 0) X("-", 0) X("+-1", 0) X(" \t\n12", 0) X("2147483647", 0)      \
    X("2147483648", 0) X("-2147483648", 0) X("-2147483649", 0)              \
    X("99999999999999999999", 0) X("-0x80000000", 0) X("0x7fffffff", 0)    \
    X("0xffffffff", 0) X("ff", 16) X("0x10", 16) X("z", 36) X("077", 10)    \
    X("12", 8) X("1010", 2)

// The numbers all fit a 32-bit int, as C does not define atoi's result beyond the range. "\t 0099"
// is 99, never octal, and "- 1" is 0 because the sign must touch the digits.
#define ATOI_CASES(X)                                                       \
    X("42") X("  -17x") X("+5") X("abc") X("") X("2147483647")              \
    X("-2147483648") X("\t 0099") X("- 1")

#endif
