// The model fed with sequences of frames as a line carries them: what each
// frame changes, and the state it leaves.
#include <gtest/gtest.h>

#include <string>

#include "state/model.h"
#include "vocab/number.h"

using namespace lptbus::state;

namespace {

std::string numbers(std::initializer_list<int> ns) {
    std::string s;
    for (int n : ns) s += number_to_bits(int16_t(n));
    return s;
}

std::string R(int player, Reply r, std::initializer_list<int> fields = {}) {
    return reply_bits(player, r, numbers(fields));
}

std::string C(int player, Command c, int a = 0, int b = 0) { return command_bits(player, c, a, b); }

// A mode reply: the flag bytes as bits, then disc and track.
std::string M(int player, const char *byte0, const char *byte1, int disc, int track) {
    return reply_bits(player, Reply::mode, std::string(byte0) + byte1 + "00000000" + numbers({disc, track}));
}

// One frame of a sequence, and what it must change.
struct Step {
    int64_t at;
    std::string bits;
    uint32_t changes;
};

void feed(Model &m, const std::vector<Step> &steps, const char *what) {
    for (const Step &s : steps)
        EXPECT_EQ(m.hear(s.bits, s.at).changes, s.changes) << what << ": the frame at " << s.at;
}

}  // namespace

// A disc change with play_dt, the time code, then stop.
TEST(StateModel, DiscChangeThenTimeThenStop) {
    Model m;
    feed(m,
         {
             {0, C(1, Command::play_dt, 2, 3), 0},
             {100, R(1, Reply::goto_disc, {2}), change_presence | change_power | change_play},
             {1100, R(1, Reply::now_at_disc, {2}), change_play | change_tracks},
             {1200, R(1, Reply::playing, {2, 3, 2, 47}), change_play | change_position | change_tracks | change_discs},
         },
         "play_dt");
    const Player &p = m.player(1);
    EXPECT_TRUE(p.answers);
    EXPECT_EQ(p.last_heard, 1200);
    EXPECT_EQ(p.power, Known::yes);
    EXPECT_EQ(p.play, Play::playing);
    EXPECT_EQ(p.disc, 2);
    EXPECT_EQ(p.track, 3);
    EXPECT_EQ(p.track_seconds, 167);
    EXPECT_EQ(p.loading_disc, 0);
    EXPECT_EQ(p.position(1200), 0);
    EXPECT_EQ(p.position(3700), 2500);
    ASSERT_TRUE(p.disc_info(2));
    EXPECT_EQ(p.disc_info(2)->track_length(3), 167);
    EXPECT_EQ(p.disc_info(2)->track_length(2), -1);

    // The time code sets the position anew; in between it runs on.
    feed(m,
         {
             {1300, C(1, Command::timecode_on), 0},
             {1320, R(1, Reply::ready), change_timecode},
             {2240, R(1, Reply::time, {3, 0, 1}), change_position},
             {3240, R(1, Reply::time, {3, 0, 2}), change_position},
         },
         "time code");
    EXPECT_EQ(p.timecode, Known::yes);
    EXPECT_EQ(p.position(3240), 2000);
    EXPECT_EQ(p.position(3740), 2500);
    // Held at the track's end.
    EXPECT_EQ(p.position(1000000), 167000);

    // The next track, unasked.
    feed(m, {{170000, R(1, Reply::playing, {2, 4, 3, 59}), change_play | change_position | change_tracks | change_discs}},
         "next track");
    EXPECT_EQ(p.track, 4);
    EXPECT_EQ(p.position(171000), 1000);

    feed(m, {{180000, C(1, Command::stop), 0}, {180020, R(1, Reply::stop), change_play | change_position}}, "stop");
    EXPECT_EQ(p.play, Play::stopped);
    EXPECT_EQ(p.track, 1);
    EXPECT_EQ(p.track_seconds, -1);  // track 1 of disc 2 is not known yet
    EXPECT_EQ(p.position(190000), 0);
    EXPECT_EQ(m.player(2).answers, false);
}

