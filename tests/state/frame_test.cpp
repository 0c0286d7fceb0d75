// Frames read into commands and replies, checked against the vocabulary's
// own builder and decoder, and the replies that complete each command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/model.h"
#include "vocab/command.h"
#include "vocab/number.h"
#include "vocab/reply.h"

using namespace lptbus::state;

namespace {

// Groups of eight are written apart for reading; the blanks go.
std::string bits(const char *grouped) {
    std::string s;
    // Blanks are the one thing dropped. Other characters go through as they stand, so the x in
    // 0100010x of UnknownCutAndGarbledFrames still reaches parse_frame.
    for (const char *c = grouped; *c; ++c)
        if (*c != ' ') s += *c;
    return s;
}

// Plain binary, highest bit first: 5 gives 00000101. Unlike numbers(), this does not use the
// vocabulary's number encoding, so it suits codes and not parameters or fields.
std::string byte(int code) {
    std::string s;
    for (int bit = 7; bit >= 0; --bit) s += (code >> bit) & 1 ? '1' : '0';
    return s;
}

// Fields go through the vocabulary's own encoder and are joined in the order given, so callers
// must list them in the order they have on the line.
std::string numbers(std::initializer_list<int> ns) {
    std::string s;
    for (int n : ns) s += number_to_bits(int16_t(n));
    return s;
}

}  // namespace

// Every command of every player, with parameters, reads back as built by
// the vocabulary's builder, and command_bits makes the same bits.
TEST(StateFrames, CommandsAgreeWithTheVocabulary) {
    for (int player = 1; player <= 3; ++player) {
        // Casting the loop index relies on the values of Command running from 0 to command_count -
        // 1 without a gap.
        for (int i = 0; i < command_count; ++i) {
            Command c = Command(i);
            std::vector<std::string> words = {name(c)};
            // 150 and 7 differ, so swapped parameters would show. 150 also lies above 99, where a
            // byte can no longer hold the number as two decimal digits.
            if (parameter_count(c) >= 1) words.push_back("150");
            if (parameter_count(c) >= 2) words.push_back("7");
            // argv holds pointers into the strings of words, so it is filled only after the last
            // push_back to words. A later one could move the strings and leave the pointers
            // dangling. The command's name comes first, then its parameters.
            std::vector<char *> argv;
            for (std::string &w : words) argv.push_back(&w[0]);
            std::string built = build_command(int16_t(player), int16_t(argv.size()), argv.data());
            ASSERT_FALSE(built.empty()) << name(c);
            // command_bits is handed 150 and 7 whatever the command is. That the result equals
            // built shows it leaves out the parameters a command does not take.
            EXPECT_EQ(command_bits(player, c, 150, 7), built) << name(c);

            auto parsed = parse_command(built);
            // An assertion and not an expectation, because the lines below dereference parsed.
            ASSERT_TRUE(parsed) << built;
            EXPECT_EQ(parsed->player, player);
            EXPECT_EQ(parsed->command, c);
            // A parameter that the command does not have must read back as 0, not as something
            // left over.
            EXPECT_EQ(parsed->a, parameter_count(c) >= 1 ? 150 : 0);
            EXPECT_EQ(parsed->b, parameter_count(c) >= 2 ? 7 : 0);
            EXPECT_EQ(command_named(name(c)), c);

            // One byte more or less is no command.
            EXPECT_FALSE(parse_command(built + "00000000")) << name(c);
            // A command without parameters is just address and code, 16 bits, so there is no
            // parameter byte to cut. With two parameters the cut leaves one, which must not pass
            // for a shorter command.
            if (parameter_count(c) > 0) {
                EXPECT_FALSE(parse_command(built.substr(0, built.size() - 8)));
            }
        }
    }
    // Names match in their exact case and as whole words: a known name with a letter added is not
    // found.
    EXPECT_FALSE(command_named("PLAY"));
    EXPECT_FALSE(command_named("plays"));
}

