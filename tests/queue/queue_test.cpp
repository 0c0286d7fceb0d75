// The MPD queue engine in process: its edits, its play order and options,
// what the changer's own moves do to it, its versions, and its state file,
// against what MPD 0.23 does.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "queue_script.h"

using namespace lptbus::mpd;
using queue_script::describe;
using queue_script::ids;
using queue_script::run_all;

namespace {

// Songs by path, in the order they played, as `end` moves on until
// playback stops (at most `limit` songs).
std::vector<std::string> play_through(Queue &q, size_t limit) {
    std::vector<std::string> heard;
    // The limit ends the loop when repeat would keep the queue playing for ever. A queue that is
    // not stopped must have a current song, since the loop dereferences it. The queue is left
    // where playback ended, not restored.
    while (q.state() != PlayState::stop && heard.size() < limit) {
        heard.push_back(q.at(*q.current()).file);
        q.song_ended();
    }
    return heard;
}

std::vector<std::string> names(unsigned n) {
    std::vector<std::string> files;
    // The running number makes every path different, so a song played twice shows up in a
    // comparison. Song 9 is "disc 1/9" and song 10 is "disc 2/10".
    for (unsigned i = 0; i < n; ++i) files.push_back("disc " + std::to_string(i / 10 + 1) + "/" + std::to_string(i));
    return files;
}

// The arguments are copies, so sorting them leaves the caller's lists alone. Duplicates count: {a,
// a, b} is not the same as {a, b}.
bool same_songs(std::vector<std::string> a, std::vector<std::string> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

// The queue checks its own invariants and puts the broken one in why. Being an EXPECT, a failure
// lets the test go on and report the other cases too.
void expect_consistent(const Queue &q, const std::string &context) {
    std::string why;
    EXPECT_TRUE(q.consistent(&why)) << context << ": " << why;
}

}  // namespace

// Each edit as a client sends it: the queue after it (songs by position,
// the current one starred, the state), its ids, and MPD's error.
TEST(Queue, EditsAsMpdDoesThem) {
    struct Case {
        const char *script;
        const char *error;  // of the last command
        const char *after;
        const char *ids;  // nullptr: not checked
    } cases[] = {
        {"add a,b,c", "", "a b c stop", "1 2 3"},
        // add at a position, absolute and relative to the current song
        {"add a,b,c; add x 1", "", "a x b c stop", "1 4 2 3"},
        {"add a,b,c; add x 3", "", "a b c x stop", "1 2 3 4"},
        {"add a,b,c; play 1; add x +0", "", "a *b x c play", "1 2 4 3"},
        {"add a,b,c; play 1; add x,y +1", "", "a *b c x y play", "1 2 3 4 5"},
        {"add a,b,c; play 1; add x -0", "", "a x *b c play", "1 4 2 3"},
        {"add a,b,c; play 2; add x,y -2", "", "x y a b *c play", "4 5 1 2 3"},
        {"add a,b,c; add x +0", "ACK [55] No current song", "a b c stop", "1 2 3"},
        {"add a,b,c; add x 4", "ACK [2] Number too large: 4", "a b c stop", "1 2 3"},
        {"add a,b,c; play 1; add x +2", "ACK [2] Number too large: 2", "a *b c play", nullptr},
        {"add a,b,c; play 1; add x -2", "ACK [2] Number too large: 2", "a *b c play", nullptr},
        {"add a,b,c; add x y", "ACK [2] Integer expected: y", "a b c stop", nullptr},
        {"add a,b,c; add x,,y", "ACK [2] Malformed URI", "a b c stop", "1 2 3"},
        // delete: a position, a range, an open range; the current song
        {"add a,b,c,d,e; delete 1:3", "", "a d e stop", "1 4 5"},
        {"add a,b,c,d,e; delete 3:", "", "a b c stop", "1 2 3"},
        {"add a,b,c,d,e; delete 5", "", "a b c d e stop", nullptr},  // as MPD: the end is no error
        {"add a,b,c,d,e; delete 6", "ACK [2] Bad song index", "a b c d e stop", nullptr},
        {"add a,b,c,d,e; deleteid 2", "", "a c d e stop", "1 3 4 5"},
        {"add a,b,c,d,e; deleteid 9", "ACK [50] No such song", "a b c d e stop", nullptr},
        {"add a,b,c,d,e; play 2; delete 2", "", "a b *d e play", nullptr},
        {"add a,b,c,d,e; play 2; pause 1; delete 2", "", "a b *d e stop", nullptr},
        {"add a,b,c; play 2; delete 2", "", "a b stop", nullptr},
        {"add a,b,c,d,e; play 3; delete 0:2", "", "c *d e play", nullptr},
        {"add a,b,c,d,e; play 1; delete 1:4", "", "a *e play", nullptr},
        {"add a,b,c,d,e; play 1; stop; delete 1", "", "a c d e stop", nullptr},
        {"add a,b,c; repeat 1; single 1; play 1; delete 1", "", "a c stop", nullptr},
        // move: the current song stays the current song, wherever it goes
        {"add a,b,c,d,e; move 0 2", "", "b c a d e stop", "2 3 1 4 5"},
        {"add a,b,c,d,e; move 3:5 0", "", "d e a b c stop", "4 5 1 2 3"},
        {"add a,b,c,d,e; move 0:2 3", "", "c d e a b stop", nullptr},
        {"add a,b,c,d,e; play 4; move 0:2 3", "", "c d *e a b play", nullptr},
        {"add a,b,c,d,e; play 0; move 0:2 3", "", "c d e *a b play", nullptr},
        {"add a,b,c,d,e; play 2; move 3:5 0", "", "d e a b *c play", nullptr},
        {"add a,b,c,d,e; play 2; move 0 +0", "", "b *c a d e play", nullptr},
        {"add a,b,c,d,e; play 2; move 4 -0", "", "a b e *c d play", nullptr},
        {"add a,b,c,d,e; play 2; move 4 -2", "", "e a b *c d play", nullptr},
        {"add a,b,c,d,e; play 2; move 2 +1", "ACK [2] Cannot move current song relative to itself",
         "a b *c d e play", nullptr},
        {"add a,b,c,d,e; move 0 +0", "ACK [55] No current song", "a b c d e stop", nullptr},
        {"add a,b,c,d,e; move 0: 1", "ACK [2] Open-ended range not supported", "a b c d e stop", nullptr},
        {"add a,b,c,d,e; move 0:9 1", "ACK [2] Bad song index", "a b c d e stop", nullptr},
        {"add a,b,c,d,e; move 0 9", "ACK [2] Number too large: 9", "a b c d e stop", nullptr},
        {"add a,b,c,d,e; move 0:2 4", "ACK [2] Number too large: 4", "a b c d e stop", nullptr},
        {"add a,b,c,d,e; moveid 5 0", "", "e a b c d stop", "5 1 2 3 4"},
        {"add a,b,c,d,e; moveid 9 0", "ACK [50] No such song", "a b c d e stop", nullptr},
        // swap
        {"add a,b,c; play 0; swap 0 2", "", "c b *a play", "3 2 1"},
        {"add a,b,c; play 1; swapid 1 3", "", "c *b a play", "3 2 1"},
        {"add a,b,c; swap 0 3", "ACK [2] Bad song index", "a b c stop", nullptr},
        {"add a,b,c; swapid 1 7", "ACK [50] No such song", "a b c stop", nullptr},
        // clear stops; ids go on from where they were
        {"add a,b,c; play 1; clear", "", "stop", ""},
        {"add a,b,c; clear; add x", "", "x stop", "4"},
        // priorities leave the order alone out of random mode
        {"add a,b,c; prio 5 1:3", "", "a b c stop", "1 2 3"},
        {"add a,b,c; prio 5 4", "ACK [2] Bad song index", "a b c stop", nullptr},
        {"add a,b,c; prioid 5 9", "ACK [50] No such song", "a b c stop", nullptr},
        // shuffle of fewer than two songs does nothing, not even to the
        // current song
        {"add a,b,c; play 1; stop; shuffle 0:1", "", "a *b c stop", nullptr},
        {"add a,b,c; shuffle 4", "ACK [2] Bad song index", "a b c stop", nullptr},
    };
    for (const Case &c : cases) {
        // The first argument is the most songs the queue holds, the second the seed of its random
        // order. Each case needs a new queue, since its expected ids count from 1.
        Queue q(16, 1);
        EXPECT_EQ(run_all(q, c.script), c.error) << c.script;
        EXPECT_EQ(describe(q), c.after) << c.script;
        // A null pointer must not reach the comparison as a string. An empty string is a real
        // expectation: after "clear" no ids are left.
        if (c.ids) {
            EXPECT_EQ(ids(q), c.ids) << c.script;
        }
        expect_consistent(q, c.script);
    }
}

TEST(Queue, PlaybackCommandsAsMpdDoesThem) {
    struct Case {
        const char *script;
        const char *error;
        const char *after;
    } cases[] = {
        {"play", "", "stop"},
        {"add a,b; play", "", "*a b play"},
        {"add a,b,c; play 3", "ACK [2] Bad song index", "a b c stop"},
        {"add a,b,c; play 1; stop; play", "", "a *b c play"},
        {"add a,b,c; play 1; pause 1; play", "", "a *b c play"},
        {"add a,b,c; playid 3", "", "a b *c play"},
        {"add a,b,c; playid 7", "ACK [50] No such song", "a b c stop"},
        {"add a,b,c; pause", "", "a b c stop"},
        {"add a,b,c; play 1; pause", "", "a *b c pause"},
        {"add a,b,c; play 1; pause; pause", "", "a *b c play"},
        {"add a,b,c; play 1; pause 0", "", "a *b c play"},
        {"add a,b,c; play 1; stop", "", "a *b c stop"},
        {"add a,b,c; next", "ACK [55] Not playing", "a b c stop"},
        {"add a,b,c; play 1; stop; next", "ACK [55] Not playing", "a *b c stop"},
        {"add a,b,c; previous", "ACK [55] Not playing", "a b c stop"},
        {"add a,b,c; play 1; previous", "", "*a b c play"},
        {"add a,b,c; play 0; previous", "", "*a b c play"},
        {"add a,b,c; repeat 1; play 0; previous", "", "a b *c play"},
        {"add a,b,c; seekcur", "ACK [55] Not playing", "a b c stop"},
        {"add a,b,c; seek 2", "", "a b *c play"},
        {"add a,b,c; seek 3", "ACK [2] Bad song index", "a b c stop"},
        {"add a,b,c; seekid 9", "ACK [50] No such song", "a b c stop"},
        {"add a,b,c; play 0; pause 1; seek 2", "", "a b *c pause"},
    };
    for (const Case &c : cases) {
        // A fixed seed is enough here because none of the scripts turns random on or shuffles.
        Queue q(16, 1);
        EXPECT_EQ(run_all(q, c.script), c.error) << c.script;
        EXPECT_EQ(describe(q), c.after) << c.script;
        expect_consistent(q, c.script);
    }
}

// What plays after the current song, and what `end` (the song played to
// its end) and `next` (the user's) do, for each combination of options.
TEST(Queue, NextSongRules) {
    struct Case {
        const char *songs;
        const char *options;
        unsigned playing;
        int next;  // nextsong's position, -1 for none
        const char *after_end;
        const char *after_next;
        SingleMode single_after_end;
    } cases[] = {
        {"a,b,c", "", 1, 2, "a b *c play", "a b *c play", SingleMode::off},
        {"a,b,c", "", 2, -1, "a b c stop", "a b c stop", SingleMode::off},
        {"a,b,c", "repeat 1", 2, 0, "*a b c play", "*a b c play", SingleMode::off},
        // single without repeat: the next song waits, paused at its start;
        // `next` is the user's and plays it
        {"a,b,c", "single 1", 1, 2, "a b *c pause", "a b *c play", SingleMode::on},
        {"a,b,c", "single 1", 2, -1, "a b c stop", "a b c stop", SingleMode::on},
        {"a,b,c", "single oneshot", 1, 2, "a b *c pause", "a b *c play", SingleMode::off},
        // single with repeat: the song again; oneshot stays on then
        {"a,b,c", "single 1; repeat 1", 1, 1, "a *b c play", "a b *c play", SingleMode::on},
        {"a,b,c", "single 1; repeat 1", 2, 2, "a b *c play", "*a b c play", SingleMode::on},
        {"a,b,c", "single oneshot; repeat 1", 1, 1, "a *b c play", "a b *c play", SingleMode::oneshot},
        // consume: the song heard leaves the queue
        {"a,b,c", "consume 1", 1, 2, "a *c play", "a *c play", SingleMode::off},
        {"a,b,c", "consume 1", 2, -1, "a b stop", "a b stop", SingleMode::off},
        {"a,b,c", "consume 1; repeat 1", 2, 0, "*a b play", "*a b play", SingleMode::off},
        {"a,b,c", "single 1; repeat 1; consume 1", 1, 2, "a *c play", "a *c play", SingleMode::on},
        {"a", "consume 1; repeat 1", 0, -1, "stop", "stop", SingleMode::off},
        {"a", "repeat 1", 0, 0, "*a play", "*a play", SingleMode::off},
    };
    for (const Case &c : cases) {
        // Empty options leave "add a,b,c; ; play 1". The blank command between the semicolons is
        // trimmed to nothing and succeeds, so no special case is needed. The options are set
        // before play, so the song starts under them.
        std::string setup = std::string("add ") + c.songs + "; " + c.options + "; play " + std::to_string(c.playing);
        // Both moves change the queue, so each one starts from a newly built queue rather than
        // from what the other left.
        for (const char *move : {"end", "next"}) {
            Queue q(16, 1);
            ASSERT_EQ(run_all(q, setup), "") << setup;
            // The announcement is read before the move, while the song named in the case is still
            // the current one. With consume the position is the one before the heard song leaves:
            // next is 2 for c, which then stands at 1.
            std::optional<unsigned> next = q.next_song();
            EXPECT_EQ(next ? int(*next) : -1, c.next) << setup;
            // The setup's own play has already raised the counter, so only the difference tells
            // what the move did.
            uint64_t starts = q.starts();
            EXPECT_EQ(run_all(q, move), "") << setup << "; " << move;
            EXPECT_EQ(describe(q), std::string(move) == "end" ? c.after_end : c.after_next)
                << setup << "; " << move;
            // Only a song played to its end uses up oneshot in these cases, so the mode is not
            // compared after "next".
            if (std::string(move) == "end") {
                EXPECT_EQ(q.single(), c.single_after_end) << setup;
            }
            // A song started (or restarted) for each move that plays one.
            EXPECT_EQ(q.starts() - starts, q.current() ? 1u : 0u) << setup << "; " << move;
            expect_consistent(q, setup);
        }
    }
}

// starts() tells the player when the changer must start the current song
// from its beginning, and only then.
TEST(Queue, StartsCountsEverySongToStart) {
    struct Case {
        const char *setup, *command;
        unsigned starts;
    } cases[] = {
        {"", "play 1", 1},
        {"play 1", "play 1", 1},
        {"play 1", "pause 1", 0},
        {"play 1; pause 1", "play", 0},
        {"play 1", "stop", 0},
        {"play 1", "next", 1},
        {"play 1", "previous", 1},
        {"play 1", "end", 1},
        {"play 2", "end", 0},
        {"single 1; play 1", "end", 1},
        {"play 1", "delete 1", 1},
        {"play 1; pause 1", "delete 1", 0},
        {"play 1", "delete 0", 0},
        {"play 1", "seekcur", 1},
        {"play 1", "seek 2", 1},
        {"play 1", "follow c", 0},
        {"play 1", "follow x", 0},
        {"play 1", "add x", 0},
        {"play 1", "move 1 0", 0},
        {"play 1", "clear", 0},
    };
    for (const Case &c : cases) {
        Queue q(16, 1);
        ASSERT_EQ(run_all(q, std::string("add a,b,c; ") + c.setup), "") << c.setup;
        // The counter never starts from a known value here: a setup such as "play 1" has added to
        // it, so the case compares the increase. Resuming with "play" after a pause must add
        // nothing, while "play 1" on the song already playing starts it again and adds one.
        uint64_t before = q.starts();
        EXPECT_EQ(run_all(q, c.command), "") << c.setup << "; " << c.command;
        EXPECT_EQ(q.starts() - before, c.starts) << c.setup << "; " << c.command;
    }
}

// What each change wakes in idle.
TEST(Queue, ChangesNameTheSubsystems) {
    struct Case {
        const char *setup, *command;
        unsigned changes;
    } cases[] = {
        {"", "add x", sub_playlist},
        {"", "play 1", sub_player},
        {"prio 9 1", "play 1", sub_player | sub_playlist},  // a song that starts loses its priority
        {"play 1", "pause 1", sub_player},
        {"play 1", "move 1 0", sub_playlist},
        {"play 1", "delete 1", sub_player | sub_playlist},
        {"", "random 1", sub_options},
        {"", "repeat 0", 0},
        {"", "shuffle 0:1", 0},
        {"", "delete 3", 0},
        {"", "delete 4", 0},
        {"single oneshot; play 1", "end", sub_player | sub_options},
        {"consume 1; play 1", "end", sub_player | sub_playlist},
        {"play 1", "follow b", 0},
        {"play 1", "follow c", sub_player},
        {"play 1", "follow x", sub_player | sub_playlist},
    };
    for (const Case &c : cases) {
        Queue q(16, 1);
        run_all(q, std::string("add a,b,c; ") + c.setup);
        // The adds and the setup leave changes of their own. Taking them here empties the record,
        // so that the next take holds the command's changes alone.
        q.take_changes();
        run_all(q, c.command);
        EXPECT_EQ(q.take_changes(), c.changes) << c.setup << "; " << c.command;
        // Taking must also clear. Otherwise a client waiting in idle would be woken again by a
        // change already reported.
        EXPECT_EQ(q.take_changes(), 0u) << "taken twice: " << c.setup << "; " << c.command;
    }
}

// The changer's buttons: the queue follows what the changer plays.
TEST(Queue, FollowsTheChangersOwnChoice) {
    struct Case {
        const char *script;
        const char *error;
        const char *after;
    } cases[] = {
        {"add a,b,c,d; play 1; follow b", "", "a *b c d play"},
        {"add a,b,c,d; play 1; follow d", "", "a b c *d play"},
        {"add a,b,c,d; play 1; follow a", "", "*a b c d play"},
        {"add a,b,c,d; play 1; follow x", "", "a b *x c d play"},
        {"add a,b,c,d; follow x", "", "a b c d *x play"},
        {"add a,b,c,d; play 1; stop; follow c", "", "a b *c d play"},
        {"add a,b,c,d; play 1; pause 1; follow b", "", "a *b c d play"},
        // a song twice: the occurrence that comes next
        {"add a,b,a,c; play 1; follow a", "", "a b *a c play"},
        {"add a,b,a,c; play 3; follow a", "", "*a b a c play"},
        {"follow x", "", "*x play"},
    };
    for (const Case &c : cases) {
        // The song followed is looked for from the current one onwards and then from the start. In
        // a,b,a,c, "follow a" goes to position 2 when b plays but to position 0 when c does. A
        // song not in the queue is inserted after the current one, or at the end when there is
        // none.
        Queue q(16, 1);
        EXPECT_EQ(run_all(q, c.script), c.error) << c.script;
        EXPECT_EQ(describe(q), c.after) << c.script;
        expect_consistent(q, c.script);
    }
    // A full queue cannot take the song: no current song then, since the
    // queue must not show one the changer is not playing.
    Queue full(4, 1);
    // All four places are taken, so x cannot be inserted. The songs stay, but the star on b goes
    // and the state becomes stop.
    EXPECT_EQ(run_all(full, "add a,b,c,d; play 1; follow x"), "ACK [51] Playlist is too large");
    EXPECT_EQ(describe(full), "a b c d stop");
    // In random mode too the song followed is the current one, and the
    // rest of the order still plays after it.
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        Queue q(16, seed);
        // Of the five songs the first has ended and the second is current when x comes in. That
        // leaves three of the round, which with x itself makes the four counted below.
        ASSERT_EQ(run_all(q, "add a,b,c,d,e; random 1; play; end; follow x"), "");
        ASSERT_TRUE(q.current());
        EXPECT_EQ(q.at(*q.current()).file, "x");
        // The 20 is only a guard. Repeat is off, so playback should stop by itself after the
        // round.
        std::vector<std::string> rest = play_through(q, 20);
        // x, then the three songs not heard yet (the first was heard).
        EXPECT_EQ(rest.size(), 4u) << seed;
        expect_consistent(q, "random follow");
    }
}

