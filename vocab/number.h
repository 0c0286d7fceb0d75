// The one-byte number code used for every numeric field on the bus.
//
// 0 to 99 travel as two binary-coded decimal digits (0x00 to 0x99), 100 to
// 201 as the number plus 54 (0x9A to 0xFF). A byte is written as eight
// characters of a bit string, most significant bit first.
#ifndef LPTBUS_VOCAB_NUMBER_H
#define LPTBUS_VOCAB_NUMBER_H

#include <stdint.h>

// Codes n into eight '0'/'1' characters. Returns a static buffer that the
// next call overwrites. Numbers outside 0 to 201 go through the same
// arithmetic and keep only the low eight bits; nothing is range checked.
char *number_to_bits(int16_t n);

// Reads at most count bit characters of text (stopping at the terminator or
// at any character other than '0' and '1') and decodes them as a number
// code. Any eight characters give a number from 0 to 201.
int16_t bits_to_number(const char *text, int16_t count);

// The 16-bit pattern u read as a two's complement number, without relying
// on how the compiler converts out-of-range values to a signed type.
int16_t as_signed16(uint16_t u);

#endif