// A pause keeps the position, and play goes on from it.
TEST(StateModel, PauseAndResume) {
    Model m;
    feed(m,
         {
             {0, C(1, Command::play), 0},
             {20, R(1, Reply::playing, {1, 1, 4, 12}), change_presence | change_power | change_play | change_position |
                                                          change_tracks | change_discs},
             {5020, C(1, Command::pause), 0},
             {5040, R(1, Reply::pause), change_play | change_position},
         },
         "play, pause");
    const Player &p = m.player(1);
    EXPECT_EQ(p.play, Play::paused);
    EXPECT_EQ(p.position(9000), 5020);
    feed(m,
         {
             {9000, C(1, Command::pause_toggle), 0},
             {9020, R(1, Reply::playing, {1, 1, 4, 12}), change_play | change_position},
         },
         "resume");
    EXPECT_EQ(p.position(10020), 6020);

    // Playing a track anew starts it at 0:00, also while paused on it.
    feed(m,
         {
             {11000, C(1, Command::pause), 0},
             {11020, R(1, Reply::pause), change_play | change_position},
             {12000, C(1, Command::play_dt, 1, 1), 0},
             {12020, R(1, Reply::playing, {1, 1, 4, 12}), change_play | change_position},
         },
         "play_dt while paused");
    EXPECT_EQ(p.position(12020), 0);

    // pause_dt on the disc in the drive: paused at the start of the track.
    feed(m,
         {
             {13000, C(1, Command::pause_dt, 1, 4), 0},
             {13020, R(1, Reply::pause), change_play | change_position},
         },
         "pause_dt");
    EXPECT_EQ(p.play, Play::paused);
    EXPECT_EQ(p.track, 4);
    EXPECT_EQ(p.position(20000), 0);
}

// next_track while stopped answers track_info and moves the track; the
// same reply to a query is only knowledge.
TEST(StateModel, TrackInfoMovesOnlyWhenItAnswersATrackCommand) {
    Model m;
    feed(m,
         {
             {0, C(1, Command::mode), 0},
             {20, M(1, "00000000", "10000000", 1, 1),
              change_presence | change_power | change_play | change_options | change_tracks},
             {100, C(1, Command::next_track), 0},
             {120, R(1, Reply::track_info, {1, 2, 3, 45}), change_play | change_position | change_discs | change_tracks},
             {200, C(1, Command::query_track, 1, 5), 0},
             {220, R(1, Reply::track_info, {1, 5, 3, 7}), change_discs | change_tracks},
             {300, C(1, Command::query_track, 9, 1), 0},
             {320, R(1, Reply::track_info, {9, 1, 10, 12}), change_discs},
         },
         "next_track, query_track");
    const Player &p = m.player(1);
    EXPECT_EQ(p.play, Play::stopped);
    EXPECT_EQ(p.track, 2);
    EXPECT_EQ(p.track_seconds, 225);
    EXPECT_EQ(p.disc_info(1)->track_length(5), 187);
    EXPECT_EQ(p.disc_info(9)->track_length(1), 612);
}

// What disc_info and no_disc teach, and no_disc as an error only when it
// answers a play.
TEST(StateModel, DiscKnowledge) {
    Model m;
    feed(m,
         {
             {0, C(2, Command::query_disc, 2), 0},
             {20, R(2, Reply::disc_info, {2, 1, 12, 47, 20, 12}), change_presence | change_discs},
             {100, C(2, Command::query_track, 2, 12), 0},
             {120, R(2, Reply::track_info, {2, 12, 6, 41}), change_discs},
             {200, C(2, Command::query_disc, 4), 0},
             {220, R(2, Reply::no_disc, {4}), change_discs},
             {300, C(2, Command::play_dt, 7, 1), 0},
             {320, R(2, Reply::no_disc, {7}), change_discs | change_error},
             {400, C(2, Command::query_disc, 11), 0},
             {420, R(2, Reply::invalid_disc), change_error},
         },
         "queries");
    const Player &p = m.player(2);
    const Disc *d = p.disc_info(2);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->slot, Disc::present);
    EXPECT_EQ(d->tracks, 12);
    EXPECT_EQ(d->first_track, 1);
    EXPECT_EQ(d->total_seconds, 47 * 60 + 20);
    EXPECT_EQ(d->total_frame, 12);
    EXPECT_EQ(d->track_seconds.size(), 12u);
    EXPECT_EQ(d->track_length(12), 401);
    EXPECT_EQ(d->track_length(1), -1);
    EXPECT_EQ(d->track_length(13), -1);
    EXPECT_EQ(p.disc_info(4)->slot, Disc::empty);
    EXPECT_EQ(p.disc_info(7)->slot, Disc::empty);
    EXPECT_EQ(p.disc_info(3), nullptr);
    EXPECT_EQ(p.last_error, Reply::invalid_disc);
    EXPECT_EQ(p.last_error_at, 420);
    EXPECT_FALSE(m.player(1).answers);

    // Learnt again, the same knowledge changes nothing.
    feed(m, {{500, C(2, Command::query_disc, 4), 0}, {520, R(2, Reply::no_disc, {4}), 0}}, "again");
}