TEST(Queue, TooLongIsRefusedWhole) {
    // The queue holds four songs. With a, b and c in it, "add x,y" would make five, so not even x
    // is taken, though there is a place for it. Adding x alone then fills the queue exactly.
    Queue q(4, 1);
    EXPECT_EQ(run_all(q, "add a,b,c"), "");
    EXPECT_EQ(run_all(q, "add x,y"), "ACK [51] Playlist is too large");
    EXPECT_EQ(describe(q), "a b c stop");
    EXPECT_EQ(run_all(q, "add x"), "");
    EXPECT_EQ(run_all(q, "add y"), "ACK [51] Playlist is too large");
    EXPECT_EQ(describe(q), "a b c x stop");
}

// Ids are stable while a song stays, and an id freed is handed out again
// only after the others of the id space (four per place, as MPD's).
TEST(Queue, IdsAreNotReusedSoon) {
    // Four places with four ids each make an id space of 16. Id 0 is not handed out, which leaves
    // 1 to 15.
    Queue q(4, 1);
    std::set<unsigned> seen;
    // 15 ids (1..15) before the first comes round again.
    for (int i = 0; i < 15; ++i) {
        unsigned id = 0;
        ASSERT_FALSE(q.add({"s" + std::to_string(i)}, std::nullopt, &id));
        EXPECT_TRUE(seen.insert(id).second) << "id " << id << " handed out twice within 15";
        // The song goes at once, so the queue never fills and no id is in use when the next one is
        // chosen. What is tested is the counting alone.
        ASSERT_FALSE(q.remove(Range::one(0)));
    }
    unsigned id = 0;
    ASSERT_FALSE(q.add({"again"}, std::nullopt, &id));
    // The sixteenth song: after 15 the count comes round, and id 1 is free again.
    EXPECT_EQ(id, 1u);
    // An id in use is skipped when the count comes round to it.
    ASSERT_FALSE(q.add({"b", "c"}, std::nullopt));
    EXPECT_EQ(ids(q), "1 2 3");
    // Songs 1, 2 and 3 stay while twelve more come and go at position 3. They use up ids 4 to 15,
    // so the count comes round to 1 just before the last add.
    for (int i = 0; i < 12; ++i) {
        ASSERT_FALSE(q.add({"t"}, std::nullopt));
        ASSERT_FALSE(q.remove(Range::one(3)));
    }
    // The count now offers 1, 2 and 3, all in use, and must pass over them to 4.
    ASSERT_FALSE(q.add({"u"}, std::nullopt, &id));
    EXPECT_EQ(id, 4u) << "ids 1, 2 and 3 are in use";
}

