#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "vocab/reply.h"

namespace {

// Lines are written in groups of eight for reading; the blanks go.
std::string bits(const char *grouped)
{
    std::string line;
    for (const char *c = grouped; *c; c++)
        if (*c != ' ')
            line += *c;
    return line;
}

struct decode_case {
    const char *line; // in groups of eight
    const char *text; // "" for the empty result
};

TEST(decode_reply, decodes_sample_lines)
{
    const decode_case cases[] = {
        {"10011000 01010000 00000001 00000101 00000011 01000101",
         "player 0: playing disc 1 trk 5 len 03:45"},
        {"10011001 01110000 00000001 10010011 00000000 00000011 00010010",
         "player 1: mode disc 3 track 12 playing discs_known one_disc "
         "repeat_all program shuffle"},
        {"10011001 01110000 00000000 01000000 00000000 10011001 10011010",
         "player 1: mode disc 99 track 100 scanning all_discs"},
        {"10011010 01100000 00000011 00000001 00000010 00000100 00110000 "
         "01010101",
         "player 2: disc_info disc 3 index 1 trk 2 len 04:30 frame 55"},
        {"10011010 01010001 00000111 00000100 00011001",
         "player 2: time trk 7 len 04:19"},
        {"10011000 01100001 00000001 00100011",
         "player 0: player_type 0000000100100011"},
        {"10011000 00000101", "player 0: ignored"},
        {"10011000 01010011", "player 0: no_disc disc 0"},
        {"10011000 11111111", ""},
        {"10010000 00000000", ""},
        {"", ""},
    };
    for (const decode_case &c : cases)
        EXPECT_STREQ(decode_reply(bits(c.line).c_str()), c.text) << c.line;
}

TEST(decode_reply, reads_fields_only_up_to_the_end_of_the_line)
{
    const decode_case cases[] = {
        // Shorter than an address, or an address with a cut code.
        {"1001100", ""},
        {"10011000 0000000", ""},
        // A field cut short reads as the bits present.
        {"10011000 01010000 101", "player 0: playing disc 5 trk 0 len 00:00"},
        {"10011000 01010000 00000001 00000101 0000001",
         "player 0: playing disc 1 trk 5 len 01:00"},
        // Any character other than a bit ends a field.
        {"10011000 01010000 0000x001 00000101",
         "player 0: playing disc 0 trk 5 len 00:00"},
        // Anything behind the last field is not read.
        {"10011000 00000101 11111111 xyz", "player 0: ignored"},
        // A raw layout that starts at the end leaves just its blank.
        {"10011000 01100001", "player 0: player_type "},
        // Flag characters past the end are not '1'.
        {"10011001 01110000 00000001 1",
         "player 1: mode disc 0 track 0 playing discs_known one_disc"},
        {"10011001 01110000", "player 1: mode disc 0 track 0 scanning one_disc"},
        // Every flag word at its '1' form.
        {"10011001 01110000 00000001 11111111",
         "player 1: mode disc 0 track 0 playing discs_known all_discs "
         "repeat_one repeat_all program shuffle"},
    };
    for (const decode_case &c : cases)
        EXPECT_STREQ(decode_reply(bits(c.line).c_str()), c.text) << c.line;
}

struct response_case {
    const char *name;
    const char *code;
    const char *fields; // what follows the name
};

// Every reply of the vocabulary, decoded from one line whose data bytes
// after the code are the numbers 1 to 7.
TEST(decode_reply, knows_every_reply)
{
    const char *data = "00000001 00000010 00000011 00000100 00000101 "
                       "00000110 00000111";
    const response_case cases[] = {
        {"play", "00000000", ""},
        {"stop", "00000001", ""},
        {"pause", "00000010", ""},
        {"ignored", "00000101", ""},
        {"unloading", "00000110", ""},
        {"ready", "00001000", ""},
        {"30s_to_eot", "00001100", ""},
        {"already_did_that", "00001110", ""},
        {"error", "00001111", ""},
        {"invalid_disc", "00010100", ""},
        {"invalid_disc_or_track", "00010101", ""},
        {"door_open", "00011000", ""},
        {"power_on", "00101110", ""},
        {"power_off", "00101111", ""},
        {"playing", "01010000", " disc 1 trk 2 len 03:04"},
        {"time", "01010001", " trk 1 len 02:03"},
        {"displaying_disc", "01010010", " disc 1"},
        {"no_disc", "01010011", " disc 1"},
        {"goto_disc", "01010100", " disc 1"},
        {"now_at_disc", "01011000", " disc 1"},
        {"disc_info", "01100000", " disc 1 index 2 trk 3 len 04:05 frame 6"},
        {"track_info", "01100010", " disc 1 trk 2 len 03:04"},
        {"player_type", "01100001", nullptr}, // the rest of the line
        {"mode", "01110000", " disc 4 track 5 playing scanning one_disc program"},
        {"door_close", "10000011", ""},
    };
    const char *addresses[] = {"10011000", "10011001", "10011010"};
    for (int player = 0; player < 3; player++) {
        for (const response_case &c : cases) {
            std::string line = addresses[player] + std::string(c.code) + bits(data);
            std::string expected = "player " + std::to_string(player) + ": " +
                                   c.name +
                                   (c.fields ? c.fields : " " + bits(data));
            EXPECT_STREQ(decode_reply(line.c_str()), expected.c_str()) << line;
        }
    }
}

TEST(decode_reply, empty_result_is_not_the_result_buffer)
{
    const char *decoded = decode_reply(bits("10011000 00000101").c_str());
    const char *failed = decode_reply(bits("10011000 11111111").c_str());
    EXPECT_NE(decoded, failed);
    EXPECT_EQ(failed[0], '\0');
    EXPECT_EQ(decode_reply(bits("10011010 00000001").c_str()), decoded);
}

// "player 0: player_type " is 22 characters, so a line of 249 characters
// fills the 256-character buffer exactly; longer lines are cut there.
TEST(decode_reply, raw_text_fills_the_buffer_and_is_cut_at_255)
{
    const std::string prefix = bits("10011000 01100001");
    const size_t lengths[] = {248, 249, 250, 251, 400, 100000};
    for (size_t length : lengths) {
        std::string line = prefix;
        for (size_t i = line.size(); i < length; i++)
            line += "01x\x7f"[i % 4];
        std::string expected = "player 0: player_type " + line.substr(16);
        if (expected.size() > 255)
            expected.resize(255);
        const char *text = decode_reply(line.c_str());
        EXPECT_EQ(strlen(text), length <= 249 ? length + 6 : 255u);
        EXPECT_EQ(std::string(text), expected) << "length " << length;
    }
}

TEST(decode_reply, a_cut_text_does_not_leak_into_the_next)
{
    std::string longest = bits("10011000 01100001") + std::string(1000, '1');
    decode_reply(longest.c_str());
    EXPECT_STREQ(decode_reply(bits("10011001 00000001").c_str()),
                 "player 1: stop");
}

// busdecode's reading: a reply shorter than its layout is never shown as a
// whole one; its whole fields are, then the mark. Whole replies read as
// buscmd reads them.
TEST(decode_reply_whole, marks_a_cut_reply_and_shows_only_its_whole_fields)
{
    const decode_case cases[] = {
        // Whole: the same text as decode_reply's.
        {"10011000 01100000 00000011 00000001 00000011 00001000 00110001 "
         "01110000",
         "player 0: disc_info disc 3 index 1 trk 3 len 08:31 frame 70"},
        {"10011000 00000101", "player 0: ignored"},
        // disc_info as the 50-bit monitor cut it: the seconds and the
        // frame are not shown as 0.
        {"10011000 01100000 00000011 00000001 00000011 00001000 00",
         "player 0: disc_info disc 3 index 1 trk 3 (cut: 50 of 64 bits)"},
        {"10011000 01100000 00000011 00000001 00000011 00001000 00110001 "
         "0111000",
         "player 0: disc_info disc 3 index 1 trk 3 len 08:31 (cut: 63 of 64 "
         "bits)"},
        {"10011000 01010000 00000001 00000101 00000011",
         "player 0: playing disc 1 trk 5 (cut: 40 of 48 bits)"},
        {"10011000 01010000 0000", "player 0: playing (cut: 20 of 48 bits)"},
        {"10011010 01010001 00000111 0000010",
         "player 2: time trk 7 (cut: 31 of 40 bits)"},
        {"10011000 01010011", "player 0: no_disc (cut: 16 of 24 bits)"},
        {"10011000 01100010 00001001 00000100 00010001",
         "player 0: track_info disc 9 trk 4 (cut: 40 of 48 bits)"},
        // mode: the flags are fields of one bit each.
        {"10011000 01110000 00000000 10000000 00000000 00000001 0000000",
         "player 0: mode disc 1 discs_known one_disc (cut: 55 of 56 bits)"},
        {"10011001 01110000 00000001 1001",
         "player 1: mode playing discs_known one_disc repeat_all (cut: 28 of "
         "56 bits)"},
        {"10011001 01110000", "player 1: mode (cut: 16 of 56 bits)"},
        // Not replies.
        {"10011000 0000000", ""},
        {"10011000 11111111", ""},
    };
    for (const decode_case &c : cases) {
        const char *rest = "x";
        EXPECT_STREQ(decode_reply_whole(bits(c.line).c_str(), &rest), c.text)
            << c.line;
        EXPECT_STREQ(rest, "") << c.line;
    }
}

TEST(decode_reply_whole, leaves_player_type_bits_in_the_line)
{
    const std::string prefix = bits("10011000 01100001");
    for (size_t length : {size_t(16), size_t(17), size_t(249), size_t(1024)}) {
        std::string line = prefix + std::string(length - 16, '1');
        const char *rest = nullptr;
        EXPECT_STREQ(decode_reply_whole(line.c_str(), &rest),
                     "player 0: player_type ");
        EXPECT_STREQ(rest, line.c_str() + 16) << "length " << length;
        if (length > 16) {
            EXPECT_EQ(rest, line.c_str() + 16) << "length " << length;
        }
    }
    // And buscmd's reading is as before, whatever busdecode's did.
    EXPECT_STREQ(decode_reply(bits("10011000 01100001 0101").c_str()),
                 "player 0: player_type 0101");
    EXPECT_STREQ(decode_reply(bits("10011000 01010000 101").c_str()),
                 "player 0: playing disc 5 trk 0 len 00:00");
}

} // namespace
