// The printf engine and the number parsers of the MS-DOS runtime.
//
// On DOS, int and long are 32 bits and there is no 64-bit division, so the
// integer paths work on unsigned long, and the floating-point path takes the
// exact decimal digits of a double from a small number of 16-bit limbs.
#include "format.h"

#include <stdint.h>

namespace {

enum {
    flag_left = 1,
    flag_plus = 2,
    flag_space = 4,
    flag_alt = 8,
    flag_zero = 16,
};

// Floating-point precision is capped here; what is asked beyond it is
// printed as if it were this.
const int max_float_precision = 40;

struct out_state {
    dosrt_sink *sink;
    int count;
};

void put_char(out_state *out, char c)
{
    out->sink->put(out->sink, c);
    out->count++;
}

void put_repeat(out_state *out, char c, int n)
{
    while (n-- > 0)
        put_char(out, c);
}

void put_text(out_state *out, const char *text, int n)
{
    for (int i = 0; i < n; i++)
        put_char(out, text[i]);
}

int text_length(const char *text, int limit)
{
    int n = 0;
    while ((limit < 0 || n < limit) && text[n])
        n++;
    return n;
}

// One field: blanks or zeros up to the width, the prefix (sign, 0x), the
// precision's leading zeros, then the body.
void put_field(out_state *out, int flags, int width, const char *prefix,
               int prefix_len, int zeros, const char *body, int body_len)
{
    int total = prefix_len + zeros + body_len;
    int pad = width > total ? width - total : 0;
    if (!(flags & flag_left) && !(flags & flag_zero))
        put_repeat(out, ' ', pad);
    put_text(out, prefix, prefix_len);
    if (!(flags & flag_left) && (flags & flag_zero))
        put_repeat(out, '0', pad);
    put_repeat(out, '0', zeros);
    put_text(out, body, body_len);
    if (flags & flag_left)
        put_repeat(out, ' ', pad);
}

void format_integer(out_state *out, int flags, int width, int precision,
                    char conv, unsigned long magnitude, int negative)
{
    char digits[32];
    int n = 0;
    unsigned base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X' || conv == 'p') ? 16 : 10;
    const char *symbols = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    for (unsigned long v = magnitude; v != 0; v /= base)
        digits[n++] = symbols[v % base];

    char body[32];
    for (int i = 0; i < n; i++)
        body[i] = digits[n - 1 - i];

    char prefix[3];
    int prefix_len = 0;
    if (conv == 'd' || conv == 'i') {
        if (negative)
            prefix[prefix_len++] = '-';
        else if (flags & flag_plus)
            prefix[prefix_len++] = '+';
        else if (flags & flag_space)
            prefix[prefix_len++] = ' ';
    }
    if (((flags & flag_alt) && magnitude != 0 && (conv == 'x' || conv == 'X')) || conv == 'p') {
        prefix[prefix_len++] = '0';
        prefix[prefix_len++] = conv == 'X' ? 'X' : 'x';
    }

    int zeros = 0;
    if (precision >= 0) {
        flags &= ~flag_zero;
        if (precision > n)
            zeros = precision - n;
    } else if (n == 0) {
        zeros = 1;  // zero prints as one digit unless the precision is 0
    }
    // The alternative form of %o makes the first digit a zero.
    if (conv == 'o' && (flags & flag_alt) && zeros == 0 && (n == 0 || body[0] != '0'))
        zeros = 1;
    put_field(out, flags, width, prefix, prefix_len, zeros, body, n);
}

// The exact decimal expansion of a double v > 0, digit by digit. v is
// N * 2^k with N < 2^53 a whole number; shifted left by a whole number of
// 16-bit limbs, it becomes a whole number B whose lowest frac_limbs limbs
// are the fraction and whose others are the integer part.
struct digit_source {
    uint16_t limbs[72];  // B, least significant first
    int frac_limbs;
    char int_digits[312];  // the integer part, no leading zero
    int int_len;
    int int_pos;
};

// Whether 0 <= x < 2^53 is a whole number. The sum is stored so that it is
// rounded to a double also where the x87 computes with more bits.
int is_whole(double x)
{
    const double two52 = 4503599627370496.0;
    if (x >= two52)
        return 1;
    volatile double t = x + two52;
    return t - two52 == x;
}

void setup_digits(digit_source *src, double v)
{
    int k = 0;
    while (v >= 9007199254740992.0) {  // 2^53
        v *= 0.5;
        k++;
    }
    while (!is_whole(v)) {
        v *= 2.0;
        k--;
    }
    for (int i = 0; i < 72; i++)
        src->limbs[i] = 0;
    src->frac_limbs = k < 0 ? (-k + 15) / 16 : 0;
    int shift = k + 16 * src->frac_limbs;  // 0 to 15 when k < 0

    // N's four limbs, from the top; the products and differences are exact.
    uint16_t n[4];
    for (int i = 3; i >= 0; i--) {
        double unit = 1.0;
        for (int j = 0; j < i; j++)
            unit *= 65536.0;
        uint32_t limb = (uint32_t)(v / unit);
        n[i] = (uint16_t)limb;
        v -= (double)limb * unit;
    }
    // B = N << shift.
    int word = shift / 16, bit = shift % 16;
    for (int i = 0; i < 4; i++) {
        uint32_t wide = (uint32_t)n[i] << bit;
        src->limbs[word + i] |= (uint16_t)wide;
        src->limbs[word + i + 1] |= (uint16_t)(wide >> 16);
    }

    // The integer part's digits: divide it by 10 until nothing is left.
    char reversed[312];
    int len = 0;
    uint16_t whole[72];
    int top = 71;
    for (int i = 0; i < 72; i++)
        whole[i] = i >= src->frac_limbs ? src->limbs[i] : 0;
    while (top >= src->frac_limbs && whole[top] == 0)
        top--;
    while (top >= src->frac_limbs) {
        uint32_t rest = 0;
        for (int i = top; i >= src->frac_limbs; i--) {
            uint32_t cur = (rest << 16) | whole[i];
            whole[i] = (uint16_t)(cur / 10);
            rest = cur % 10;
        }
        reversed[len++] = (char)('0' + rest);
        while (top >= src->frac_limbs && whole[top] == 0)
            top--;
    }
    for (int i = 0; i < len; i++)
        src->int_digits[i] = reversed[len - 1 - i];
    src->int_len = len;
    src->int_pos = 0;
}

char next_digit(digit_source *src)
{
    if (src->int_pos < src->int_len)
        return src->int_digits[src->int_pos++];
    // The fraction times ten: what carries out of it is the next digit.
    uint32_t carry = 0;
    for (int i = 0; i < src->frac_limbs; i++) {
        uint32_t t = (uint32_t)src->limbs[i] * 10u + carry;
        src->limbs[i] = (uint16_t)t;
        carry = t >> 16;
    }
    return (char)('0' + carry);
}

int rest_is_zero(const digit_source *src)
{
    for (int i = src->int_pos; i < src->int_len; i++)
        if (src->int_digits[i] != '0')
            return 0;
    for (int i = 0; i < src->frac_limbs; i++)
        if (src->limbs[i] != 0)
            return 0;
    return 1;
}

// The digits of v > 0, rounded half to even at the last one wanted, like
// the host's printf: with fixed set, the integer part and `count` places
// after the point; otherwise `count` significant digits. Returns how many
// digits it wrote; *exp10 is the decimal place of digits[0] (0 units,
// -1 tenths, ...). digits holds 352 characters.
int decimal_digits(double v, int fixed, int count, char *digits, int *exp10)
{
    digit_source src;
    setup_digits(&src, v);
    int n = 0;
    int e = src.int_len - 1;
    int want;
    if (fixed) {
        want = src.int_len + count;
    } else {
        want = count;
        char d = next_digit(&src);
        while (d == '0') {  // only when the integer part is 0
            e--;
            d = next_digit(&src);
        }
        digits[n++] = d;
    }
    while (n < want)
        digits[n++] = next_digit(&src);
    char next = next_digit(&src);
    int odd = n > 0 && ((digits[n - 1] - '0') & 1);
    if (next > '5' || (next == '5' && (odd || !rest_is_zero(&src)))) {
        int i = n - 1;
        while (i >= 0 && digits[i] == '9')
            digits[i--] = '0';
        if (i >= 0) {
            digits[i]++;
        } else {
            // Carried out of the leading digit: 99.9 -> 100.
            if (fixed || n == 0)
                n++;
            digits[0] = '1';
            for (int j = 1; j < n; j++)
                digits[j] = '0';
            e++;
        }
    }
    *exp10 = e;
    return n;
}

// The digit at decimal place p (0 units, -1 tenths, ...).
char digit_at(const char *digits, int n, int exp10, int place)
{
    int i = exp10 - place;
    return i >= 0 && i < n ? digits[i] : '0';
}

int fixed_body(char *body, const char *digits, int n, int exp10, int precision,
               int alt)
{
    int len = 0;
    int top = n > 0 && exp10 > 0 ? exp10 : 0;
    for (int p = top; p >= 0; p--)
        body[len++] = n > 0 ? digit_at(digits, n, exp10, p) : '0';
    if (precision > 0 || alt)
        body[len++] = '.';
    for (int p = -1; p >= -precision; p--)
        body[len++] = n > 0 ? digit_at(digits, n, exp10, p) : '0';
    return len;
}

int exponent_body(char *body, const char *digits, int n, int exp10, int precision,
                  int alt, char e_char)
{
    int len = 0;
    body[len++] = n > 0 ? digits[0] : '0';
    if (precision > 0 || alt)
        body[len++] = '.';
    for (int i = 1; i <= precision; i++)
        body[len++] = i < n ? digits[i] : '0';
    body[len++] = e_char;
    int x = n > 0 ? exp10 : 0;
    body[len++] = x < 0 ? '-' : '+';
    if (x < 0)
        x = -x;
    if (x >= 100)
        body[len++] = (char)('0' + x / 100);
    body[len++] = (char)('0' + x / 10 % 10);
    body[len++] = (char)('0' + x % 10);
    return len;
}

void format_float(out_state *out, int flags, int width, int precision, char conv,
                  double v)
{
    int upper = conv == 'F' || conv == 'E' || conv == 'G';
    char lower_conv = upper ? (char)(conv - 'A' + 'a') : conv;
    char prefix[1];
    int prefix_len = 0;
    int negative = v < 0 || (v == 0 && 1 / v < 0);
    if (negative) {
        prefix[prefix_len++] = '-';
        v = -v;
    } else if (flags & flag_plus) {
        prefix[prefix_len++] = '+';
    } else if (flags & flag_space) {
        prefix[prefix_len++] = ' ';
    }

    if (v != v || v > 1.7976931348623157e308) {
        const char *word = v != v ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        put_field(out, flags & ~flag_zero, width, prefix, prefix_len, 0, word, 3);
        return;
    }

    if (precision < 0)
        precision = 6;
    if (precision > max_float_precision)
        precision = max_float_precision;
    int alt = flags & flag_alt;

    char digits[352];
    int exp10 = 0;
    int n = 0;
    // 309 integer places of the largest double, the point and the fraction.
    char body[312 + max_float_precision];
    int len;
    if (lower_conv == 'f') {
        if (v != 0)
            n = decimal_digits(v, 1, precision, digits, &exp10);
        len = fixed_body(body, digits, n, exp10, precision, alt);
    } else if (lower_conv == 'e') {
        if (v != 0)
            n = decimal_digits(v, 0, precision + 1, digits, &exp10);
        len = exponent_body(body, digits, n, exp10, precision, alt, upper ? 'E' : 'e');
    } else {
        int significant = precision == 0 ? 1 : precision;
        if (v != 0)
            n = decimal_digits(v, 0, significant, digits, &exp10);
        int x = n > 0 ? exp10 : 0;
        int last = n - 1;  // the last digit that is not a trailing zero
        while (last > 0 && digits[last] == '0')
            last--;
        if (x < -4 || x >= significant) {
            int p = significant - 1;
            if (!alt)
                p = last > 0 ? last : 0;
            len = exponent_body(body, digits, n, exp10, p, alt, upper ? 'E' : 'e');
        } else {
            int p = significant - 1 - x;
            if (!alt) {
                int needed = last - x;
                p = needed < p ? needed : p;
                if (p < 0 || n == 0)
                    p = 0;
            }
            len = fixed_body(body, digits, n, exp10, p, alt);
        }
    }
    put_field(out, flags, width, prefix, prefix_len, 0, body, len);
}

}  // namespace