// plchanges: exactly the positions changed since the version a client saw.
TEST(Queue, ChangesSinceAVersion) {
    struct Case {
        const char *setup, *command;
        Range range;
        std::vector<unsigned> changed;
    } cases[] = {
        {"", "swap 1 3", Range::all(), {1, 3}},
        {"", "move 0 2", Range::all(), {0, 1, 2}},
        {"", "move 3:5 0", Range::all(), {0, 1, 2, 3, 4}},
        {"", "delete 1", Range::all(), {1, 2, 3}},
        {"", "prio 5 2", Range::all(), {2}},
        {"", "add x 1", Range::all(), {1, 2, 3, 4, 5}},
        {"", "add x", Range::all(), {5}},
        {"", "play 1", Range::all(), {}},
        {"prio 5 1", "play 1", Range::all(), {1}},
        {"", "swap 1 3", Range{2, Range::open_end}, {3}},
        {"", "swap 1 3", Range{0, 2}, {1}},
        {"", "swap 1 3", Range{9, 12}, {}},
    };
    for (const Case &c : cases) {
        Queue q(16, 1);
        ASSERT_EQ(run_all(q, std::string("add a,b,c,d,e; ") + c.setup), "");
        // Read after the setup, as a client would that has just fetched the whole queue. What the
        // setup changed must not be reported.
        const uint32_t seen = q.version();
        ASSERT_EQ(run_all(q, c.command), "");
        // Every song whose position shifts counts as changed, not just the one named. "delete 1"
        // on five songs leaves four and reports 1, 2 and 3; "add x 1" reports 1 to 5. A range only
        // filters the answer, and one past the end gives an empty list.
        EXPECT_EQ(q.changed_since(seen, c.range), c.changed) << c.setup << "; " << c.command;
        // Nothing changed since the version after it.
        EXPECT_EQ(q.changed_since(q.version()), std::vector<unsigned>{}) << c.command;
    }
    // A client from the future (before a restart) gets everything.
    Queue q(16, 1);
    ASSERT_EQ(run_all(q, "add a,b,c"), "");
    // The version asked about is higher than the queue's own, so it cannot come from this count.
    // Answering with nothing would leave that client with an old list.
    EXPECT_EQ(q.changed_since(q.version() + 1), (std::vector<unsigned>{0, 1, 2}));
}