// A model that learns the magazine only from its own questions: what
// another sender's question, or no question, brings about a disc is not
// taken but named, so that the caller asks itself; the play state and a
// track's length of a disc known to be there are taken from anyone.
TEST(StateModel, OnlyOwnAnswersTeachTheMagazine) {
    // The discs known, "disc:slot/tracks[lengths known]".
    auto magazine = [](const Player &p) {
        std::string s;
        for (const auto &d : p.discs) {
            s += std::to_string(d.first) + ":" + (d.second.slot == Disc::present ? "present" : d.second.slot == Disc::empty ? "empty" : "?");
            s += "/" + std::to_string(d.second.tracks);
            int lengths = 0;
            for (int t : d.second.track_seconds) lengths += t >= 0;
            s += "[" + std::to_string(lengths) + "] ";
        }
        return s;
    };
    struct Heard {
        std::string bits;
        bool own;
        int unconfirmed;  // Update::unconfirmed_disc
    };
    // Disc 2 known first (12 tracks), from a question of the model's own.
    const std::vector<Heard> known = {{C(1, Command::query_disc, 2), true, 0},
                                      {R(1, Reply::disc_info, {2, 1, 12, 47, 20, 12}), false, 0}};
    struct Case {
        const char *what;
        std::vector<Heard> frames;
        std::string discs;
    } cases[] = {
        {"own question", {{C(1, Command::query_disc, 3), true, 0}, {R(1, Reply::disc_info, {3, 1, 3, 8, 31, 70}), false, 0}},
         "2:present/12[0] 3:present/3[0] "},
        {"another sender's question", {{C(1, Command::query_disc, 3), false, 0}, {R(1, Reply::disc_info, {3, 1, 3, 8, 31, 70}), false, 3}},
         "2:present/12[0] "},
        {"no question", {{R(1, Reply::disc_info, {11, 1, 9, 30, 0, 0}), false, 11}}, "2:present/12[0] "},
        {"another sender's question after the own",
         {{C(1, Command::query_disc, 3), true, 0}, {C(1, Command::mode), false, 0}, {R(1, Reply::disc_info, {3, 1, 3, 8, 31, 70}), false, 3}},
         "2:present/12[0] "},
        {"unasked no_disc of a disc there", {{R(1, Reply::no_disc, {2}), false, 2}}, "2:present/12[0] "},
        {"unasked, the same as known", {{R(1, Reply::disc_info, {2, 1, 12, 47, 20, 12}), false, 0}}, "2:present/12[0] "},
        {"a track's length of a disc there", {{R(1, Reply::playing, {2, 5, 4, 30}), false, 0}, {R(1, Reply::track_info, {2, 6, 3, 12}), false, 0}},
         "2:present/12[2] "},
        {"a track past the disc's last", {{R(1, Reply::track_info, {2, 13, 3, 12}), false, 2}}, "2:present/12[0] "},
        {"playing a disc not known", {{R(1, Reply::playing, {9, 1, 10, 12}), false, 9}}, "2:present/12[0] "},
        {"own question of a track", {{C(1, Command::query_track, 9, 2), true, 0}, {R(1, Reply::track_info, {9, 2, 9, 3}), false, 0}},
         "2:present/12[0] 9:present/0[1] "},
    };
    for (const Case &c : cases) {
        Model m(true);
        std::vector<Heard> frames = known;
        frames.insert(frames.end(), c.frames.begin(), c.frames.end());
        int64_t at = 0;
        for (const Heard &h : frames) {
            Update u = m.hear(h.bits, at += 100, h.own);
            EXPECT_EQ(u.unconfirmed_disc, h.unconfirmed) << c.what << ": the frame at " << at;
        }
        EXPECT_EQ(magazine(m.player(1)), c.discs) << c.what;
    }

    // The play state follows a reply from anyone: playing a disc not known
    // moves the player there, with the track's length.
    Model m(true);
    m.hear(R(1, Reply::playing, {9, 1, 10, 12}), 0, false);
    EXPECT_EQ(m.player(1).disc, 9);
    EXPECT_EQ(m.player(1).track_seconds, 612);
    EXPECT_EQ(m.player(1).disc_info(9), nullptr);

    // By default every answer teaches.
    Model all;
    all.hear(C(1, Command::query_disc, 3), 0, false);
    EXPECT_EQ(all.hear(R(1, Reply::disc_info, {3, 1, 3, 8, 31, 70}), 100).unconfirmed_disc, 0);
    all.hear(R(1, Reply::disc_info, {11, 1, 9, 30, 0, 0}), 200);
    EXPECT_EQ(magazine(all.player(1)), "3:present/3[0] 11:present/9[0] ");
}

