// The magazine file of the simulated changers: what the reader accepts and
// refuses, and what changers with such a magazine answer on the simulated
// line, in virtual time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/sim/changer.h"
#include "platform/sim/magazine.h"
#include "platform/sim/sim.h"
#include "vocab/command.h"
#include "vocab/reply.h"

namespace sim = lptbus::sim;

namespace {

// The outcome of reading one text. An accepted magazine is described by a string that starts with
// "slots ", so an empty magazine here can only mean that the text was refused.
struct Read {
    std::string error;
    std::string magazine;  // as described below, when it was accepted
};

// "slots N" and a "slot: m:ss ..." for each disc, with its frame when it
// has one, separated by "; ".
std::string describe(const sim::Magazine &m) {
    // The result is a normal form: slots come out in ascending order whatever their order in the
    // file, and two texts that give the same discs describe the same. Slots count from 1 to the
    // capacity inclusive, and those without tracks leave no mark.
    std::ostringstream out;
    out << "slots " << m.capacity();
    for (int16_t n = 1; n <= m.capacity(); ++n) {
        const sim::Disc &d = m.slot(n);
        if (d.tracks() == 0) continue;
        out << "; " << n << ":";
        // Lengths are in seconds. 7 gives 0:07 and 300 gives 5:00, so a length written as 05:00
        // loses its zero; minutes are not carried into hours, so 6000 gives 100:00.
        for (int16_t s : d.lengths) out << " " << s / 60 << ":" << (s % 60 < 10 ? "0" : "") << s % 60;
        // Frame 0 counts as having no frame, so discs read from a file without one show only their
        // lengths.
        if (d.frame) out << " frame " << d.frame;
    }
    return out.str();
}

// Feeds the text in one piece under the name "m", which is why the expected errors begin with
// "m:".
Read read(const std::string &text) {
    sim::MagazineReader reader("m");
    // finish() runs only when feed() took everything. It is needed even then: a last line may lack
    // its newline, and an empty text gives feed() nothing to object to. The magazine is
    // dereferenced below only if both succeeded.
    bool ok = reader.feed(text.data(), text.size()) && reader.finish();
    return {reader.error(), ok ? describe(*reader.magazine()) : ""};
}

// The blank goes before each word, so the result can follow "1:" directly: two times "1:00" gives
// "1: 1:00 1:00".
std::string repeated(const std::string &word, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += " " + word;
    return out;
}

}  // namespace

TEST(MagazineReader, TakesSlotsAndDiscs) {
    struct Case {
        const char *what;
        std::string text;
        // In the form of describe(), so it differs from the text where the reader takes several
        // spellings: "00201:" comes back as "201:" and 010:30 as 10:30.
        std::string magazine;
    } cases[] = {
        {"a disc", "slots 5\n2: 4:12 3:45\n", "slots 5; 2: 4:12 3:45"},
        {"comments, blank lines, tabs and CR LF",
         "# my discs\n\n  slots\t12   # twelve\r\n\t7:\t0:07 12:00#no blank before it\r\n#\n", "slots 12; 7: 0:07 12:00"},
        {"discs in any order, the last line without a newline", "slots 3\n3: 1:00\n1: 2:00", "slots 3; 1: 2:00; 3: 1:00"},
        {"minutes of one to three digits", "slots 1\n1: 0:01 05:00 010:30 100:00", "slots 1; 1: 0:01 5:00 10:30 100:00"},
        {"the longest disc, 201:59", "slots 2\n2: 100:00 101:59\n", "slots 2; 2: 100:00 101:59"},
        {"a slot number with leading zeros", "slots 0201\n00201: 1:00\n", "slots 201; 201: 1:00"},
        {"99 tracks", "slots 1\n1:" + repeated("1:00", 99) + "\n", "slots 1; 1:" + repeated("1:00", 99)},
    };
    for (const Case &c : cases) {
        Read r = read(c.text);
        EXPECT_EQ(r.error, "") << c.what;
        EXPECT_EQ(r.magazine, c.magazine) << c.what;
    }
}

