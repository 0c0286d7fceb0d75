#include "vocab/reply.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "vocab/number.h"

// Reply addresses of the three players (their command addresses with bit 3
// set), then the end entry. The position is the player number printed.
static const char *const reply_addresses[] = {
    "10011000",
    "10011001",
    "10011010",
    0,
};

// What follows the name (and the disc, for rows with the disc flag).
enum {
    layout_bare = 0,
    layout_playing = 1,
    layout_time = 2,
    layout_disc_info = 7,
    layout_track_info = 8,
    layout_raw = 9,
    layout_mode = 10,
};

struct response_row {
    const char *name;
    const char *code;
    int16_t layout;
    int16_t has_disc;
};

// Searched in this order; the row without a name ends it.
static const struct response_row response_table[] = {
    {"play", "00000000", 0, 0},
    {"stop", "00000001", 0, 0},
    {"pause", "00000010", 0, 0},
    {"ignored", "00000101", 0, 0},
    {"unloading", "00000110", 0, 0},
    {"ready", "00001000", 0, 0},
    {"30s_to_eot", "00001100", 0, 0},
    {"already_did_that", "00001110", 0, 0},
    {"error", "00001111", 0, 0},
    {"invalid_disc", "00010100", 0, 0},
    {"invalid_disc_or_track", "00010101", 0, 0},
    {"door_open", "00011000", 0, 0},
    {"power_on", "00101110", 0, 0},
    {"power_off", "00101111", 0, 0},
    {"playing", "01010000", 1, 1},
    {"time", "01010001", 2, 0},
    {"displaying_disc", "01010010", 3, 1},
    {"no_disc", "01010011", 4, 1},
    {"goto_disc", "01010100", 5, 1},
    {"now_at_disc", "01011000", 6, 1},
    {"disc_info", "01100000", 7, 1},
    {"track_info", "01100010", 8, 1},
    {"player_type", "01100001", 9, 0},
    {"mode", "01110000", 10, 0},
    {"door_close", "10000011", 0, 0},
    {0, 0, 0, 0},
};

static char reply_text[256];
static size_t reply_used;

// What every failure returns: a text whose first character ends it.
static const char empty_result[1] = {0};

// No field or flag lies beyond this position, so the line's length is only
// measured this far: a longer line is as good as an endless one.
enum { field_horizon = 80 };

// Appends to the reply text with a bounded write. Once the buffer is full
// the text stays cut at 255 characters and later appends do nothing.
static void append(const char *format, ...)
{
    size_t room = sizeof reply_text - reply_used;
    va_list args;
    int written;

    if (room <= 1)
        return;
    va_start(args, format);
    written = vsnprintf(reply_text + reply_used, room, format, args);
    va_end(args);
    if (written < 0)
        reply_text[reply_used] = 0;
    else if ((size_t)written >= room)
        reply_used = sizeof reply_text - 1;
    else
        reply_used += (size_t)written;
}

// The line's length, counted no further than field_horizon.
static int16_t known_length(const char *line)
{
    int16_t n = 0;

    while (n < field_horizon && line[n] != 0)
        n++;
    return n;
}

// The number at position at, or 0 when the line ends before it; a field cut
// short by the end of the line reads as the bits that are there.
static int16_t field(const char *line, int16_t length, int16_t at)
{
    if (at >= length)
        return 0;
    return bits_to_number(line + at, 8);
}

// Picks one of two words by the character at position at being '1'.
static const char *flag(const char *line, int16_t length, int16_t at,
                        const char *set, const char *clear)
{
    if (at < length && line[at] == '1')
        return set;
    return clear;
}

// How decode() shows a reply: as buscmd does, every field read from the
// bits that are there; or for busdecode, only the fields that stand whole
// in the line, the reply marked when it is shorter than its layout, and
// player_type's bits left in the line for the caller to print.
static int16_t whole_only;
static int16_t line_length;
static int16_t layout_end;

// Whether the item ending before position end is shown, and the layout's
// length as far as it is known.
static int16_t shown(int16_t end)
{
    if (end > layout_end)
        layout_end = end;
    return !whole_only || end <= line_length;
}

static const char *decode(const char *line, const char **rest)
{
    const struct response_row *row;
    int16_t player;
    int16_t length;
    int16_t p;

    // strncmp stops at the line's terminator, so a short line matches
    // nothing and nothing past its end is read.
    for (player = 0; reply_addresses[player] != 0; player++) {
        if (strncmp(line, reply_addresses[player], 8) == 0)
            break;
    }
    if (reply_addresses[player] == 0)
        return empty_result;

    // The address matched, so the line holds at least eight characters.
    for (row = response_table; row->name != 0; row++) {
        if (strncmp(line + 8, row->code, 8) == 0)
            break;
    }
    if (row->name == 0)
        return empty_result;

    length = known_length(line);
    line_length = length;
    layout_end = 16;
    reply_used = 0;
    reply_text[0] = 0;
    append("player %d:", player);
    append(" %s", row->name);

    p = 16;
    if (row->has_disc) {
        if (shown(24))
            append(" disc %d", field(line, length, 16));
        p = 24;
    }

    switch (row->layout) {
    case layout_playing:
    case layout_time:
    case layout_track_info:
        if (shown(p + 8))
            append(" trk %d", field(line, length, p));
        if (shown(p + 24))
            append(" len %02d:%02d", field(line, length, p + 8),
                   field(line, length, p + 16));
        break;
    case layout_disc_info:
        if (shown(p + 8))
            append(" index %d", field(line, length, p));
        if (shown(p + 16))
            append(" trk %d", field(line, length, p + 8));
        if (shown(p + 32))
            append(" len %02d:%02d", field(line, length, p + 16),
                   field(line, length, p + 24));
        if (shown(p + 40))
            append(" frame %d", field(line, length, p + 32));
        break;
    case layout_raw:
        // The rest of the line, whatever its length.
        if (rest != 0) {
            append(" ");
            *rest = p < length ? line + p : "";
        } else {
            append(" %s", p < length ? line + p : "");
        }
        break;
    case layout_mode:
        if (shown(p + 32))
            append(" disc %d", field(line, length, p + 24));
        if (shown(p + 40))
            append(" track %d", field(line, length, p + 32));
        if (shown(p + 8))
            append("%s", flag(line, length, p + 7, " playing", ""));
        if (shown(p + 9))
            append("%s", flag(line, length, p + 8, " discs_known", " scanning"));
        if (shown(p + 10))
            append("%s", flag(line, length, p + 9, " all_discs", " one_disc"));
        if (shown(p + 11))
            append("%s", flag(line, length, p + 10, " repeat_one", ""));
        if (shown(p + 12))
            append("%s", flag(line, length, p + 11, " repeat_all", ""));
        if (shown(p + 15))
            append("%s", flag(line, length, p + 14, " program", ""));
        if (shown(p + 16))
            append("%s", flag(line, length, p + 15, " shuffle", ""));
        break;
    default:
        // Every other layout kind appends nothing.
        break;
    }
    if (whole_only && length < layout_end)
        append(" (cut: %d of %d bits)", length, layout_end);
    return reply_text;
}

const char *decode_reply(const char *line)
{
    whole_only = 0;
    return decode(line, 0);
}

const char *decode_reply_whole(const char *line, const char **rest)
{
    whole_only = 1;
    *rest = "";
    return decode(line, rest);
}