// Every one of the 256 codes is a reply exactly when the vocabulary's
// decoder knows it, under the same name.
TEST(StateFrames, ReplyCodesAgreeWithTheVocabulary) {
    for (int code = 0; code < 256; ++code) {
        // 10011001 is the reply address of player 2. The 64 zeros are eight bytes of fields, more
        // than the six that disc_info reads, so a known code is not turned down for being cut
        // short.
        std::string line = "10011001" + byte(code) + std::string(64, '0');
        std::string text = decode_reply(line.c_str());
        auto parsed = parse_reply(line);
        // Both sides must agree on unknown codes too: an empty text from decode_reply has to go
        // with an empty optional from parse_reply.
        ASSERT_EQ(parsed.has_value(), !text.empty()) << line;
        if (!parsed) continue;
        EXPECT_EQ(parsed->player, 2);
        // The literal serves only for its length of ten characters. The text is about player 2,
        // whose number also has one digit, so the same length skips its prefix.
        std::string word = text.substr(std::string("player 1: ").size());
        // Keeps the reply's name and drops the fields after it. Without a blank, find gives npos
        // and substr keeps the whole rest.
        word = word.substr(0, word.find(' '));
        EXPECT_EQ(word, name(parsed->reply));
        // The way back: player, reply and field bits must build the very line that was parsed,
        // zeros included.
        EXPECT_EQ(reply_bits(2, parsed->reply, std::string(64, '0')), line);
    }
}