// The version starts again at 1 after 2^31 - 2, as MPD's; a client that saw
// a version before the wrap then hears of every song.
TEST(Queue, VersionWrapsAsMpds) {
    Queue q(16, 1);
    ASSERT_EQ(run_all(q, "add a,b,c,d"), "");
    nlohmann::json state = nlohmann::json::parse(q.save_state());
    // Reaching the wrap by editing would take some two thousand million changes, so the version is
    // planted in a saved state. 2147483645 is 2^31 - 3; the load counts as a change and brings it
    // to 2^31 - 2, the last value before the wrap.
    state["version"] = 2147483645u;
    std::string why;
    ASSERT_TRUE(q.load_state(state.dump(), &why)) << why;
    EXPECT_EQ(q.version(), 2147483646u);
    const uint32_t seen = q.version();
    // One more change takes the version past its last value, and it goes on at 1 rather than 0.
    ASSERT_EQ(run_all(q, "swap 0 1"), "");
    EXPECT_EQ(q.version(), 1u);
    EXPECT_EQ(q.changed_since(seen), (std::vector<unsigned>{0, 1, 2, 3}));
    ASSERT_EQ(run_all(q, "swap 2 3"), "");
    EXPECT_EQ(q.version(), 2u);
    // Even a client that already saw version 1 is told of all four songs, though this swap touched
    // only positions 2 and 3. After a wrap the answer may name more than has changed, but must not
    // leave anything out.
    EXPECT_EQ(q.changed_since(1), (std::vector<unsigned>{0, 1, 2, 3}));
    expect_consistent(q, "wrapped");
}

TEST(Queue, PositionWords) {
    struct Case {
        const char *setup, *word;
        const char *error;
        unsigned position;
    } cases[] = {
        {"", "0", "", 0},
        {"", "5", "", 5},
        {"", "6", "ACK [2] Number too large: 6", 0},
        {"", "x", "ACK [2] Integer expected: x", 0},
        {"", "", "ACK [2] Integer expected: ", 0},
        {"", "99999999999999999999", "ACK [2] Number too large: 99999999999999999999", 0},
        {"", "+0", "ACK [55] No current song", 0},
        {"play 2", "+0", "", 3},
        {"play 2", "+2", "", 5},
        {"play 2", "+3", "ACK [2] Number too large: 3", 0},
        {"play 2", "-0", "", 2},
        {"play 2", "-2", "", 0},
        {"play 2", "-3", "ACK [2] Number too large: 3", 0},
        {"play 2", "+", "ACK [2] Integer expected: ", 0},
        {"play 2", "+-1", "ACK [2] Integer expected: -1", 0},
    };
    for (const Case &c : cases) {
        Queue q(16, 1);
        ASSERT_EQ(run_all(q, std::string("add a,b,c,d,e; ") + c.setup), "");
        unsigned position = 0;
        // A signed word counts from the current song, here position 2: "+0" is the place right
        // after it, 3, and "-0" its own place, 2. Position 5 is the end of the five songs and
        // still valid. The error repeats the number without its sign.
        EXPECT_EQ(queue_script::ack(q.insert_position(c.word, position)), c.error) << c.setup << " " << c.word;
        // On an error the position means nothing, so it is compared only when the word was
        // accepted.
        if (std::string(c.error).empty()) {
            EXPECT_EQ(position, c.position) << c.setup << " " << c.word;
        }
    }
}

