#include "vocab/number.h"

// Eight bit characters and a terminator that no call ever writes.
static char number_bits[16];

int16_t as_signed16(uint16_t u)
{
    if (u < 0x8000u)
        return (int16_t)u;
    return (int16_t)(-(int16_t)(0xFFFFu - u) - 1);
}

char *number_to_bits(int16_t n)
{
    uint16_t v;
    int16_t bit;

    if (n < 100) {
        // Decimal digits in the two nibbles. Negative numbers take this
        // branch too: the quotient and remainder keep the sign of n and are
        // combined as 16-bit two's complement patterns (unsigned, so that
        // nothing overflows).
        uint16_t tens = (uint16_t)((unsigned)(int16_t)(n / 10) * 16u);
        uint16_t units = (uint16_t)(unsigned)(int16_t)(n % 10);
        v = (uint16_t)(tens | units);
    } else {
        v = (uint16_t)((unsigned)n + 54u);
    }
    for (bit = 7; bit >= 0; bit--)
        number_bits[7 - bit] = ((v >> bit) & 1u) ? '1' : '0';
    return number_bits;
}

int16_t bits_to_number(const char *text, int16_t count)
{
    uint16_t v = 0;
    int16_t i;
    int16_t high;

    for (i = 0; i < count; i++) {
        if (text[i] == '0')
            v = (uint16_t)(v * 2u);
        else if (text[i] == '1')
            v = (uint16_t)(v * 2u + 1u);
        else
            break;
    }

    // v >> 4 as an arithmetic shift of the signed 16-bit value: a set sign
    // bit fills the top four bits, which takes 4096 off the plain shift.
    high = (int16_t)(v >> 4);
    if (v & 0x8000u)
        high = (int16_t)(high - 4096);

    if (high <= 9) {
        // Codes below 0xA0 read as two decimal digits; the low nibble is
        // taken as it stands, also when it holds 10 to 15.
        return (int16_t)(high * 10 + (int16_t)(v & 0x0Fu));
    }
    // Here v is at least 0xA0 and positive, so this cannot overflow.
    return (int16_t)(as_signed16(v) - 54);
}