// 201:59, or 12119 s, bounds a single track and also the sum of a disc. 100:00 101:59 0:01 has
// three acceptable lengths, but 6000 + 6119 + 1 = 12120 s is 202:00 and the disc is refused.
// Errors about the file as a whole carry the name without a line number.
TEST(MagazineReader, RefusesTheFirstBadLineWithItsNumber) {
    // Starts with the parenthesis that closes the quoted word, so each case supplies only the
    // opening part and the word itself.
    const std::string length_error = "): m:ss from 0:01 to 201:59";
    struct Case {
        // A std::string because one case holds a NUL byte. Its length of 17 is given explicitly: 8
        // bytes for the first line, 7 for "1: 1:00", then the NUL and the newline. Built from the
        // literal alone, the string would stop before the NUL.
        std::string text;
        std::string error;
    } cases[] = {
        // The capacity.
        {"slots 0\n", "m:1: bad slot count (0): 1 to 201"},
        {"# many\nslots 202\n", "m:2: bad slot count (202): 1 to 201"},
        {"slots 99999999999999999999\n", "m:1: bad slot count (99999999999999999999): 1 to 201"},
        {"slots -1\n", "m:1: bad slot count (-1): 1 to 201"},
        {"slots ten\n", "m:1: bad slot count (ten): 1 to 201"},
        {"slots\n", "m:1: expected slots <n>"},
        {"slots 5 6\n", "m:1: expected slots <n>"},
        {"slots 5\n1: 1:00\n\nslots 6\n", "m:4: slots given again (first on line 1)"},
        {"Slots 5\n", "m:1: expected slots <n> or <slot>: <m:ss> ... (Slots)"},
        // The slot.
        {"1: 1:00\nslots 5\n", "m:1: a disc before the slots line"},
        {"slots 5\n6: 1:00\n", "m:2: bad slot (6): 1 to 5"},
        {"slots 5\n0: 1:00\n", "m:2: bad slot (0): 1 to 5"},
        {"slots 5\nx: 1:00\n", "m:2: bad slot (x): 1 to 5"},
        {"slots 5\n-1: 1:00\n", "m:2: bad slot (-1): 1 to 5"},
        {"slots 5\n: 1:00\n", "m:2: expected slots <n> or <slot>: <m:ss> ... (:)"},
        {"slots 5\n1 1:00\n", "m:2: expected slots <n> or <slot>: <m:ss> ... (1)"},
        {"slots 5\n1:1:00\n", "m:2: expected slots <n> or <slot>: <m:ss> ... (1:1:00)"},
        {"slots 5\n1 : 1:00\n", "m:2: expected slots <n> or <slot>: <m:ss> ... (1)"},
        {"slots 5\n2: 1:00\n# again\n02: 2:00\n", "m:4: slot 2 given again (first on line 2)"},
        // The tracks.
        {"slots 5\n1:\n", "m:2: slot 1 has no tracks"},
        {"slots 5\n1: # none yet\n", "m:2: slot 1 has no tracks"},
        {"slots 5\n1: 4:60\n", "m:2: bad track length (4:60" + length_error},
        {"slots 5\n1: 0:00\n", "m:2: bad track length (0:00" + length_error},
        {"slots 5\n1: 202:00\n", "m:2: bad track length (202:00" + length_error},
        {"slots 5\n1: 1000:00\n", "m:2: bad track length (1000:00" + length_error},
        {"slots 5\n1: 4:5\n", "m:2: bad track length (4:5" + length_error},
        {"slots 5\n1: 4:050\n", "m:2: bad track length (4:050" + length_error},
        {"slots 5\n1: :30\n", "m:2: bad track length (:30" + length_error},
        {"slots 5\n1: 4.12\n", "m:2: bad track length (4.12" + length_error},
        {"slots 5\n1: 4:1x\n", "m:2: bad track length (4:1x" + length_error},
        {"slots 5\n1: 4:12:00\n", "m:2: bad track length (4:12:00" + length_error},
        {"slots 5\n1: -4:12\n", "m:2: bad track length (-4:12" + length_error},
        {"slots 5\n1:" + repeated("1:00", 100) + "\n", "m:2: slot 1 has more than 99 tracks"},
        {"slots 5\n1: 100:00 101:59 0:01\n", "m:2: slot 1 runs 202:00, longer than 201:59"},
        // Bytes that reach no terminal raw, and a long word cut short.
        {"slots \x1b[2J\n", "m:1: bad slot count (\\x1b[2J): 1 to 201"},
        {"slots 5\n1: a\\x41\n", "m:2: bad track length (a\\\\x41" + length_error},
        {"slots 5\n1: " + std::string(50, '9') + "\n", "m:2: bad track length (" + std::string(40, '9') + "..." + length_error},
        {"slots 5\n1: 1:00\xc3\xa9\n", "m:2: bad track length (1:00\\xc3\\xa9" + length_error},
        {std::string("slots 5\n1: 1:00\0\n", 17), "m:2: contains a NUL byte"},
        {"slots 5\n" + std::string(sim::LineReader::max_line + 1, ' ') + "\n", "m:2: line longer than 1048576 bytes"},
        // The whole file.
        {"", "m: no slots line"},
        {"# nothing but a comment\n\n", "m: no slots line"},
        {"slots 5\n", "m: no disc in the magazine"},
    };
    for (const Case &c : cases) {
        Read r = read(c.text);
        // The label is cut to 60 characters because the case of the overlong line is more than a
        // megabyte of blanks.
        EXPECT_EQ(r.error, c.error) << c.text.substr(0, 60);
        EXPECT_EQ(r.magazine, "") << c.text.substr(0, 60);
    }
}