// ---- Random mode

TEST(QueueRandom, EachSongOncePerRound) {
    for (uint64_t seed = 1; seed <= 30; ++seed) {
        Queue q(64, seed);
        ASSERT_FALSE(q.add(names(10), std::nullopt));
        // Random is switched on before play, so the first song too is chosen from the random
        // order.
        q.set_random(true);
        ASSERT_FALSE(q.play(std::nullopt));
        EXPECT_TRUE(same_songs(play_through(q, 100), names(10))) << seed;
        // With repeat, each round again, and `nextsong` always tells the
        // song that then plays, across the change of round too.
        q.set_repeat(true);
        // The round before ran to its end and stopped the queue, so playback has to be started
        // anew, now with repeat on.
        ASSERT_FALSE(q.play(std::nullopt));
        std::vector<std::string> heard;
        // Thirty songs are three whole rounds of ten. The list is cut at 10 and 20 below, which
        // only works if each round plays every song exactly once.
        for (int i = 0; i < 30; ++i) {
            heard.push_back(q.at(*q.current()).file);
            // At the last song of a round the next one belongs to an order not yet begun. It must
            // already be settled when asked for, or the song announced would not be the one that
            // plays.
            std::optional<unsigned> next = q.next_song();
            ASSERT_TRUE(next);
            std::string announced = q.at(*next).file;
            q.song_ended();
            ASSERT_EQ(q.at(*q.current()).file, announced) << seed << " song " << i;
        }
        // The braces hold two iterators, so they build a list from that stretch of heard: songs 10
        // to 19 for round 1.
        for (int round = 0; round < 3; ++round)
            EXPECT_TRUE(same_songs({heard.begin() + 10 * round, heard.begin() + 10 * round + 10}, names(10)))
                << seed << " round " << round;
        // Each round in an order of its own (the same one again: 1 in 9!).
        EXPECT_NE(std::vector<std::string>(heard.begin() + 10, heard.begin() + 20),
                  std::vector<std::string>(heard.begin() + 20, heard.begin() + 30))
            << seed;
        expect_consistent(q, "rounds");
    }
}

TEST(QueueRandom, HigherPrioritiesFirst) {
    for (uint64_t seed = 1; seed <= 30; ++seed) {
        Queue q(64, seed);
        std::vector<std::string> files = names(10);
        ASSERT_FALSE(q.add(files, std::nullopt));
        // Positions 3 and 7 share priority 10 and position 5 has 200. So song 5 must come first
        // and the two others next, in either order, which is why they are compared as a set.
        ASSERT_FALSE(q.prioritise(Range::one(3), 10));
        ASSERT_FALSE(q.prioritise(Range::one(7), 10));
        ASSERT_FALSE(q.prioritise(Range::one(5), 200));
        q.set_random(true);
        ASSERT_FALSE(q.play(std::nullopt));
        std::vector<std::string> heard = play_through(q, 100);
        ASSERT_EQ(heard.size(), 10u) << seed;
        EXPECT_EQ(heard[0], files[5]) << seed;
        EXPECT_TRUE(same_songs({heard[1], heard[2]}, {files[3], files[7]})) << seed;
        // A song that started lost its priority.
        for (const QueueItem &item : q.items()) EXPECT_EQ(item.priority, 0) << seed;
    }
    // A priority given while playing puts the song next, before lower ones.
    for (uint64_t seed = 1; seed <= 30; ++seed) {
        Queue q(64, seed);
        ASSERT_FALSE(q.add(names(10), std::nullopt));
        q.set_random(true);
        ASSERT_FALSE(q.play(std::nullopt));
        // The offsets 0, 3 and 6 differ modulo 10, so a, b and the current song are always three
        // different positions: with 8 playing, a is 1 and b is 4.
        unsigned a = (*q.current() + 3) % 10, b = (*q.current() + 6) % 10;
        // The lower priority is given first. When a then gets 200 it must pass b, which was next
        // until that moment.
        ASSERT_FALSE(q.prioritise(Range::one(b), 100));
        ASSERT_FALSE(q.prioritise(Range::one(a), 200));
        EXPECT_EQ(q.next_song(), a) << seed;
        q.song_ended();
        EXPECT_EQ(q.current(), a) << seed;
        // Song a has lost its priority by starting, and b, still at 100, must now come before the
        // rest of the round.
        EXPECT_EQ(q.next_song(), b) << seed;
        expect_consistent(q, "priorities");
    }
}

TEST(QueueRandom, TogglingKeepsTheCurrentSong) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        Queue q(16, seed);
        // Playing: the current song stays, and after random goes off the
        // queue plays on in position order from it.
        ASSERT_EQ(run_all(q, "add a,b,c,d,e; play 3; random 1"), "");
        EXPECT_EQ(describe(q), "a b c *d e play");
        EXPECT_EQ(play_through(q, 10).size(), 5u) << "the whole queue after the current song";
        // The play-through ended in stop, so playback is started again. The song is given by
        // position, which means the same in both modes.
        ASSERT_EQ(run_all(q, "play 3; random 0"), "");
        EXPECT_EQ(describe(q), "a b c *d e play");
        // Position order counts again from the current song: 3 is playing, so 4 is next whatever
        // the random order was.
        EXPECT_EQ(q.next_song(), 4u);
        // Stopped: random forgets the current song, as MPD's does.
        ASSERT_EQ(run_all(q, "stop; random 1"), "");
        EXPECT_EQ(describe(q), "a b c d e stop");
        expect_consistent(q, "toggled");
    }
}

// Songs added while playing in random mode come after the song announced
// as the next one, which stays the next one.
TEST(QueueRandom, AddedSongsComeAfterTheNextOne) {
    for (uint64_t seed = 1; seed <= 30; ++seed) {
        Queue q(64, seed);
        ASSERT_FALSE(q.add(names(6), std::nullopt));
        q.set_random(true);
        ASSERT_FALSE(q.play(std::nullopt));
        // Moving on by one song puts the queue inside a round, with one song heard, one playing
        // and four to come.
        q.song_ended();
        std::optional<unsigned> next = q.next_song();
        ASSERT_TRUE(next);
        std::string announced = q.at(*next).file;
        ASSERT_FALSE(q.add({"x", "y", "z"}, std::nullopt));
        // Checked before playing on: the announcement itself must not change when songs are added,
        // since a player may already have prepared for it.
        EXPECT_EQ(q.at(*q.next_song()).file, announced) << seed;
        // The rest of the round: the announced song, the songs not heard
        // yet and the new ones.
        std::vector<std::string> rest = play_through(q, 100);
        // Of the six songs one has been heard, which leaves five with the one playing; the three
        // new ones make eight. The list starts with the song playing, so the announced one stands
        // at index 1.
        EXPECT_EQ(rest.size(), 8u) << seed;
        EXPECT_EQ(rest[1], announced) << seed;
    }
}

