// libFuzzer target for the message vocabulary: feeds arbitrary bytes to
// decode_reply, decode_reply_whole, decode_command, bits_to_number, number_to_bits and
// build_command, and traps when a result breaks what callers rely on. The
// sanitizers catch reads and writes out of bounds and undefined arithmetic.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "vocab/command.h"
#include "vocab/number.h"
#include "vocab/reply.h"

namespace {

// A heap copy of exactly length bytes and a terminator, so that any read
// past the terminator lands outside the allocation.
char *terminated_copy(const uint8_t *data, size_t length)
{
    char *text = static_cast<char *>(malloc(length + 1));
    if (length)
        memcpy(text, data, length);
    text[length] = 0;
    return text;
}

int16_t read16(const uint8_t *data)
{
    return static_cast<int16_t>(static_cast<uint16_t>(data[0] | data[1] << 8));
}

bool all_bits(const char *text)
{
    for (; *text; text++)
        if (*text != '0' && *text != '1')
            return false;
    return true;
}

void check_decode(const uint8_t *data, size_t size)
{
    char *line = terminated_copy(data, size);
    const char *text = decode_reply(line);
    if (strlen(text) > 255)
        __builtin_trap();
    if (text[0] && strncmp(text, "player ", 7) != 0)
        __builtin_trap();

    // busdecode's reading knows the same lines; its raw rest lies inside
    // the line, and a cut mark only ever closes the text.
    char first[256];
    strcpy(first, text);
    const char *rest = nullptr;
    const char *whole = decode_reply_whole(line, &rest);
    if (strlen(whole) > 255 || rest == nullptr || (whole[0] != 0) != (first[0] != 0))
        __builtin_trap();
    if (rest[0] && (rest < line || rest + strlen(rest) != line + strlen(line)))
        __builtin_trap();
    const char *mark = strstr(whole, " (cut: ");
    if (mark && mark[strlen(mark) - 1] != ')')
        __builtin_trap();
    if (!mark && !rest[0] && strcmp(whole, first) != 0)
        __builtin_trap();
    free(line);
}

// A decoded command is built again from its own words: the builder takes
// it, and the frame it makes has the same address, code and length and
// decodes to the same text. (The parameter bytes themselves may differ:
// several codes read as one number, and the builder writes one of them.)
void check_decode_command(const uint8_t *data, size_t size)
{
    enum { most_words = 4 };
    char *line = terminated_copy(data, size);
    const char *decoded = decode_command(line);
    size_t length = strlen(decoded);
    if (length == 0) {
        free(line);
        return;
    }
    if (length > 63 || strncmp(decoded, "player ", 7) != 0 ||
        decoded[8] != ':' || decoded[9] != ' ')
        __builtin_trap();

    char expected[64];
    char text[64];
    strcpy(expected, decoded);
    strcpy(text, decoded);
    int16_t player = static_cast<int16_t>(text[7] - '0');
    char *words[most_words];
    int16_t count = 0;
    for (char *word = strtok(text + 10, " "); word; word = strtok(nullptr, " ")) {
        if (count == most_words)
            __builtin_trap();
        words[count++] = word;
    }

    const char *rebuilt = build_command(player, count, words);
    if (strlen(rebuilt) != strlen(line) || strncmp(rebuilt, line, 16) != 0)
        __builtin_trap();
    char again[64];
    strcpy(again, rebuilt);
    if (strcmp(decode_command(again), expected) != 0)
        __builtin_trap();
    free(line);
}

void check_number(const uint8_t *data, size_t size)
{
    if (size < 2)
        return;
    int16_t value = read16(data);
    char *text = terminated_copy(data + 2, size - 2);

    int16_t n = bits_to_number(text, value);
    if (value <= 8 && (n < 0 || n > 201))
        __builtin_trap();

    const char *bits = number_to_bits(value);
    if (strlen(bits) != 8 || !all_bits(bits))
        __builtin_trap();
    if (value >= 0 && value <= 201 && bits_to_number(bits, 8) != value)
        __builtin_trap();
    free(text);
}

void check_build(const uint8_t *data, size_t size)
{
    enum { most_words = 8 };
    if (size < 2)
        return;
    int16_t player = read16(data);
    if (player == -1) // the listing would flood the output
        player = 1;

    // The rest is split at zero bytes into at most eight words.
    char *text = terminated_copy(data + 2, size - 2);
    char *words[most_words];
    int16_t count = 0;
    if (size > 2) {
        char *word = text;
        char *end = text + (size - 2);
        while (count < most_words) {
            words[count++] = word;
            word += strlen(word);
            if (word >= end)
                break;
            word++;
        }
    }

    const char *bits = build_command(player, count, words);
    if (bits[0]) {
        if (count < 1 || strlen(bits) != 16u + 8u * (unsigned)(count - 1) ||
            !all_bits(bits))
            __builtin_trap();
    }
    free(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check_decode(data, size);
    check_decode_command(data, size);
    check_number(data, size);
    check_build(data, size);
    return 0;
}