// Slots 4, 7 and 10 are missing from the expected text because they are empty; the capacity still
// counts them.
TEST(MagazineReader, TheBuiltInMagazineIsTheDocumentedTen) {
    EXPECT_EQ(describe(*sim::Magazine::built_in()),
              "slots 10; 1: 4:12 3:45 2:58 5:30 3:07 frame 33; "
              "2: 3:21 4:05 2:47 3:59 4:30 3:12 5:02 2:33 3:48 4:17 3:05 6:41 frame 12; 3: 0:07 8:15 0:09 frame 70; "
              "5: 4:01 3:33 5:15 2:22 3:50 4:44 3:03 6:06 frame 5; 6: 45:00 frame 48; "
              "8: 3:17 3:44 4:23 3:01 5:05 2:29 4:36 3:32 3:58 5:31 frame 61; 9: 10:12 9:03 11:41 8:08 frame 20");
}

TEST(MagazineReader, AFileThatCannotBeReadIsNamed) {
    // The process id keeps test programs running at the same time apart. The directory is not
    // created here, so the file below it cannot exist.
    std::string dir = testing::TempDir() + "magazine-" + std::to_string(getpid());
    // Starts out set, to show that a failed load leaves the caller's magazine alone. The later
    // comparison is of pointers, so it also needs built_in() to hand out the same object at each
    // call.
    std::shared_ptr<const sim::Magazine> magazine = sim::Magazine::built_in();
    std::string error;
    EXPECT_FALSE(sim::load_magazine((dir + "/none").c_str(), &magazine, &error));
    EXPECT_EQ(error, dir + "/none: cannot read magazine (No such file or directory)");
    EXPECT_EQ(magazine, sim::Magazine::built_in());
    EXPECT_FALSE(sim::load_magazine("/dev/null", &magazine, &error));
    EXPECT_EQ(error, "/dev/null: cannot read magazine (not a regular file or a pipe)");
}