TEST(QueueRandom, ShufflePutsTheCurrentSongFirst) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        Queue q(16, seed);
        // The range 1:5 holds positions 1 to 4 and with them the current song d, at 3. It goes to
        // the front of the range, position 1, not to the front of the queue; a and f lie outside
        // and stay.
        ASSERT_EQ(run_all(q, "add a,b,c,d,e,f; play 3; shuffle 1:5"), "");
        std::string after = describe(q);
        // Five characters cover a, the star, d and the blanks. The last seven, " f play", show
        // both that f has stayed and that playback goes on.
        EXPECT_EQ(after.substr(0, 5), "a *d ") << after;
        EXPECT_EQ(after.substr(after.size() - 7), " f play") << after;
        std::vector<std::string> files;
        for (const QueueItem &item : q.items()) files.push_back(item.file);
        EXPECT_TRUE(same_songs(files, {"a", "b", "c", "d", "e", "f"}));
        // Stopped, the current song is forgotten.
        ASSERT_EQ(run_all(q, "stop; shuffle"), "");
        EXPECT_FALSE(q.current());
        expect_consistent(q, "shuffled");
    }
}

// Random sequences of commands (valid or not) keep the invariants; an id
// keeps its song; out of random mode the songs are where a plain list
// model says; a saved queue loads back the same.
TEST(QueueProperties, RandomCommandSequences) {
    // Repeated and failing commands are wanted as well. A name added here needs its arguments
    // built below if it takes any, and must be known to queue_script::run.
    const char *commands[] = {"add", "delete", "deleteid", "move", "moveid", "swap", "swapid", "shuffle",
                              "clear", "prio", "prioid", "play", "playid", "pause", "stop", "next",
                              "previous", "seek", "seekcur", "repeat", "random", "single", "consume", "end",
                              "follow"};
    for (uint64_t seed = 1; seed <= 150; ++seed) {
        // The commands are drawn from a generator apart from the queue's own. Both are seeded with
        // the seed that a failure prints, so the same build can replay the sequence.
        std::mt19937 pick{unsigned(seed)};
        auto any = [&](unsigned n) { return unsigned(pick() % n); };
        // A short queue makes the rare cases common: it is often full, and with 4 * 8 = 32 ids the
        // count comes round many times in 400 steps.
        const unsigned max_length = 8;
        Queue q(max_length, seed);
        std::map<unsigned, std::string> song_of;  // id -> file, for the ids present
        std::vector<std::pair<unsigned, std::string>> model;  // by position, out of random mode
        std::map<unsigned, unsigned> handed_out_at;  // id -> how many ids had been handed out then
        unsigned handed_out = 0;
        for (int step = 0; step < 400; ++step) {
            std::string c = commands[any(sizeof commands / sizeof *commands)];
            // Goes up to length + 1, so the end of the queue and a position past it are tried too.
            // The length is read when the position is drawn, not when the lambda is made.
            auto position = [&] { return std::to_string(any(q.length() + 2)); };
            // Draws 1 to 32, one more than the highest id of 31, so unknown ids come up as well as
            // freed ones.
            auto id = [&] { return std::to_string(1 + any(4 * max_length)); };
            std::string line = c;
            if (c == "add") {
                unsigned n = 1 + any(3);
                std::string files;
                for (unsigned i = 0; i < n; ++i) files += (i ? "," : "") + std::string(1, char('a' + any(6)));
                line += " " + files;
                // Half of the adds name a position; a third of those are relative with "+", a
                // third with "-", and the rest absolute.
                if (any(2)) line += " " + std::string(any(3) == 0 ? "+" : any(2) ? "-" : "") + position();
            } else if (c == "delete" || c == "shuffle" || c == "prio") {
                std::string r = position();
                // An end of start + 0 to 3 includes the empty range, and one time in four the
                // range is left open.
                if (any(2)) r += ":" + (any(4) ? std::to_string(std::stoul(r) + any(4)) : "");
                line = c == "prio" ? c + " " + std::to_string(any(3) * 100) + " " + r : c + " " + r;
            } else if (c == "move") {
                std::string r = position();
                // The block is always one or two songs long and never open, because the model
                // below takes its first song.
                if (any(2)) r += ":" + std::to_string(std::stoul(r) + 1 + any(2));
                line += " " + r + " " + std::string(any(3) == 0 ? "+" : "") + position();
            } else if (c == "moveid") {
                line += " " + id() + " " + position();
            } else if (c == "swap") {
                line += " " + position() + " " + position();
            } else if (c == "swapid") {
                line += " " + id() + " " + id();
            } else if (c == "prioid") {
                line += " " + std::to_string(any(256)) + " " + id();
            } else if (c == "deleteid" || c == "playid" || c == "seekid") {
                line += " " + id();
            } else if (c == "play" || c == "seek") {
                if (c == "seek" || any(2)) line += " " + position();
            } else if (c == "repeat" || c == "random" || c == "consume") {
                line += " " + std::to_string(any(2));
            } else if (c == "single") {
                line += std::string(" ") + (any(3) == 0 ? "oneshot" : any(2) ? "1" : "0");
            } else if (c == "follow") {
                // Letters run to h while add stops at f, so the changer also plays songs that no
                // add has put into the queue.
                line += " " + std::string(1, char('a' + any(8)));
            }
            const std::string context = "seed " + std::to_string(seed) + " step " + std::to_string(step) + ": " + line;
            // The command itself may switch random, so the mode before it has to be kept. The
            // model applies only if random was off both before and after.
            const bool was_random = q.random();
            std::string result = queue_script::run(q, line);
            // An ACK is a fair answer to a wild command. "bad command" would mean the line was
            // built wrongly and the queue never saw it.
            ASSERT_NE(result, "bad command") << context;
            std::string why;
            ASSERT_TRUE(q.consistent(&why)) << context << ": " << why;
            // Ids keep their songs; new ids come only after the others.
            std::map<unsigned, std::string> now;
            for (const QueueItem &item : q.items()) {
                now[item.id] = item.file;
                auto it = song_of.find(item.id);
                // An id present before the command as well must still have its song. Only an id
                // that was absent counts as handed out anew.
                if (it != song_of.end()) {
                    ASSERT_EQ(it->second, item.file) << context << ": id " << item.id << " changed its song";
                } else {
                    auto last = handed_out_at.find(item.id);
                    if (last != handed_out_at.end()) {
                        // There are 31 ids and at most 8 of them are in use and skipped, so at
                        // least 23 hand-outs lie between two uses of the same id.
                        ASSERT_GE(handed_out - last->second, 4 * max_length - 1 - max_length)
                            << context << ": id " << item.id << " handed out again too soon";
                    }
                    handed_out_at[item.id] = ++handed_out;
                }
            }
            // Ids that have left are dropped here. If one returns it is taken for a new hand-out
            // and its distance is checked.
            song_of = now;
            // The list model, for the commands whose effect on positions is
            // certain.
            if (result.empty() && !was_random && !q.random() && c != "shuffle" && c != "follow" && c != "end" &&
                c != "next") {
                std::vector<std::string> w = queue_script::split(line, ' ');
                Range r;
                if (c == "add") {
                    std::vector<std::pair<unsigned, std::string>> added;
                    unsigned n = unsigned(queue_script::split(w[1], ',').size());
                    // The new songs are those with ids not in the model.
                    std::set<unsigned> old_ids;
                    for (auto &m : model) old_ids.insert(m.first);
                    // Looks for the first position holding an id the model does not know. The new
                    // songs must lie together from there, in a block of n; had they been
                    // scattered, the insert below would give a list that differs from the queue.
                    unsigned first = q.length();
                    for (unsigned p = 0; p < q.length(); ++p)
                        if (!old_ids.count(q.at(p).id)) {
                            first = p;
                            break;
                        }
                    for (unsigned p = first; p < first + n; ++p) added.emplace_back(q.at(p).id, q.at(p).file);
                    model.insert(model.begin() + first, added.begin(), added.end());
                } else if ((c == "delete") && queue_script::range(w[1], r)) {
                    // An open or overlong end is cut to the length of the model. Deleting at the
                    // very end succeeds and removes nothing, which the test of start against end
                    // allows for.
                    unsigned end = std::min<unsigned>(r.end, unsigned(model.size()));
                    if (r.start < end) model.erase(model.begin() + r.start, model.begin() + end);
                } else if (c == "deleteid") {
                    model.erase(std::remove_if(model.begin(), model.end(),
                                               [&](auto &m) { return m.first == std::stoul(w[1]); }),
                                model.end());
                } else if (c == "move" || c == "moveid") {
                    // The destination as the queue saw it: found from the
                    // moved block's new place.
                    if (c == "moveid") {
                        // The model still shows the order before the move, so this is the song's
                        // old position. The command succeeded, so the id is there to be found.
                        r.start = unsigned(std::find_if(model.begin(), model.end(),
                                                        [&](auto &m) { return m.first == std::stoul(w[1]); }) -
                                           model.begin());
                        r.end = r.start + 1;
                    } else {
                        queue_script::range(w[1], r);
                    }
                    std::vector<std::pair<unsigned, std::string>> block(model.begin() + r.start,
                                                                        model.begin() + r.end);
                    model.erase(model.begin() + r.start, model.begin() + r.end);
                    // Taken after the move, from the queue. Once the block is out of the model,
                    // its new first position is also the place to insert it: a b c d e with 0:2
                    // moved to 3 leaves c d e, and a goes in at 3. The comparison then checks the
                    // order of all the songs.
                    unsigned to = *q.position_of(block[0].first);
                    model.insert(model.begin() + to, block.begin(), block.end());
                } else if (c == "swap") {
                    // No bounds check is needed: a swap that succeeded named two positions inside
                    // the queue.
                    std::swap(model[std::stoul(w[1])], model[std::stoul(w[2])]);
                } else if (c == "swapid") {
                    auto with_id = [&](const std::string &id) {
                        return std::find_if(model.begin(), model.end(),
                                            [&](auto &m) { return m.first == std::stoul(id); });
                    };
                    std::iter_swap(with_id(w[1]), with_id(w[2]));
                } else if (c == "clear") {
                    model.clear();
                }
                std::vector<std::pair<unsigned, std::string>> actual;
                for (const QueueItem &item : q.items()) actual.emplace_back(item.id, item.file);
                // Consume and a deleted current song remove what the model
                // cannot know of: compare only after the commands above.
                if (c == "add" || c == "delete" || c == "deleteid" || c == "move" || c == "moveid" || c == "swap" ||
                    c == "swapid" || c == "clear") {
                    // Ids and paths are compared together, so two songs with the same path cannot
                    // change places unnoticed.
                    ASSERT_EQ(actual, model) << context;
                }
            }
            // The model is taken afresh from the queue after every step, including those it cannot
            // predict. Each command is thus judged by its own effect, and a command that fails or
            // is not modelled does not upset later ones.
            model.clear();
            for (const QueueItem &item : q.items()) model.emplace_back(item.id, item.file);
            // Saved and loaded back: the same queue.
            if (step % 25 == 0) {
                // The copy has another seed. If it drew a random order of its own instead of
                // reading the saved one, the next song would differ.
                Queue copy(max_length, seed + 1000);
                ASSERT_TRUE(copy.load_state(q.save_state(), &why)) << context << ": " << why;
                nlohmann::json a = nlohmann::json::parse(q.save_state()), b = nlohmann::json::parse(copy.save_state());
                // Loading counts as a change and moves the version on, so it is the one key that
                // may differ.
                a.erase("version");
                b.erase("version");
                ASSERT_EQ(a, b) << context;
                ASSERT_EQ(describe(copy), describe(q)) << context;
                ASSERT_EQ(copy.next_song(), q.next_song()) << context;
            }
        }
    }
}