TEST(StateFrames, ReplyFields) {
    // Up to 99 a field byte holds two decimal digits of four bits: 01000101 is 45. From 100 on it
    // counts up from 10011010, which is 154, so 11111111 is 100 + (255 - 154) = 201, the disc in
    // the track_info row.
    struct Case {
        const char *line;
        Reply reply;
        // This is the order of the expected values, not that of the bytes. disc_info sends disc,
        // index, track, minutes, seconds, frame, so its bytes 3, 1, 2, 4, 30, 55 appear in the row
        // as 3, 2, 4, 30, 1, 55. A field the reply does not carry is expected as 0, such as the
        // disc of time.
        int player, disc, track, minutes, seconds, index, frame;
    } cases[] = {
        {"10011000 01010000 00000001 00000101 00000011 01000101", Reply::playing, 1, 1, 5, 3, 45, 0, 0},
        {"10011010 01100000 00000011 00000001 00000010 00000100 00110000 01010101", Reply::disc_info, 3, 3, 2, 4,
         30, 1, 55},
        {"10011010 01010001 00000111 00000100 00011001", Reply::time, 3, 0, 7, 4, 19, 0, 0},
        {"10011001 01100010 11111111 10011010 00000000 00000111", Reply::track_info, 2, 201, 100, 0, 7, 0, 0},
        {"10011000 01010011 00000100", Reply::no_disc, 1, 4, 0, 0, 0, 0, 0},
        {"10011000 01010100 00000010", Reply::goto_disc, 1, 2, 0, 0, 0, 0, 0},
        {"10011000 00000101", Reply::ignored, 1, 0, 0, 0, 0, 0, 0},
        // Bytes past the fields are no harm.
        {"10011000 01010011 00000100 11111111", Reply::no_disc, 1, 4, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        auto r = parse_reply(bits(c.line));
        ASSERT_TRUE(r) << c.line;
        EXPECT_EQ(r->reply, c.reply) << c.line;
        EXPECT_EQ(r->player, c.player) << c.line;
        EXPECT_EQ(r->disc, c.disc) << c.line;
        EXPECT_EQ(r->track, c.track) << c.line;
        EXPECT_EQ(r->minutes, c.minutes) << c.line;
        EXPECT_EQ(r->seconds, c.seconds) << c.line;
        EXPECT_EQ(r->index, c.index) << c.line;
        EXPECT_EQ(r->frame, c.frame) << c.line;
    }
}

TEST(StateFrames, ModeFlagsAndPlayerType) {
    // The first three bytes after the code are flags, then come disc and track. The five bits set
    // here, one in the first flag byte and four in the second, must give exactly the five flags
    // expected true.
    auto m = parse_reply(bits("10011001 01110000 00000001 10010011 00000000 00000011 00010010"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->disc, 3);
    EXPECT_EQ(m->track, 12);
    EXPECT_TRUE(m->mode.playing && m->mode.discs_known && m->mode.repeat_all && m->mode.program &&
                m->mode.shuffle);
    EXPECT_FALSE(m->mode.all_discs || m->mode.repeat_one);

    // The two flags left out above, alone this time, so that between them the two frames show all
    // seven both set and clear. Disc and track sit on either side of the change in encoding:
    // 10011001 is 99 and 10011010 is 100.
    m = parse_reply(bits("10011001 01110000 00000000 01100000 00000000 10011001 10011010"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->disc, 99);
    EXPECT_EQ(m->track, 100);
    EXPECT_TRUE(m->mode.all_discs && m->mode.repeat_one);
    EXPECT_FALSE(m->mode.playing || m->mode.discs_known || m->mode.repeat_all || m->mode.program ||
                 m->mode.shuffle);

    auto t = parse_reply(bits("10011000 01100001 00010000 00000001"));
    ASSERT_TRUE(t);
    // The data of player_type stays as raw bits, in line order and without the address and code.
    EXPECT_EQ(t->data, "0001000000000001");
}

// Frames that are neither a command nor a reply, and whose reply address
// says which player's answer was garbled.
TEST(StateFrames, UnknownCutAndGarbledFrames) {
    struct Case {
        const char *line;
        // The player whose reply address opens the frame, or 0 when there is none. It takes the
        // whole address byte: 1001100 is one bit short and gives 0, while 10011000 with a cut code
        // after it gives 1. A bad command gives 0 as well, since its address is not a reply's.
        int garbled_from;
    } cases[] = {
        {"", 0},
        {"1001100", 0},
        {"10011000 0101000", 1},                        // a cut code
        {"10011000 11111111", 1},                       // an unknown code
        {"10011001 01010000 00000001 00000101", 2},     // playing, cut
        {"10011010 01010001 00000111 00000100 0001100", 3},  // time, not whole bytes
        {"10011000 01110000 00000000 10000000 00000000 00000001", 1},  // mode without its track
        {"10011000 01010000 00000001 00000101 00000011 0100010x", 1},  // not a bit
        {"10010000 01000100", 0},                       // query_disc without its disc
        {"10010000 00000000 00000000", 0},              // play with a byte too many
        {"10010011 00000000", 0},                       // no player's address
        {"00000000 00000000 00000000", 0},
    };
    for (const Case &c : cases) {
        Frame f = parse_frame(bits(c.line));
        EXPECT_EQ(f.kind, Frame::Kind::unknown) << c.line;
        EXPECT_EQ(f.garbled_from, c.garbled_from) << c.line;
    }
    // The same code byte, 00000000, is valid both ways. Only the address, 10010000 or 10011000,
    // decides whether the frame is a command or a reply.
    EXPECT_EQ(parse_frame(bits("10010000 00000000")).kind, Frame::Kind::command);
    EXPECT_EQ(parse_frame(bits("10011000 00000000")).kind, Frame::Kind::reply);
}

namespace {

ReplyFrame reply(int player, Reply r, std::initializer_list<int> fields = {}) {
    // The zeros fill up whatever fields the caller leaves out, so that reply(1, Reply::time, {1,
    // 0, 5}) and a bare reply(1, Reply::stop) both parse. Bytes past a reply's fields do no harm.
    auto parsed = parse_reply(reply_bits(player, r, numbers(fields) + std::string(64, '0')));
    EXPECT_TRUE(parsed);
    // EXPECT_TRUE does not stop the helper, so a failed parse gives back an empty frame rather
    // than dereferencing an empty optional.
    return parsed.value_or(ReplyFrame{});
}

CommandFrame command(int player, Command c, int a = 0, int b = 0) { return {player, c, a, b}; }

}  // namespace

// The answers of the simulated changers, and what else ends or does not
// end a command.
TEST(StateAnswers, WhatCompletesEachCommand) {
    struct Case {
        const char *what;
        CommandFrame command;
        std::vector<ReplyFrame> replies;
        // One step for each reply, in order. none means the reply does not belong to the command,
        // partial that the command is under way, as with goto_disc and now_at_disc before playing,
        // and done that it is complete. Queries compare the numbers too: for disc 2, track 5, a
        // track_info of track 4 gives none and that of track 5 gives done.
        std::vector<Step> steps;
    } cases[] = {
        {"play", command(1, Command::play), {reply(1, Reply::playing, {1, 1, 4, 12})}, {Step::done}},
        {"play while playing", command(1, Command::play), {reply(1, Reply::already_did_that)}, {Step::done}},
        {"play, unasked time first", command(1, Command::play),
         {reply(1, Reply::time, {1, 0, 5}), reply(1, Reply::eot_30s), reply(1, Reply::playing, {1, 1, 4, 12})},
         {Step::none, Step::none, Step::done}},
        {"another player's answer", command(2, Command::stop), {reply(1, Reply::stop), reply(2, Reply::stop)},
         {Step::none, Step::done}},
        {"stop", command(1, Command::stop), {reply(1, Reply::playing, {1, 2, 3, 45}), reply(1, Reply::stop)},
         {Step::none, Step::done}},
        {"pause", command(3, Command::pause), {reply(3, Reply::pause)}, {Step::done}},
        {"pause_toggle to pause", command(1, Command::pause_toggle), {reply(1, Reply::pause)}, {Step::done}},
        {"pause_toggle to play", command(1, Command::pause_toggle), {reply(1, Reply::playing, {1, 1, 4, 12})},
         {Step::done}},
        {"next_track playing", command(1, Command::next_track), {reply(1, Reply::playing, {1, 2, 3, 45})},
         {Step::done}},
        {"back_track stopped", command(1, Command::back_track), {reply(1, Reply::track_info, {1, 1, 4, 12})},
         {Step::done}},
        {"next_track on the last", command(1, Command::next_track), {reply(1, Reply::invalid_disc_or_track)},
         {Step::done}},
        {"mode", command(1, Command::mode), {reply(1, Reply::ready), reply(1, Reply::mode, {0, 0x80, 0, 1, 1})},
         {Step::none, Step::done}},
        {"player_type", command(1, Command::player_type), {reply(1, Reply::player_type, {10, 1})}, {Step::done}},
        {"timecode_on", command(1, Command::timecode_on), {reply(1, Reply::ready)}, {Step::done}},
        {"timecode_off", command(1, Command::timecode_off), {reply(1, Reply::already_did_that)}, {Step::done}},
        {"power_on", command(1, Command::power_on), {reply(1, Reply::power_on)}, {Step::done}},
        {"power_off", command(1, Command::power_off), {reply(1, Reply::power_on), reply(1, Reply::power_off)},
         {Step::none, Step::done}},
        {"query_disc", command(1, Command::query_disc, 3),
         {reply(1, Reply::disc_info, {2, 1, 12, 47, 20, 12}), reply(1, Reply::disc_info, {3, 1, 3, 8, 31, 70})},
         {Step::none, Step::done}},
        {"query_disc of an empty slot", command(1, Command::query_disc, 4),
         {reply(1, Reply::no_disc, {7}), reply(1, Reply::no_disc, {4})}, {Step::none, Step::done}},
        {"query_disc out of range", command(1, Command::query_disc, 11), {reply(1, Reply::invalid_disc)},
         {Step::done}},
        {"query_track", command(1, Command::query_track, 2, 5),
         {reply(1, Reply::track_info, {2, 4, 3, 59}), reply(1, Reply::track_info, {2, 5, 4, 30})},
         {Step::none, Step::done}},
        {"play_dt on the disc in the drive", command(1, Command::play_dt, 1, 3),
         {reply(1, Reply::playing, {1, 3, 2, 58})}, {Step::done}},
        {"play_dt with a disc change", command(1, Command::play_dt, 2, 3),
         {reply(1, Reply::goto_disc, {2}), reply(1, Reply::now_at_disc, {2}), reply(1, Reply::playing, {2, 3, 2, 47})},
         {Step::partial, Step::partial, Step::done}},
        {"pause_dt with a disc change", command(2, Command::pause_dt, 5, 1),
         {reply(2, Reply::goto_disc, {5}), reply(2, Reply::now_at_disc, {5}), reply(2, Reply::pause)},
         {Step::partial, Step::partial, Step::done}},
        {"play_dt to an empty slot", command(1, Command::play_dt, 4, 1), {reply(1, Reply::no_disc, {4})},
         {Step::done}},
        {"play_dt during a change", command(1, Command::play_dt, 3, 1), {reply(1, Reply::error)}, {Step::done}},
        {"ffwd", command(1, Command::ffwd), {reply(1, Reply::time, {1, 0, 9}), reply(1, Reply::ignored)},
         {Step::none, Step::done}},
        {"fade_up, any answer", command(1, Command::fade_up, 20), {reply(1, Reply::ready)}, {Step::done}},
    };
    for (const Case &c : cases) {
        // Guards the index into steps below: a row with fewer steps than replies would be read
        // past its end.
        ASSERT_EQ(c.replies.size(), c.steps.size()) << c.what;
        for (size_t i = 0; i < c.replies.size(); ++i)
            EXPECT_EQ(answer_step(c.command, c.replies[i]), c.steps[i]) << c.what << ", reply " << i;
    }

    // A raw frame that is no known command: the first reply of its player.
    EXPECT_EQ(answer_step(1, reply(1, Reply::time, {1, 0, 9})), Step::none);
    // With only a player number to go by, another player's reply must still not count, even one
    // like stop that would complete a command of its own player.
    EXPECT_EQ(answer_step(1, reply(2, Reply::stop)), Step::none);
    EXPECT_EQ(answer_step(1, reply(1, Reply::mode, {0, 0x80, 0, 1, 1})), Step::done);
}

// Which answers refuse the command they answer: the error replies, but
// no_disc to a query of that disc, which is the answer asked for.
TEST(StateAnswers, WhichAnswersRefuse) {
    // These need names because the table below keeps pointers to them, which must stay valid until
    // the loop has run.
    CommandFrame query_disc = command(1, Command::query_disc, 4), query_track = command(1, Command::query_track, 4, 1),
                 play_dt = command(1, Command::play_dt, 4, 1), play = command(1, Command::play);
    struct Case {
        Reply reply;
        // Null stands for a reply with no known command behind it. no_disc then counts as a
        // refusal, as there is no query that it could be the answer to.
        const CommandFrame *answered;
        bool refuses;
    } cases[] = {
        {Reply::error, &play, true},
        {Reply::invalid_disc, &query_disc, true},
        {Reply::invalid_disc_or_track, &query_track, true},
        {Reply::no_disc, &play_dt, true},
        {Reply::no_disc, nullptr, true},
        {Reply::no_disc, &query_disc, false},
        {Reply::no_disc, &query_track, false},
        {Reply::already_did_that, &play, false},
        {Reply::ignored, &play, false},
        {Reply::playing, &play, false},
        {Reply::disc_info, &query_disc, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(is_refusal(c.reply, c.answered), c.refuses)
            << name(c.reply) << " to " << (c.answered ? name(c.answered->command) : "nothing");
}