namespace {

using Edges = std::vector<std::pair<int64_t, bool>>;

// The frames on a line whose edges were recorded from its start, idle.
std::vector<std::string> frames_on(const Edges &edges) {
    sim::PulseDecoder decoder;
    std::vector<std::string> frames;
    bool active = false;
    int64_t from = 0;
    // An edge tells when a level ends and which one begins, while the decoder wants whole levels.
    // So each edge feeds the previous level with its duration: a rise at 1000 µs and a fall at
    // 3400 µs feed a space of 1000, then a pulse of 2400.
    for (auto &e : edges) {
        if (decoder.feed(active, e.first - from)) frames.push_back(decoder.bits());
        active = e.second;
        from = e.first;
    }
    // No edge follows the last level, so it is fed as an idle space without end; otherwise the
    // last frame on the line would not be completed. This takes for granted that the recording
    // stopped with the line idle.
    if (decoder.feed(false, sim::never - from)) frames.push_back(decoder.bits());
    return frames;
}

// The bit string of a command to player 1 written as on buscmd's command
// line.
std::string command(const std::string &words) {
    std::istringstream in(words);
    std::vector<std::string> list;
    for (std::string w; in >> w;) list.push_back(w);
    // The pointers are taken only once the list is complete. Adding a string can move the earlier
    // ones and would leave their pointers dangling.
    std::vector<char *> argv;
    for (auto &w : list) argv.push_back(const_cast<char *>(w.c_str()));
    std::string bits = build_command(1, int16_t(argv.size()), argv.data());
    // An empty bit string means that the words made no command. The failure is recorded here with
    // the words, and the test goes on.
    EXPECT_FALSE(bits.empty()) << words;
    return bits;
}

// A changer at player 1 with the magazine of `text`. The commands go out
// 1.5 s apart from 1 ms on; returns every answer the changer sends until
// 2.5 s after the last, as buscmd prints them.
std::vector<std::string> answers(const std::string &text, const std::vector<std::string> &commands) {
    sim::MagazineReader reader("m");
    EXPECT_TRUE(reader.feed(text.data(), text.size()) && reader.finish()) << reader.error();
    sim::Options options;
    options.real_clock = false;
    sim::Sim machine(options);
    machine.add_device(std::make_unique<sim::Changer>(1, reader.magazine()));
    // Must come before the simulation runs, since frames_on() takes the recording to begin at time
    // 0 with an idle line.
    machine.record_edges();
    int64_t at = 1 * sim::ms;
    for (const std::string &c : commands) {
        std::string bits = command(c);
        machine.script_device().add_frame(at, bits.c_str(), bits.size(), 600 * sim::us);
        at += 1500 * sim::ms;
    }
    machine.script_device().start();
    // After the loop, at is already 1.5 s past the last command, so one more second makes 2.5 s.
    // With two commands, at 1 and 1501 ms, it stands at 3001 and the line runs until 4001 ms.
    machine.idle_until(at + 1000 * sim::ms);
    std::vector<std::string> replies;
    // The commands were recorded on the same line as the answers. decode_reply() gives an empty
    // string for a frame that is no reply, and testing its first character drops those.
    for (const std::string &bits : frames_on(machine.edges()))
        if (*decode_reply(bits.c_str())) replies.push_back(decode_reply(bits.c_str()));
    return replies;
}

}  // namespace

// The disc lengths in the answers are sums of the tracks: disc 150 has 1 + 5999 + 6119 = 12119 s,
// or 201:59, the longest allowed, and disc 201 has 99 times 2:00, or 198:00. Player 1 of the
// commands appears as player 0 in the answers.
TEST(MagazineChangers, AnswerFromTheFile) {
    // 201 slots: 1 and 2 empty, so the drive starts with the disc of slot 3.
    const std::string magazine = "slots 201\n"
                                 "3: 1:00 2:00\n"
                                 "11: 4:12 3:45 12:05\n"
                                 "150: 0:01 99:59 101:59\n"
                                 "201:" + repeated("2:00", 99) + "\n";
    // Its only disc is in the last slot, so slot 11 is empty but valid, while 13 is beyond the
    // capacity: the first is answered with no_disc, the second with invalid_disc.
    const std::string twelve = "slots 12\n12: 1:00\n";
    struct Case {
        std::string magazine;
        std::vector<std::string> commands;
        // All answers in order, not one for each command: play_dt to another disc brings
        // goto_disc, now_at_disc and playing. After timecode_on, the one-second track 1 of disc
        // 150 runs out within the time observed, and track 2 is reported without a command.
        std::vector<std::string> answers;
    } cases[] = {
        {magazine, {"mode", "play"},
         {"player 0: mode disc 3 track 1 discs_known one_disc", "player 0: playing disc 3 trk 1 len 01:00"}},
        // The capacity in the number code: 201 is 11111111.
        {magazine, {"player_type"}, {"player 0: player_type 1111111100000001"}},
        {twelve, {"player_type"}, {"player 0: player_type 0001001000000001"}},
        {magazine, {"query_disc 150", "query_track 150 3", "query_track 150 4"},
         {"player 0: disc_info disc 150 index 1 trk 3 len 201:59 frame 0", "player 0: track_info disc 150 trk 3 len 101:59",
          "player 0: invalid_disc_or_track"}},
        {magazine, {"query_disc 201", "query_track 201 99", "query_track 201 100"},
         {"player 0: disc_info disc 201 index 1 trk 99 len 198:00 frame 0", "player 0: track_info disc 201 trk 99 len 02:00",
          "player 0: invalid_disc_or_track"}},
        // Empty slots, the first ones among them; a slot beyond the capacity.
        {magazine, {"query_disc 1", "query_track 2 1", "play_dt 12 1", "pause_dt 200 1"},
         {"player 0: no_disc disc 1", "player 0: no_disc disc 2", "player 0: no_disc disc 12", "player 0: no_disc disc 200"}},
        {twelve, {"query_disc 13", "play_dt 0 1", "query_disc 11"},
         {"player 0: invalid_disc", "player 0: invalid_disc", "player 0: no_disc disc 11"}},
        // A disc beyond the tenth slot is fetched and played, and its
        // tracks' lengths run the play: track 1 lasts a second.
        {magazine, {"play_dt 11 3", "next_track", "back_track"},
         {"player 0: goto_disc disc 11", "player 0: now_at_disc disc 11", "player 0: playing disc 11 trk 3 len 12:05",
          "player 0: invalid_disc_or_track", "player 0: playing disc 11 trk 2 len 03:45"}},
        {magazine, {"timecode_on", "play_dt 150 1"},
         {"player 0: ready", "player 0: goto_disc disc 150", "player 0: now_at_disc disc 150",
          "player 0: playing disc 150 trk 1 len 00:01", "player 0: playing disc 150 trk 2 len 99:59"}},
    };
    for (const Case &c : cases) {
        std::string what = c.commands[0] + " ...";
        EXPECT_EQ(answers(c.magazine, c.commands), c.answers) << what;
    }
}