// Opening the door forgets what was known of the discs; closing it too.
TEST(StateModel, DoorOpenThenClose) {
    Model m;
    feed(m,
         {
             {0, R(1, Reply::playing, {2, 3, 2, 47}),
              change_presence | change_power | change_play | change_position | change_tracks | change_discs},
             {10, R(1, Reply::disc_info, {5, 1, 8, 32, 54, 5}), change_discs},
             {20, R(1, Reply::door_open), change_door | change_discs | change_tracks | change_play},
         },
         "open");
    const Player &p = m.player(1);
    EXPECT_EQ(p.door, Known::yes);
    EXPECT_TRUE(p.discs.empty());
    EXPECT_EQ(p.track_seconds, -1);
    feed(m,
         {
             {30, R(1, Reply::disc_info, {5, 1, 8, 32, 54, 5}), change_discs},
             {40, R(1, Reply::door_close), change_door | change_discs},
         },
         "close");
    EXPECT_EQ(p.door, Known::no);
    EXPECT_TRUE(p.discs.empty());
    feed(m, {{50, R(1, Reply::door_close), 0}}, "closed again");
}

TEST(StateModel, ModeOptionsAndPlayState) {
    Model m;
    const Player &p = m.player(3);
    feed(m, {{0, M(3, "00000001", "10010011", 2, 3), change_presence | change_power | change_play |
                                                          change_options | change_tracks}},
         "playing, repeat all, program, shuffle");
    EXPECT_EQ(p.play, Play::playing);
    EXPECT_TRUE(p.options_known);
    EXPECT_TRUE(p.options.repeat_all && p.options.program && p.options.shuffle);
    EXPECT_FALSE(p.options.repeat_one || p.options.all_discs);
    EXPECT_EQ(p.position(100), -1);  // playing, but where is not known
    feed(m, {{10, M(3, "00000001", "10010011", 2, 3), 0}}, "the same");
    feed(m, {{20, M(3, "00000001", "10100000", 2, 3), change_options}}, "repeat one");
    EXPECT_TRUE(p.options.repeat_one);
    feed(m, {{30, M(3, "00000000", "10100000", 2, 3), change_play}}, "not playing");
    EXPECT_EQ(p.play, Play::stopped);
    // Paused stays paused: mode's flag does not tell a pause from a stop.
    feed(m, {{40, R(3, Reply::pause), change_play | change_position}, {50, M(3, "00000000", "10100000", 2, 3), 0}},
         "paused");
    EXPECT_EQ(p.play, Play::paused);
    feed(m, {{60, M(3, "00000000", "10100000", 2, 5), change_play | change_position}}, "another track");
    EXPECT_EQ(p.track, 5);
    EXPECT_FALSE(p.position_known);
}

TEST(StateModel, PowerOffAndOn) {
    Model m;
    const Player &p = m.player(1);
    feed(m,
         {
             {0, R(1, Reply::time, {3, 1, 5}),
              change_presence | change_power | change_play | change_position | change_timecode},
             {10, C(1, Command::power_off), 0},
             {30, R(1, Reply::power_off), change_power | change_play | change_position | change_timecode},
             {40, C(1, Command::play), 0},
             {60, R(1, Reply::error), change_error},
             {70, C(1, Command::power_off), 0},
             {90, R(1, Reply::already_did_that), 0},
             {100, C(1, Command::power_on), 0},
             {120, R(1, Reply::power_on), change_power | change_position},
         },
         "power");
    EXPECT_EQ(p.power, Known::yes);
    EXPECT_EQ(p.play, Play::stopped);
    EXPECT_EQ(p.timecode, Known::no);
    EXPECT_EQ(p.last_error, Reply::error);
}