int dosrt_format(dosrt_sink *sink, const char *format, va_list args)
{
    out_state out = {sink, 0};
    va_list ap;
    va_copy(ap, args);
    for (const char *f = format; *f; f++) {
        if (*f != '%') {
            put_char(&out, *f);
            continue;
        }
        const char *start = f;
        f++;
        int flags = 0;
        for (;; f++) {
            if (*f == '-')
                flags |= flag_left;
            else if (*f == '+')
                flags |= flag_plus;
            else if (*f == ' ')
                flags |= flag_space;
            else if (*f == '#')
                flags |= flag_alt;
            else if (*f == '0')
                flags |= flag_zero;
            else
                break;
        }
        int width = 0;
        if (*f == '*') {
            width = va_arg(ap, int);
            if (width < 0) {
                flags |= flag_left;
                width = -width;
            }
            f++;
        } else {
            while (*f >= '0' && *f <= '9')
                width = width * 10 + (*f++ - '0');
        }
        int precision = -1;
        if (*f == '.') {
            f++;
            precision = 0;
            if (*f == '*') {
                precision = va_arg(ap, int);
                if (precision < 0)
                    precision = -1;
                f++;
            } else {
                while (*f >= '0' && *f <= '9')
                    precision = precision * 10 + (*f++ - '0');
            }
        }
        int size = 0;  // 'H' hh, 'h', 'l', 'z'
        if (*f == 'h') {
            size = 'h';
            if (*++f == 'h') {
                size = 'H';
                f++;
            }
        } else if (*f == 'l' || *f == 'z') {
            size = *f++;
        }
        char conv = *f;
        switch (conv) {
        case 'd':
        case 'i': {
            long value;
            if (size == 'l')
                value = va_arg(ap, long);
            else if (size == 'z')
                value = (long)va_arg(ap, size_t);
            else
                value = va_arg(ap, int);
            if (size == 'h')
                value = (short)value;
            else if (size == 'H')
                value = (signed char)value;
            unsigned long magnitude = value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
            format_integer(&out, flags, width, precision, conv, magnitude, value < 0);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            unsigned long value;
            if (size == 'l')
                value = va_arg(ap, unsigned long);
            else if (size == 'z')
                value = va_arg(ap, size_t);
            else
                value = va_arg(ap, unsigned);
            if (size == 'h')
                value = (unsigned short)value;
            else if (size == 'H')
                value = (unsigned char)value;
            format_integer(&out, flags & ~(flag_plus | flag_space), width, precision,
                           conv, value, 0);
            break;
        }
        case 'p': {
            uintptr_t value = (uintptr_t)va_arg(ap, void *);
            format_integer(&out, flags, width, -1, 'p', value, 0);
            break;
        }
        case 'c': {
            char c = (char)va_arg(ap, int);
            put_field(&out, flags & ~flag_zero, width, "", 0, 0, &c, 1);
            break;
        }
        case 's': {
            const char *text = va_arg(ap, const char *);
            if (!text)
                text = "(null)";
            put_field(&out, flags & ~flag_zero, width, "", 0, 0, text,
                      text_length(text, precision));
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            format_float(&out, flags, width, precision, conv, va_arg(ap, double));
            break;
        case '%':
            put_char(&out, '%');
            break;
        default:
            // Not a conversion of this printf: print it as it stands.
            put_text(&out, start, (int)(f - start) + (*f ? 1 : 0));
            if (!*f)
                f--;
            break;
        }
    }
    va_end(ap);
    return out.count;
}

namespace {

int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 99;
}

int is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The common part of strtol and strtoul: the magnitude, clamped to
// 0xFFFFFFFF, the sign, and where the number ends.
uint32_t parse_magnitude(const char *text, char **end, int base, int *negative,
                         int *overflow)
{
    const char *s = text;
    *negative = 0;
    *overflow = 0;
    while (is_blank(*s))
        s++;
    if (*s == '+' || *s == '-')
        *negative = *s++ == '-';
    if ((base == 0 || base == 16) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
        digit_value(s[2]) < 16) {
        s += 2;
        base = 16;
    } else if (base == 0) {
        base = s[0] == '0' ? 8 : 10;
    }
    uint32_t value = 0;
    const char *digits = s;
    if (base >= 2 && base <= 36) {
        for (; digit_value(*s) < base; s++) {
            uint32_t d = (uint32_t)digit_value(*s);
            if (value > (0xFFFFFFFFu - d) / (uint32_t)base)
                *overflow = 1;
            else
                value = value * (uint32_t)base + d;
        }
    }
    if (end)
        *end = (char *)(s == digits ? text : s);
    return *overflow ? 0xFFFFFFFFu : value;
}

}  // namespace

long dosrt_strtol32(const char *text, char **end, int base, int *range_error)
{
    int negative, overflow;
    uint32_t m = parse_magnitude(text, end, base, &negative, &overflow);
    *range_error = 0;
    if (negative) {
        if (overflow || m > 0x80000000u) {
            *range_error = 1;
            return -2147483647L - 1;
        }
        return m == 0x80000000u ? -2147483647L - 1 : -(long)m;
    }
    if (overflow || m > 0x7FFFFFFFu) {
        *range_error = 1;
        return 2147483647L;
    }
    return (long)m;
}

unsigned long dosrt_strtoul32(const char *text, char **end, int base,
                              int *range_error)
{
    int negative, overflow;
    uint32_t m = parse_magnitude(text, end, base, &negative, &overflow);
    *range_error = overflow;
    if (overflow)
        return 0xFFFFFFFFUL;
    return negative ? (uint32_t)(0u - m) : m;
}

int dosrt_atoi(const char *text)
{
    const char *s = text;
    while (is_blank(*s))
        s++;
    int negative = 0;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    uint32_t value = 0;
    while (*s >= '0' && *s <= '9')
        value = value * 10u + (uint32_t)(*s++ - '0');
    return (int)(int32_t)(negative ? 0u - value : value);
}
