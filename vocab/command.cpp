#include "vocab/command.h"

#include <stdio.h>
#include <string.h>

#include "vocab/number.h"

// Command addresses of players 1, 2 and 3, then the end entry.
static const char *const player_addresses[] = {
    "10010000",
    "10010001",
    "10010010",
    0,
};

struct command_row {
    const char *name;
    const char *code;
    int16_t parameters;
};

// Searched and listed in this order; the row without a name ends it.
static const struct command_row command_table[] = {
    {"play", "00000000", 0},
    {"stop", "00000001", 0},
    {"pause", "00000010", 0},
    {"pause_toggle", "00000011", 0},
    {"next_track", "00001000", 0},
    {"back_track", "00001001", 0},
    {"mode", "00001111", 0},
    {"ffwd", "00010000", 0},
    {"frew", "00010001", 0},
    {"fwd", "00010010", 0},
    {"rew", "00010011", 0},
    {"unk1", "00011111", 0},
    {"remote_off", "00100000", 0},
    {"remote_on", "00100001", 0},
    {"player_type", "00100010", 0},
    {"unk2", "00100011", 0},
    {"unk3", "00100100", 0},
    {"timecode_on", "00100101", 0},
    {"timecode_off", "00100110", 0},
    {"power_on", "00101110", 0},
    {"power_off", "00101111", 0},
    {"unk4", "01000000", 0},
    {"unk5", "01000001", 0},
    {"query_disc", "01000100", 1},
    {"query_track", "01000101", 2},
    {"play_dt", "01010000", 2},
    {"pause_dt", "01010001", 2},
    {"fade_down", "01011110", 1},
    {"fade_up", "01011111", 1},
    {0, 0, 0},
};

// Address, code and two parameters take 32 characters; the rest is spare.
static char command_bits[256];

// What every failure returns: a text whose first character ends it.
static const char empty_result[1] = {0};

static int is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
           c == '\r';
}

// Reads a decimal parameter: leading white space, an optional sign, then
// digits up to the first other character; no digits reads as 0. The value
// is kept modulo 65,536 in unsigned arithmetic, so a digit string of any
// length cannot overflow, and the low 16 bits are read as a signed number.
static int16_t read_parameter(const char *text)
{
    uint16_t value = 0;
    int negative = 0;

    while (is_blank(*text))
        text++;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        text++;
    }
    while (*text >= '0' && *text <= '9') {
        value = (uint16_t)(value * 10u + (unsigned)(*text - '0'));
        text++;
    }
    if (negative)
        value = (uint16_t)(0u - value);
    return as_signed16(value);
}

const char *build_command(int16_t player, int16_t count, char *const *words)
{
    const char *address = 0;
    const struct command_row *row;
    int16_t i;

    if (player == -1) {
        list_commands();
        return empty_result;
    }

    for (i = 0; player_addresses[i] != 0; i++) {
        if (i + 1 == player) {
            address = player_addresses[i];
            break;
        }
    }
    if (address == 0)
        return empty_result;
    if (count < 1)
        return empty_result;

    strcpy(command_bits, address);

    for (row = command_table; row->name != 0; row++) {
        if (strcmp(words[0], row->name) == 0)
            break;
    }
    if (row->name == 0)
        return empty_result;
    strcat(command_bits, row->code);

    if (count - 1 != row->parameters)
        return empty_result;

    for (i = 1; i < count; i++)
        strcat(command_bits, number_to_bits(read_parameter(words[i])));
    return command_bits;
}

// "player 3: query_track 201 201" is the longest text: 29 characters.
static char command_text[64];

const char *decode_command(const char *line)
{
    const struct command_row *row;
    int16_t length = 0;
    int16_t player;
    int16_t used;
    int16_t i;

    // Bit characters are counted no further than one past the longest
    // command, so a line of any length is read only that far.
    while (length <= 16 + 8 * 2 && (line[length] == '0' || line[length] == '1'))
        length++;
    if (line[length] != 0 || length < 16)
        return empty_result;

    for (player = 0; player_addresses[player] != 0; player++) {
        if (strncmp(line, player_addresses[player], 8) == 0)
            break;
    }
    if (player_addresses[player] == 0)
        return empty_result;

    for (row = command_table; row->name != 0; row++) {
        if (strncmp(line + 8, row->code, 8) == 0)
            break;
    }
    if (row->name == 0 || length != 16 + 8 * row->parameters)
        return empty_result;

    used = (int16_t)sprintf(command_text, "player %d: %s", player + 1, row->name);
    for (i = 0; i < row->parameters; i++)
        used = (int16_t)(used + sprintf(command_text + used, " %d",
                                        bits_to_number(line + 16 + 8 * i, 8)));
    return command_text;
}

void list_commands(void)
{
    const struct command_row *row;
    int16_t i;

    printf("commands:\n");
    for (row = command_table; row->name != 0; row++) {
        printf("   %s", row->name);
        for (i = 0; i < row->parameters; i++)
            printf(" <parm>");
        printf("\n");
    }
}
