#include <gtest/gtest.h>

#include <string.h>

#include "vocab/number.h"

namespace {

struct coding_case {
    int16_t number;
    const char *bits;
};

TEST(number_to_bits, codes_decimal_and_offset_ranges_and_wraps_the_rest)
{
    const coding_case cases[] = {
        {0, "00000000"},   {7, "00000111"},   {9, "00001001"},
        {10, "00010000"},  {45, "01000101"},  {99, "10011001"},
        {100, "10011010"}, {105, "10011111"}, {106, "10100000"},
        {150, "11001100"}, {201, "11111111"},
        // Past 201 only the low eight bits of n + 54 are kept.
        {202, "00000000"}, {255, "00110101"},
        // Negative numbers take the decimal branch with signed digits.
        {-1, "11111111"},  {-10, "11110000"}, {-25, "11111011"},
        // The ends of the 16-bit range must not trip over overflow.
        {32767, "00110101"}, {-32768, "11111000"},
    };
    for (const coding_case &c : cases)
        EXPECT_STREQ(number_to_bits(c.number), c.bits) << "n = " << c.number;
}

TEST(number_to_bits, reuses_one_buffer)
{
    char *first = number_to_bits(45);
    char *second = number_to_bits(150);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "11001100");
}

struct reading_case {
    const char *text;
    int16_t count;
    int16_t number;
};

TEST(bits_to_number, reads_up_to_count_bit_characters)
{
    const reading_case cases[] = {
        {"00001010", 8, 10},  // a low nibble of 10 to 15 is taken as it is
        {"00010000", 8, 10},
        {"10011001", 8, 99},
        {"10011010", 8, 100}, // 0x9A to 0x9F: both branches agree
        {"10011111", 8, 105},
        {"10100000", 8, 106},
        {"11111111", 8, 201},
        {"101", 8, 5},        // nothing is padded to eight bits
        {"1x1", 8, 1},        // any other character ends the reading
        {"", 8, 0},
        {"00000111", 3, 0},   // only count characters are read
        {"11111111", 4, 15},
        {"11111111", 0, 0},
        {"11111111", -3, 0},
        {"000111111111", 8, 25}, // characters past count are ignored
    };
    for (const reading_case &c : cases)
        EXPECT_EQ(bits_to_number(c.text, c.count), c.number)
            << '"' << c.text << "\" count " << c.count;
}

TEST(bits_to_number, long_texts_wrap_at_sixteen_bits)
{
    // Sixteen ones make the signed value -1: its arithmetic shift is -1,
    // which takes the decimal branch: -1 * 10 + 15.
    EXPECT_EQ(bits_to_number("1111111111111111", 16), 5);
    // Seventeen ones: the first bit has been shifted out, same pattern.
    EXPECT_EQ(bits_to_number("11111111111111111", 17), 5);
    // 0x7FFF: positive and large, so the offset branch.
    EXPECT_EQ(bits_to_number("0111111111111111", 16), 32767 - 54);
    // 0x8000: shifts to -2048, decimal branch.
    EXPECT_EQ(bits_to_number("1000000000000000", 16), -20480);
}

TEST(number_code, round_trips_every_number_from_0_to_201)
{
    for (int16_t n = 0; n <= 201; n++)
        EXPECT_EQ(bits_to_number(number_to_bits(n), 8), n) << "n = " << n;
}

TEST(number_code, every_byte_decodes_into_0_to_201)
{
    char bits[9] = {0};
    for (int byte = 0; byte < 256; byte++) {
        for (int bit = 0; bit < 8; bit++)
            bits[bit] = (byte >> (7 - bit)) & 1 ? '1' : '0';
        int16_t n = bits_to_number(bits, 8);
        EXPECT_GE(n, 0) << bits;
        EXPECT_LE(n, 201) << bits;
    }
}

} // namespace