// ---- The state file

namespace {

// A queue with something of everything: ids not in order, priorities,
// random mode with its order, options, and a song playing.
Queue busy_queue() {
    // The queue ends with six songs: one of the first six is deleted, g is added, consume takes
    // the song that "next" leaves, and the quoted path comes in. The cases below that name
    // position 6 or count 17 songs rest on this. EXPECT is used since gtest's ASSERT needs a
    // function that returns nothing.
    Queue q(16, 7);
    EXPECT_EQ(run_all(q, "add a,b,c,d,e,f; delete 1; add g 0; prio 7 3; repeat 1; single oneshot; consume 1; "
                         "random 1; play 4; next"),
              "");
    // A path with what JSON escapes and what it does not.
    EXPECT_FALSE(q.add({"Disc 1/\"Quoted\" \\ back\\slash/Grüße ♪ {x}: [y],"}, 1u));
    return q;
}

}  // namespace

TEST(QueueState, SavedAndLoadedBack) {
    Queue q = busy_queue();
    // A seed other than the 7 of busy_queue(), so that an equal random order can only come from
    // the file.
    Queue loaded(16, 99);
    std::string why;
    ASSERT_TRUE(loaded.load_state(q.save_state(), &why)) << why;
    EXPECT_EQ(describe(loaded), describe(q));
    EXPECT_EQ(ids(loaded), ids(q));
    EXPECT_EQ(loaded.next_song(), q.next_song());
    EXPECT_EQ(loaded.repeat(), q.repeat());
    EXPECT_EQ(loaded.random(), q.random());
    EXPECT_EQ(loaded.single(), q.single());
    EXPECT_EQ(loaded.consume(), q.consume());
    EXPECT_GT(loaded.version(), q.version()) << "a load is a change";
    for (unsigned p = 0; p < q.length(); ++p) EXPECT_EQ(loaded.at(p).priority, q.at(p).priority);
    // A load may alter the songs, the playback and the options at once, so clients waiting on any
    // of the three must be woken.
    EXPECT_EQ(loaded.take_changes(), unsigned(sub_playlist | sub_player | sub_options));
    // The same songs play next, in the same random order.
    q.set_repeat(false);
    loaded.set_repeat(false);
    EXPECT_EQ(play_through(loaded, 20), play_through(q, 20));
    // The same ids are handed out next.
    Queue again = busy_queue();
    Queue again_loaded(16, 5);
    ASSERT_TRUE(again_loaded.load_state(again.save_state(), &why)) << why;
    unsigned a = 0, b = 0;
    ASSERT_FALSE(again.add({"x"}, std::nullopt, &a));
    // The path is the same in both queues but the id comes from the saved count. Without that
    // count the loaded queue could give out an id that a client still connects with another song.
    ASSERT_FALSE(again_loaded.add({"x"}, std::nullopt, &b));
    EXPECT_EQ(a, b);
}

