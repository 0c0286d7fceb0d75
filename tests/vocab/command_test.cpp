/*
 * Tests for building a command's bit string, reading one back into words, and printing the command
 * listing. The vocabulary table here states every name, code and parameter count independently of
 * the table in command.cpp, so a change to either alone makes a test fail. Both the builder and
 * the decoder return a static buffer that their next call overwrites, so text is compared before
 * the next call, while the buffer tests deliberately compare pointers. Tests of the listing
 * capture standard output around the call.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "vocab/command.h"
#include "vocab/number.h"

namespace {

// Calls build_command with the words as a command line would pass them.
const char *build(int16_t player, std::vector<std::string> words)
{
    // The pointers refer to the by-value copies in words, which live until build returns. The
    // result points to static storage, so it stays valid after they are gone. For an empty word,
    // &w[0] points at its terminator, giving a readable empty text.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    // Ends the array as argv ends in main and keeps it non-empty when there are no words. The
    // count passed below comes from words, so it leaves this entry out.
    argv.push_back(nullptr);
    return build_command(player, (int16_t)words.size(), argv.data());
}

struct vocabulary_row {
    const char *name;
    const char *code;
    int parameters;
};

// The command vocabulary as the changers define it, in listing order.
const vocabulary_row vocabulary[] = {
    {"play", "00000000", 0},         {"stop", "00000001", 0},
    {"pause", "00000010", 0},        {"pause_toggle", "00000011", 0},
    {"next_track", "00001000", 0},   {"back_track", "00001001", 0},
    {"mode", "00001111", 0},         {"ffwd", "00010000", 0},
    {"frew", "00010001", 0},         {"fwd", "00010010", 0},
    {"rew", "00010011", 0},          {"unk1", "00011111", 0},
    {"remote_off", "00100000", 0},   {"remote_on", "00100001", 0},
    {"player_type", "00100010", 0},  {"unk2", "00100011", 0},
    {"unk3", "00100100", 0},         {"timecode_on", "00100101", 0},
    {"timecode_off", "00100110", 0}, {"power_on", "00101110", 0},
    {"power_off", "00101111", 0},    {"unk4", "01000000", 0},
    {"unk5", "01000001", 0},         {"query_disc", "01000100", 1},
    {"query_track", "01000101", 2},  {"play_dt", "01010000", 2},
    {"pause_dt", "01010001", 2},     {"fade_down", "01011110", 1},
    {"fade_up", "01011111", 1},
};

TEST(build_command, every_command_gets_its_code_and_parameters)
{
    // Parameters 7 and 150 exercise both ranges of the number code.
    const char *const parameters[] = {"7", "150"};
    // 7 is below 100 and is coded as decimal digits, 0x07. 150 takes the offset range: 150 + 54 =
    // 204, which is 0xCC.
    const char *const parameter_bits[] = {"00000111", "11001100"};
    for (const vocabulary_row &row : vocabulary) {
        std::vector<std::string> words = {row.name};
        // 10010001 is the address of player 2, so it has to agree with the player passed to build
        // below.
        std::string expected = std::string("10010001") + row.code;
        // Both parameter arrays hold two entries, so a vocabulary row with three parameters would
        // need a third entry in each.
        for (int i = 0; i < row.parameters; i++) {
            words.push_back(parameters[i]);
            expected += parameter_bits[i];
        }
        EXPECT_STREQ(build(2, words), expected.c_str()) << row.name;
    }
}

struct build_case {
    int16_t player;
    std::vector<std::string> words;
    const char *bits; // "" for the empty result
};

TEST(build_command, builds_or_rejects_commands)
{
    // Parameter text that is not a number still builds a command: "abc" reads as 0 and "12abc" as
    // 12, coded 0x12. "-1" has quotient 0 and remainder -1, whose low eight bits are all ones.
    const build_case cases[] = {
        {1, {"play"}, "1001000000000000"},
        {3, {"play_dt", "3", "12"}, "10010010010100000000001100010010"},
        {2, {"fade_down", "150"}, "100100010101111011001100"},
        {1, {"query_disc", "abc"}, "100100000100010000000000"},
        {1, {"query_disc", "12abc"}, "100100000100010000010010"},
        {1, {"query_disc", "-1"}, "100100000100010011111111"},
        // Players without an address.
        {0, {"play"}, ""},
        {4, {"play"}, ""},
        {-2, {"play"}, ""},
        {-32768, {"play"}, ""},
        {32767, {"play"}, ""},
        // Names are compared whole and case-sensitively.
        {1, {"PLAY"}, ""},
        {1, {"pla"}, ""},
        {1, {"play_"}, ""},
        {1, {""}, ""},
        // Wrong numbers of parameters.
        {1, {"play", "1"}, ""},
        {1, {"play_dt", "1"}, ""},
        {1, {"play_dt", "1", "2", "3"}, ""},
        {1, {"query_disc"}, ""},
        // An unknown name fails whatever the number of words.
        {1, {"nosuch", "1", "2"}, ""},
        // No words at all.
        {1, {}, ""},
    };
    for (const build_case &c : cases) {
        // The quotes make an empty word visible in a failure message.
        std::string shown;
        for (const std::string &w : c.words)
            shown += " '" + w + "'";
        EXPECT_STREQ(build(c.player, c.words), c.bits)
            << "player " << c.player << shown;
    }
}

struct parameter_case {
    const char *text;
    int16_t value;
};

TEST(build_command, reads_parameters_into_sixteen_signed_bits)
{
    // Values are reduced modulo 65536 and then read as signed: 65578 - 65536 = 42, and 32868 -
    // 65536 = -32668. The fifty nines are 10^50 - 1, and 10^50 is a multiple of 2^16, so -1
    // remains.
    const parameter_case cases[] = {
        {"42", 42},
        {"  \t\n+42", 42},
        {"-7", -7},
        {"", 0},
        {"-", 0},
        {"+x5", 0},
        {"4 2", 4},
        {"- 5", 0},
        {"65536", 0},
        {"65578", 42},
        {"32768", -32768},
        {"32868", -32668},
        {"-65535", 1},
        {"-32769", 32767},
        // 10^20 is a multiple of 2^16: a digit string far beyond any
        // integer type still keeps just its low 16 bits.
        {"100000000000000000000", 0},
        {"100000000000000000042", 42},
        {"-100000000000000000001", -1},
        {"99999999999999999999999999999999999999999999999999", -1},
    };
    for (const parameter_case &c : cases) {
        // The code must be copied into a string first, because build_command calls number_to_bits
        // itself and overwrites the buffer it returned here.
        std::string expected =
            std::string("1001000001000100") + number_to_bits(c.value);
        EXPECT_STREQ(build(1, {"query_disc", c.text}), expected.c_str())
            << '"' << c.text << '"';
    }
}

TEST(build_command, empty_result_is_not_the_result_buffer)
{
    const char *built = build(1, {"stop"});
    // The address is copied into the result buffer before the name is looked up, so this failing
    // call already changes the text behind built. Only the pointers are compared for that reason.
    const char *failed = build(1, {"nosuch"});
    EXPECT_NE(built, failed);
    EXPECT_EQ(failed[0], '\0');
    EXPECT_EQ(build(2, {"stop"}), built);
}

std::string listing_for(const vocabulary_row *rows, size_t n)
{
    std::string text = "commands:\n";
    for (size_t i = 0; i < n; i++) {
        text += std::string("   ") + rows[i].name;
        // A command with two parameters gives "   query_track <parm> <parm>".
        for (int p = 0; p < rows[i].parameters; p++)
            text += " <parm>";
        text += "\n";
    }
    return text;
}

TEST(list_commands, prints_a_header_and_one_line_per_command)
{
    testing::internal::CaptureStdout();
    list_commands();
    std::string printed = testing::internal::GetCapturedStdout();

    size_t rows = sizeof vocabulary / sizeof vocabulary[0];
    EXPECT_EQ(printed, listing_for(vocabulary, rows));
    // One header line plus the 29 rows of the vocabulary.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 30);
    // The newlines on both sides pin a whole line, so "play_dt" or "player_type" cannot satisfy
    // the search for "play".
    EXPECT_NE(printed.find("\n   play\n"), std::string::npos);
    EXPECT_NE(printed.find("\n   query_disc <parm>\n"), std::string::npos);
    EXPECT_NE(printed.find("\n   query_track <parm> <parm>\n"),
              std::string::npos);
}

TEST(build_command, player_minus_one_lists_and_returns_the_empty_result)
{
    testing::internal::CaptureStdout();
    // The word is a valid command, yet player -1 returns before any word is read.
    const char *result = build(-1, {"play"});
    std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result[0], '\0');
    size_t rows = sizeof vocabulary / sizeof vocabulary[0];
    EXPECT_EQ(printed, listing_for(vocabulary, rows));
}

TEST(build_command, other_failures_print_nothing)
{
    testing::internal::CaptureStdout();
    // The three calls fail at different checks: the player's address, the command name and the
    // number of parameters.
    build(0, {"play"});
    build(1, {"nosuch"});
    build(1, {"play", "1"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

struct decode_case {
    // A std::string rather than a pointer, because some cases are put together at run time from
    // play and a tail.
    std::string line;
    const char *text; // "" for the empty result
};

TEST(decode_command, reads_a_command_frame_or_rejects_it)
{
    const std::string play = "1001000000000000";
    // The decoder counts at most 33 bit characters, one more than the longest command. The 40-bit
    // line and the one with 5000 extra ones are therefore rejected at the character where counting
    // stopped, without being read to their end.
    const decode_case cases[] = {
        {play, "player 1: play"},
        {"10010010010100000000001100010010", "player 3: play_dt 3 12"},
        {"100100010101111011001100", "player 2: fade_down 150"},
        // Any byte reads as a number, also one the builder never writes.
        {"100100000100010000001010", "player 1: query_disc 10"},
        {"100100000100010011111111", "player 1: query_disc 201"},
        // Not a command address: a reply address, the unused fourth one.
        {"1001100000000000", ""},
        {"1001001100000000", ""},
        // Not a command code.
        {"1001000011111111", ""},
        // Too few or too many bits for the command.
        {"", ""},
        {"10010000", ""},
        {"100100000000000", ""},
        {play + "0", ""},
        {"10010000010001000000101", ""},
        {"1001000001000100", ""},
        {"10010010010100000000001100010010" + std::string(8, '0'), ""},
        {play + std::string(5000, '1'), ""},
        // Characters other than bits, anywhere.
        {"100100000000000x", ""},
        {play + " ", ""},
        {"10010000010001000000101x", ""},
        {"1001000x0000000000000000", ""},
    };
    for (const decode_case &c : cases)
        EXPECT_STREQ(decode_command(c.line.c_str()), c.text) << c.line;
}

TEST(decode_command, empty_result_is_not_the_result_buffer)
{
    const char *decoded = decode_command("1001000000000001");
    // A rejected line returns before anything is written to the text buffer, so decoded still
    // reads "player 1: stop" here.
    const char *failed = decode_command("1001000011111111");
    EXPECT_NE(decoded, failed);
    EXPECT_EQ(failed[0], '\0');
    // This call has to come before the last check, which sees the new text through the old
    // pointer.
    EXPECT_EQ(decode_command("1001000100000001"), decoded);
    EXPECT_STREQ(decoded, "player 2: stop");
}

} // namespace