// Frames that are no command or reply change nothing, and a player that
// stops answering is marked so once.
TEST(StateModel, UnknownCutAndMissingAnswers) {
    Model m;
    m.hear(R(1, Reply::playing, {1, 2, 3, 45}), 0);
    const Player before = m.player(1);
    const char *frames[] = {"", "1", "10011000", "10011000 0101000", "100110000101000000000001",
                            "1001100001010001000000010000000", "10011000111111110000000000000000",
                            "1001000001000100", "1001001100000000", "10011000010100000000000200000101"};
    for (const char *f : frames) {
        std::string bits;
        for (const char *c = f; *c; ++c)
            if (*c != ' ') bits += *c;
        Update u = m.hear(bits, 1000);
        EXPECT_EQ(u.changes, 0u) << f;
        EXPECT_EQ(u.frame.kind, Frame::Kind::unknown) << f;
    }
    EXPECT_EQ(m.player(1).last_heard, before.last_heard);
    EXPECT_EQ(m.player(1).track, 2);
    EXPECT_EQ(m.player(1).position(1000), 1000);

    EXPECT_EQ(m.no_answer(1, 2000), uint32_t(change_presence));
    EXPECT_EQ(m.no_answer(1, 3000), 0u);
    EXPECT_EQ(m.no_answer(2, 3000), 0u);
    EXPECT_FALSE(m.player(1).answers);
    // It answers again.
    EXPECT_EQ(m.hear(R(1, Reply::ready), 4000).changes, uint32_t(change_presence));
}

// A command from another sender is remembered too, and its answer read
// by it; a reply that answers nothing asked is read as unasked.
TEST(StateModel, AnswersToOtherSendersAndStaleCommands) {
    Model m;
    const Player &p = m.player(1);
    m.hear(R(1, Reply::playing, {1, 1, 4, 12}), 0);
    m.hear(C(1, Command::pause_dt, 1, 3), 100);
    m.hear(R(1, Reply::time, {1, 0, 1}), 110);  // no answer to pause_dt
    EXPECT_EQ(p.track, 1);
    m.hear(R(1, Reply::pause), 120);
    EXPECT_EQ(p.track, 3);
    EXPECT_EQ(p.position(120), 0);
    // The command has had its answer: a later pause is a plain pause.
    m.hear(R(1, Reply::playing, {1, 3, 2, 58}), 200);
    m.hear(R(1, Reply::pause), 1200);
    EXPECT_EQ(p.track, 3);
    EXPECT_EQ(p.position(5000), 1000);
}

// A pause kept from before the caller started: the player's first reply
// takes it when that is a mode saying "not playing" at the same disc and
// track; any other first reply, or none, forgets it.
TEST(StateModel, AKeptPauseAndTheFirstReply) {
    const uint32_t first_mode = change_presence | change_power | change_play | change_options | change_tracks;
    struct {
        const char *what;
        std::vector<std::string> frames;  // "": the caller waited in vain
        uint32_t changes;                 // of the last frame
        Play play;
        int64_t position;  // at 9000
    } cases[] = {
        {"not playing at the same disc and track", {M(1, "00000000", "10000000", 2, 3)}, first_mode | change_position,
         Play::paused, 61000},
        {"at another track", {M(1, "00000000", "10000000", 2, 4)}, first_mode, Play::stopped, -1},
        {"at another disc", {M(1, "00000000", "10000000", 5, 3)}, first_mode, Play::stopped, -1},
        {"playing", {M(1, "00000001", "10000000", 2, 3)}, first_mode, Play::playing, -1},
        {"after another reply", {R(1, Reply::ready), M(1, "00000000", "10000000", 2, 3)},
         first_mode & ~change_presence, Play::stopped, -1},
        {"after no answer", {"", M(1, "00000000", "10000000", 2, 3)}, first_mode, Play::stopped, -1},
    };
    for (auto &k : cases) {
        Model m;
        m.remember_pause(1, 2, 3, 61000);
        // Held until the first reply, for the caller to keep meanwhile.
        ASSERT_TRUE(m.kept_pause(1)) << k.what;
        EXPECT_EQ(m.kept_pause(1)->disc * 1000 + m.kept_pause(1)->track, 2003) << k.what;
        EXPECT_EQ(m.kept_pause(1)->position_ms, 61000) << k.what;
        EXPECT_FALSE(m.kept_pause(2)) << k.what;
        uint32_t changes = 0;
        int64_t at = 0;
        for (const std::string &f : k.frames) {
            at += 100;
            changes = f.empty() ? m.no_answer(1, at) : m.hear(f, at).changes;
            EXPECT_FALSE(m.kept_pause(1)) << k.what << ": taken or forgotten";
        }
        EXPECT_EQ(changes, k.changes) << k.what;
        EXPECT_EQ(m.player(1).play, k.play) << k.what;
        EXPECT_EQ(m.player(1).position(9000), k.position) << k.what;
        // Taken once: a later mode is read as ever.
        m.hear(M(1, "00000000", "10000000", 2, 3), 10000);
        EXPECT_EQ(m.player(1).play, k.play == Play::paused ? Play::paused : Play::stopped) << k.what;
    }
}