TEST(QueueState, RefusedFilesLeaveTheQueueAsItWas) {
    using json = nlohmann::json;
    // Each case below takes this valid state and breaks one thing in it, so that the reason given
    // can be tied to that one change.
    const std::string good = busy_queue().save_state();
    struct Case {
        const char *what;
        std::function<std::string()> text;
        const char *reason;
    } cases[] = {
        {"empty", [] { return ""; }, "empty"},
        {"garbage", [] { return std::string("\x7f" "ELF\x02\x01", 6); }, "torn or not JSON (at byte 1)"},
        {"another JSON", [] { return "[1, 2]"; }, "not a queue state file"},
        {"a number past a double", [] { return "{\"kind\": 9e99999}"; },
         "not JSON that a queue state can hold (a number out of range)"},
        {"another kind", [&] { json j = json::parse(good); j["kind"] = "lptbusd inventory"; return j.dump(); },
         "not a queue state file"},
        {"newer", [&] { json j = json::parse(good); j["format"] = 2; return j.dump(); },
         "written by a newer lptbusd (format 2, this one reads 1)"},
        {"no format", [&] { json j = json::parse(good); j.erase("format"); return j.dump(); }, "no format number"},
        {"format text", [&] { json j = json::parse(good); j["format"] = "1"; return j.dump(); }, "no format number"},
        {"unknown key", [&] { json j = json::parse(good); j["volume"] = 3; return j.dump(); },
         "unknown key 'volume'"},
        {"missing key", [&] { json j = json::parse(good); j.erase("current"); return j.dump(); }, "no current"},
        {"version 0", [&] { json j = json::parse(good); j["version"] = 0; return j.dump(); },
         "version is out of range"},
        {"version past the wrap", [&] { json j = json::parse(good); j["version"] = 2147483647u; return j.dump(); },
         "version is out of range"},
        {"version float", [&] { json j = json::parse(good); j["version"] = 1.5; return j.dump(); },
         "version is not a whole number"},
        {"next id 0", [&] { json j = json::parse(good); j["next_id"] = 0; return j.dump(); },
         "next_id is out of range"},
        {"repeat text", [&] { json j = json::parse(good); j["repeat"] = "yes"; return j.dump(); },
         "repeat is not true or false"},
        {"single 2", [&] { json j = json::parse(good); j["single"] = "2"; return j.dump(); },
         "single is not 0, 1 or oneshot"},
        {"state", [&] { json j = json::parse(good); j["state"] = "jump"; return j.dump(); },
         "state is not stop, play or pause"},
        {"id twice", [&] { json j = json::parse(good); j["songs"][1]["id"] = j["songs"][0]["id"]; return j.dump(); },
         "song 1: id"},
        {"id 0", [&] { json j = json::parse(good); j["songs"][2]["id"] = 0; return j.dump(); },
         "song 2: id is out of range"},
        {"id past the id space", [&] { json j = json::parse(good); j["songs"][2]["id"] = 64; return j.dump(); },
         "song 2: id is out of range"},
        {"prio 256", [&] { json j = json::parse(good); j["songs"][0]["prio"] = 256; return j.dump(); },
         "song 0: prio is out of range"},
        {"prio -1", [&] { json j = json::parse(good); j["songs"][0]["prio"] = -1; return j.dump(); },
         "song 0: prio is not a whole number"},
        {"empty path", [&] { json j = json::parse(good); j["songs"][0]["file"] = ""; return j.dump(); },
         "song 0: not a song's path"},
        {"line break in a path", [&] { json j = json::parse(good); j["songs"][0]["file"] = "a\nb"; return j.dump(); },
         "song 0: not a song's path"},
        {"song with more", [&] { json j = json::parse(good); j["songs"][0]["tag"] = "x"; return j.dump(); },
         "song 0 is not {id, file, prio}"},
        {"order twice", [&] { json j = json::parse(good); j["order"][0] = j["order"][1]; return j.dump(); },
         "the order names a song twice"},
        {"order short", [&] { json j = json::parse(good); j["order"].erase(0); return j.dump(); },
         "the order does not match the songs"},
        {"no order", [&] { json j = json::parse(good); j.erase("order"); return j.dump(); },
         "random without an order"},
        {"order without random", [&] { json j = json::parse(good); j["random"] = false; return j.dump(); },
         "an order without random"},
        {"current past the end", [&] { json j = json::parse(good); j["current"] = 6; return j.dump(); },
         "current is out of range"},
        {"playing nothing", [&] { json j = json::parse(good); j["current"] = nullptr; return j.dump(); },
         "playing without a current song"},
        {"too many songs", [&] {
             json j = json::parse(good);
             // Six songs and eleven more make 17. The ids 40 to 50 are unused and below 64, the
             // end of the id space for 16 places, so the songs are wrong only in their number.
             for (unsigned i = 0; i < 11; ++i) j["songs"].push_back(json{{"id", 40 + i}, {"file", "x"}, {"prio", 0}});
             // The order would no longer match the songs, and random without an order is refused
             // as well. Both go, which leaves the count as the one thing to refuse.
             j.erase("order");
             j["random"] = false;
             return j.dump();
         },
         "holds 17 songs, more than 16"},
    };
    for (const Case &c : cases) {
        Queue q(16, 1);
        ASSERT_EQ(run_all(q, "add p,q,r; play 1"), "");
        // The version is part of the picture: a refused load must not look like a change to
        // clients either.
        const std::string before = describe(q) + " | " + ids(q) + " | " + std::to_string(q.version());
        std::string why;
        EXPECT_FALSE(q.load_state(c.text(), &why)) << c.what;
        // The reason has to appear somewhere in the message, which may say more around it. A case
        // thus passes only if the file was refused for the fault it was given.
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
        EXPECT_EQ(describe(q) + " | " + ids(q) + " | " + std::to_string(q.version()), before) << c.what;
    }
    // Torn: every shorter piece of a good file is refused.
    Queue q(16, 1);
    std::string why;
    for (size_t n = 0; n + 1 < good.size(); ++n)
        ASSERT_FALSE(q.load_state(good.substr(0, n), &why)) << "accepted the first " << n << " bytes";
    // The same queue has refused all the pieces before, so this also shows that they left nothing
    // behind that stands in the way of a good file.
    EXPECT_TRUE(q.load_state(good, &why)) << why;
    // Nested all the way down (800 KB, within a long queue's bound): a
    // value that deep would overflow the stack when copied.
    Queue long_queue(1024, 1);
    std::string deep = good;
    const std::string kind = "\"lptbusd MPD queue\"";
    // If the text were not found, replace() would throw for a position past the end. This stops
    // with a clear failure instead.
    ASSERT_NE(deep.find(kind), std::string::npos);
    // The value of "kind" becomes 400000 opening and as many closing brackets. The rest is still a
    // well-formed state, so only the depth can be the reason for refusing it.
    deep.replace(deep.find(kind), kind.size(), std::string(400000, '[') + std::string(400000, ']'));
    EXPECT_FALSE(long_queue.load_state(deep, &why));
    // The whole message is compared, since the refusal must come from the depth limit and not from
    // the later finding that "kind" is not the expected text.
    EXPECT_EQ(why, "nested more than 16 levels deep");
    EXPECT_EQ(long_queue.length(), 0u);
}