TEST(MagazineChangers, EveryChangerOfTheProgramHasTheFile) {
    std::string path = testing::TempDir() + "magazine-" + std::to_string(getpid());
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before add_changers() reads it.
    std::ofstream(path) << "slots 30\n30: 7:00\n";
    sim::Options options;
    options.real_clock = false;
    sim::Sim machine(options);
    std::string error;
    ASSERT_TRUE(sim::add_changers(machine, "1,3", &error, path.c_str())) << error;
    machine.record_edges();
    // query_disc 30 to player 1, then to player 3.
    machine.script_device().add_frame(1 * sim::ms, "100100000100010000110000", 24, 600 * sim::us);
    // Differs from the first frame only in the second group of four bits, 0000 for player 1 and
    // 0010 for player 3, which the answers show as players 0 and 2. The last eight bits are the
    // digits 3 and 0 of the disc. The half second between the frames leaves room for the first
    // answer.
    machine.script_device().add_frame(500 * sim::ms, "100100100100010000110000", 24, 600 * sim::us);
    machine.script_device().start();
    machine.idle_until(1000 * sim::ms);
    std::vector<std::string> replies;
    for (const std::string &bits : frames_on(machine.edges()))
        if (*decode_reply(bits.c_str())) replies.push_back(decode_reply(bits.c_str()));
    EXPECT_EQ(replies, (std::vector<std::string>{"player 0: disc_info disc 30 index 1 trk 1 len 07:00 frame 0",
                                                 "player 2: disc_info disc 30 index 1 trk 1 len 07:00 frame 0"}));
    // A bad file adds no changer.
    std::ofstream(path) << "slots 30\n31: 7:00\n";
    // A fresh machine, so that the changers added above cannot answer for the ones that must not
    // exist here.
    sim::Sim other(options);
    EXPECT_FALSE(sim::add_changers(other, "1,3", &error, path.c_str()));
    EXPECT_EQ(error, path + ":2: bad slot (31): 1 to 30");
    other.record_edges();
    other.script_device().add_frame(1 * sim::ms, "100100000100010000110000", 24, 600 * sim::us);
    other.script_device().start();
    other.idle_until(500 * sim::ms);
    // A frame is one opening pulse and one pulse per bit, each with a rise and a fall: 25 pulses,
    // 50 edges. An answer from any changer would add more.
    EXPECT_EQ(other.edges().size(), 2u * (1 + 24));  // the command alone
    unlink(path.c_str());
}

TEST(MagazineReader, TheExampleOf200DiscsIsAMagazine) {
    std::shared_ptr<const sim::Magazine> magazine;
    std::string error;
    // Stops the test on failure, because the magazine is still null then and is dereferenced
    // below.
    ASSERT_TRUE(sim::load_magazine(EXAMPLE_MAGAZINE, &magazine, &error)) << error;
    int discs = 0, tracks = 0;
    for (int16_t n = 1; n <= magazine->capacity(); ++n) {
        // The comparison adds 1 for a slot with a disc and 0 for an empty one. As the capacity and
        // the count of discs must both be 200, no slot may be empty; for the tracks only the total
        // is checked.
        discs += magazine->slot(n).tracks() > 0;
        tracks += magazine->slot(n).tracks();
    }
    EXPECT_EQ(magazine->capacity(), 200);
    EXPECT_EQ(discs, 200);
    EXPECT_EQ(tracks, 2000);
}
