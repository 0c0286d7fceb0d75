// The inventory's logic by tables: the questions a scan asks of a changer
// whose magazine the test gives, the record it leaves, what it tells and
// when it asks to be kept; the answers it is refused, or never gets; and
// the inventory's file, read back and refused.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lptbusd/inventory.h"
#include "vocab/number.h"

using namespace lptbus;
using namespace lptbus::daemon;
using lptbus::state::Command;
using lptbus::state::Reply;
using lptbus::state::ReplyFrame;

namespace {

// A changer's magazine as the test gives it: slots, and each disc's track
// lengths. It answers as the changers do.
struct Changer {
    int slots = 4;        // what player_type says
    int real_slots = 0;   // what query_disc takes (0: slots)
    std::map<int, std::vector<int>> discs;
    std::string type_rest = "00000001";

    std::string type() const { return std::string(number_to_bits(int16_t(slots))) + type_rest; }

    ReplyFrame answer(const Question &q) const {
        ReplyFrame r;
        r.player = 1;
        int capacity = real_slots ? real_slots : slots;
        auto disc = discs.find(q.disc);
        switch (q.command) {
        case Command::player_type:
            r.reply = Reply::player_type;
            r.data = type();
            return r;
        case Command::query_disc:
        case Command::query_track:
            r.disc = q.disc;
            if (q.disc < 1 || q.disc > capacity) {
                r.reply = Reply::invalid_disc;
            } else if (disc == discs.end()) {
                r.reply = Reply::no_disc;
            } else if (q.command == Command::query_disc) {
                r.reply = Reply::disc_info;
                r.index = 1;
                r.track = int(disc->second.size());
                int total = 0;
                for (int s : disc->second) total += s;
                r.minutes = total / 60;
                r.seconds = total % 60;
            } else if (q.track < 1 || q.track > int(disc->second.size())) {
                r.reply = Reply::invalid_disc_or_track;
            } else {
                r.reply = Reply::track_info;
                r.track = q.track;
                r.minutes = disc->second[size_t(q.track - 1)] / 60;
                r.seconds = disc->second[size_t(q.track - 1)] % 60;
            }
            return r;
        default:
            r.reply = Reply::ignored;
            return r;
        }
    }
};

std::string text(const Question &q) {
    switch (q.command) {
    case Command::player_type: return "player_type";
    case Command::query_disc: return "query_disc " + std::to_string(q.disc);
    case Command::query_track: return "query_track " + std::to_string(q.disc) + " " + std::to_string(q.track);
    default: return "?";
    }
}

// The record of what `changer` holds, as a whole scan leaves it (learnt
// and scanned as given).
Magazine record_of(const Changer &changer, int64_t learnt, int64_t scanned) {
    Magazine m;
    m.slots = changer.slots;
    m.player_type = changer.type();
    m.scanned = scanned;
    for (int slot = 1; slot <= m.slots; ++slot) {
        MagazineDisc d;
        auto it = changer.discs.find(slot);
        if (it == changer.discs.end()) {
            d.slot = state::Disc::empty;
        } else {
            d.learnt = learnt;
            d.slot = state::Disc::present;
            d.tracks = int(it->second.size());
            d.first_track = 1;
            d.total_seconds = 0;
            for (int s : it->second) d.total_seconds += s;
            d.total_frame = 0;
            d.track_seconds = it->second;
        }
        m.discs[slot] = d;
    }
    return m;
}

// Asks and answers until nothing is left: the questions asked, and every
// answer's flags or'ed.
struct Asked {
    std::vector<std::string> asked;
    uint32_t changes = 0;
    int saves = 0;
};

Asked run(Inventory &inv, const Changer &changer, int current_disc = 0, int64_t now = 1000) {
    Asked r;
    for (int n = 0; n < 10000; ++n) {
        std::optional<Question> q = inv.next(current_disc, now);
        if (!q) break;
        r.asked.push_back(text(*q));
        now += 100;
        uint32_t c = inv.answer(*q, changer.answer(*q), now, 1700000000 + now / 1000);
        r.changes |= c;
        r.saves += (c & Inventory::save) != 0;
    }
    return r;
}

std::vector<std::string> words(std::initializer_list<const char *> list) { return {list.begin(), list.end()}; }

const Changer two_discs = {4, 0, {{1, {60, 70}}, {3, {100}}}};

}  // namespace

TEST(Inventory, ScansAskWhatIsNotKnownInOrder) {
    Changer swapped = two_discs;
    swapped.discs[3] = {30, 40, 50};  // another disc in slot 3
    Changer bigger = two_discs;
    bigger.slots = 6;
    Magazine half = record_of(two_discs, 1600000000, 1600000100);
    half.discs[1].track_seconds = {60, -1};  // a length not known yet
    struct Case {
        const char *what;
        std::optional<Magazine> kept;
        Changer changer;
        ScanKind kind;
        int slot;
        int current_disc;
        std::vector<std::string> asked;
        uint32_t told;  // of discs_changed, lengths_changed, foreign
    } cases[] = {
        {"nothing known: every slot, then every track", std::nullopt, two_discs, ScanKind::update, 0, 0,
         words({"player_type", "query_disc 1", "query_disc 2", "query_disc 3", "query_disc 4", "query_track 1 1",
                "query_track 1 2", "query_track 3 1"}),
         Inventory::discs_changed | Inventory::lengths_changed},
        {"all known: every slot checked, no track", record_of(two_discs, 1, 2), two_discs, ScanKind::update, 0, 0,
         words({"player_type", "query_disc 1", "query_disc 2", "query_disc 3", "query_disc 4"}), 0},
        {"a length not known: asked after the slots", half, two_discs, ScanKind::update, 0, 0,
         words({"player_type", "query_disc 1", "query_disc 2", "query_disc 3", "query_disc 4", "query_track 1 2"}),
         Inventory::lengths_changed},
        {"another disc in a slot: its tracks anew", record_of(two_discs, 1, 2), swapped, ScanKind::update, 0, 0,
         words({"player_type", "query_disc 1", "query_disc 2", "query_disc 3", "query_disc 4", "query_track 3 1",
                "query_track 3 2", "query_track 3 3"}),
         Inventory::discs_changed | Inventory::lengths_changed},
        {"rescan: everything again", record_of(two_discs, 1, 2), two_discs, ScanKind::rescan, 0, 0,
         words({"player_type", "query_disc 1", "query_disc 2", "query_disc 3", "query_disc 4", "query_track 1 1",
                "query_track 1 2", "query_track 3 1"}),
         Inventory::lengths_changed},
        {"another magazine: all forgotten and asked", record_of(two_discs, 1, 2), bigger, ScanKind::update, 0, 0,
         words({"player_type", "query_disc 1", "query_disc 2", "query_disc 3", "query_disc 4", "query_disc 5",
                "query_disc 6", "query_track 1 1", "query_track 1 2", "query_track 3 1"}),
         Inventory::discs_changed | Inventory::lengths_changed | Inventory::foreign},
        {"one slot", std::nullopt, two_discs, ScanKind::update, 3, 0,
         words({"player_type", "query_disc 3", "query_track 3 1"}), Inventory::discs_changed | Inventory::lengths_changed},
        {"one slot, rescanned", record_of(two_discs, 1, 2), two_discs, ScanKind::rescan, 1, 0,
         words({"player_type", "query_disc 1", "query_track 1 1", "query_track 1 2"}), Inventory::lengths_changed},
        {"a slot past the magazine: nothing but the type", std::nullopt, two_discs, ScanKind::update, 9, 0,
         words({"player_type"}), 0},
        {"a path of no slot: nothing", std::nullopt, two_discs, ScanKind::update, -1, 0, {}, 0},
        {"the disc in the drive first, asked once", std::nullopt, two_discs, ScanKind::update, 0, 3,
         words({"player_type", "query_disc 3", "query_track 3 1", "query_disc 1", "query_disc 2", "query_disc 4",
                "query_track 1 1", "query_track 1 2"}),
         Inventory::discs_changed | Inventory::lengths_changed},
        {"fewer slots than it says: those past go", std::nullopt, {4, 2, {{1, {60}}}}, ScanKind::update, 0, 0,
         words({"player_type", "query_disc 1", "query_disc 2", "query_disc 3", "query_track 1 1"}),
         Inventory::discs_changed | Inventory::lengths_changed},
    };
    for (const Case &k : cases) {
        Inventory inv;
        if (k.kept) inv.restore(*k.kept);
        uint32_t started = 0;
        EXPECT_EQ(inv.start(k.kind, k.slot, 1000, &started), 1u) << k.what;
        EXPECT_TRUE(started & Inventory::scan_started) << k.what;
        Asked r = run(inv, k.changer, k.current_disc);
        r.changes |= started;
        EXPECT_EQ(r.asked, k.asked) << k.what;
        EXPECT_EQ(r.changes & (Inventory::discs_changed | Inventory::lengths_changed | Inventory::foreign), k.told)
            << k.what;
        EXPECT_TRUE(r.changes & Inventory::scan_ended) << k.what;
        EXPECT_FALSE(inv.scanning()) << k.what;
        EXPECT_FALSE(inv.unfinished()) << k.what;
        // A whole scan of everything leaves the changer's magazine, each
        // disc learnt when it was found to be new.
        if (k.slot == 0) {
            Magazine want = record_of(k.changer, 0, inv.magazine().scanned);
            Magazine got = inv.magazine();
            if (k.changer.real_slots) {
                want.slots = k.changer.real_slots;
                want.discs.erase(want.discs.upper_bound(want.slots), want.discs.end());
            }
            for (auto &d : got.discs) d.second.learnt = 0;
            for (auto &d : want.discs) d.second.learnt = 0;
            EXPECT_EQ(got, want) << k.what;
            EXPECT_GT(inv.magazine().scanned, 1700000000) << k.what;
        }
    }
}

// Kept when it is worth it: once the magazine's identity is learnt, at the
// end of the discs phase, for each disc known whole, and at the end; never
// for every track.
TEST(Inventory, KeptAfterEachDiscNotEachTrack) {
    Changer changer{20, 0, {}};
    for (int slot = 1; slot <= 20; slot += 2) changer.discs[slot] = std::vector<int>(12, 200);
    Inventory inv;
    uint32_t c = 0;
    inv.start(ScanKind::update, 0, 0, &c);
    Asked r = run(inv, changer);
    EXPECT_EQ(r.asked.size(), 1u + 20 + 10 * 12);
    EXPECT_EQ(r.saves, 1 + 1 + 10);  // the end falls on the last disc's last track
    EXPECT_EQ(inv.magazine().present(), 10);
    EXPECT_EQ(inv.magazine().known_seconds(), 10 * 12 * 200);
}

// Progress: the slots, then the discs, done and of how many; the questions
// left come down to none, and the time left follows the pace so far.
TEST(Inventory, ProgressAndTimeLeft) {
    Inventory inv;
    uint32_t c = 0;
    inv.start(ScanKind::update, 0, 0, &c);
    const ScanProgress &p = inv.progress();
    EXPECT_EQ(p.job, 1u);
    EXPECT_EQ(p.phase, ScanProgress::Phase::discs);
    EXPECT_EQ(p.ms_left, -1);
    struct Step {
        std::string question;
        ScanProgress::Phase phase;
        int slots_done, slots, discs_done, discs, left;
    } steps[] = {
        // Before player_type: the usual ten slots of ten tracks.
        {"player_type", ScanProgress::Phase::discs, 0, 4, 0, 0, 44},
        {"query_disc 1", ScanProgress::Phase::discs, 1, 4, 0, 1, 3 + 2 + 2 * 3},
        {"query_disc 2", ScanProgress::Phase::discs, 2, 4, 0, 1, 2 + 3 + 3},
        {"query_disc 3", ScanProgress::Phase::discs, 3, 4, 0, 2, 1 + 3 + 2},
        {"query_disc 4", ScanProgress::Phase::tracks, 4, 4, 0, 2, 3},
        {"query_track 1 1", ScanProgress::Phase::tracks, 4, 4, 0, 2, 2},
        {"query_track 1 2", ScanProgress::Phase::tracks, 4, 4, 1, 2, 1},
    };
    int64_t now = 0;
    for (const Step &s : steps) {
        std::optional<Question> q = inv.next(0, now);
        ASSERT_TRUE(q);
        EXPECT_EQ(text(*q), s.question);
        inv.answer(*q, two_discs.answer(*q), now += 200, 1700000000);
        EXPECT_EQ(p.phase, s.phase) << s.question;
        EXPECT_EQ(p.slots_done, s.slots_done) << s.question;
        EXPECT_EQ(p.slots, s.slots) << s.question;
        EXPECT_EQ(p.discs_done, s.discs_done) << s.question;
        EXPECT_EQ(p.discs, s.discs) << s.question;
        EXPECT_EQ(p.questions_left, s.left) << s.question;
        EXPECT_EQ(p.ms_left, 200 * s.left) << s.question;
    }
    std::optional<Question> last = inv.next(0, now);
    ASSERT_TRUE(last);
    EXPECT_EQ(text(*last), "query_track 3 1");
    EXPECT_TRUE(inv.answer(*last, two_discs.answer(*last), now + 200, 1700000000) & Inventory::scan_ended);
    EXPECT_EQ(p.job, 0u);
    EXPECT_EQ(inv.ended().job, 1u);
    EXPECT_EQ(inv.ended().questions_done, 8);
    EXPECT_EQ(inv.ended().questions_left, 0);
}

// A refusal (`error`: the changer is off or busy), or a question that
// failed while the player is not silent (a garbled answer, a line too busy
// to send on), is asked again a second later, twice; the third in a row
// ends the scan unfinished. Silence ends it at once. Either way what was
// learnt stays, and the next scan asks the rest.
TEST(Inventory, RefusedOrUnanswered) {
    enum Outcome { refused, failed, silent };
    struct Case {
        const char *what;
        std::vector<Outcome> outcomes;  // of query_disc 2, before its answer
        bool whole;
        std::vector<int64_t> asked_at;  // when query_disc 2 is asked
    } cases[] = {
        {"refused once", {refused}, true, {1000, 2100}},
        {"refused twice", {refused, refused}, true, {1000, 2100, 3200}},
        {"refused three times: unfinished", {refused, refused, refused}, false, {1000, 2100, 3200}},
        {"failed once", {failed}, true, {1000, 2100}},
        {"failed, refused, failed: unfinished", {failed, refused, failed}, false, {1000, 2100, 3200}},
        {"no answer: unfinished at once", {silent}, false, {1000}},
    };
    for (const Case &k : cases) {
        Inventory inv;
        uint32_t c = 0;
        inv.start(ScanKind::update, 0, 0, &c);
        int64_t now = 0;
        std::vector<int64_t> asked_at;
        size_t tried = 0;
        bool ended = false;
        for (int n = 0; n < 100 && !ended; ++n) {
            std::optional<Question> q = inv.next(0, now);
            if (!q) {
                if (inv.retry_at() == INT64_MAX) break;
                EXPECT_GT(inv.retry_at(), now) << k.what;
                now = inv.retry_at();
                continue;
            }
            if (text(*q) == "query_disc 2") asked_at.push_back(now);
            std::optional<ReplyFrame> reply = two_discs.answer(*q);
            std::optional<Outcome> outcome;
            if (text(*q) == "query_disc 2" && tried < k.outcomes.size()) outcome = k.outcomes[tried++];
            if (outcome == refused) reply->reply = Reply::error;
            if (outcome == silent) reply.reset();
            if (q->command == Command::query_disc && q->disc == 1) now = 900;
            now += 100;
            uint32_t changes =
                outcome == failed ? inv.failed(*q, now, 1700000000) : inv.answer(*q, reply, now, 1700000000);
            ended = changes & Inventory::scan_ended;
        }
        EXPECT_TRUE(ended) << k.what;
        EXPECT_EQ(inv.ended_whole(), k.whole) << k.what;
        EXPECT_EQ(inv.unfinished(), !k.whole) << k.what;
        EXPECT_EQ(asked_at, k.asked_at) << k.what;
        EXPECT_EQ(inv.magazine().scanned >= 0, k.whole) << k.what;
        ASSERT_TRUE(inv.magazine().disc(1)) << k.what;
        EXPECT_EQ(inv.magazine().disc(1)->slot, state::Disc::present) << k.what;
        if (!k.whole) {
            // The next scan asks what is left.
            inv.start(ScanKind::update, 0, now, &c);
            Asked r = run(inv, two_discs, 0, now);
            EXPECT_EQ(r.asked, words({"player_type", "query_disc 1", "query_disc 2", "query_disc 3", "query_disc 4",
                                      "query_track 1 1", "query_track 1 2", "query_track 3 1"}))
                << k.what;
        }
    }
}

// Requests while a scan runs wait as one scan, which asks what each would
// (the lengths again only of the slot rescanned) and keeps the first one's
// number; each request has its own number, as MPD's update answers.
TEST(Inventory, RequestsWhileScanningWaitAsOne) {
    Inventory inv;
    inv.restore(record_of(two_discs, 1, 2));
    uint32_t c = 0;
    EXPECT_EQ(inv.start(ScanKind::update, 1, 0, &c), 1u);
    EXPECT_EQ(inv.start(ScanKind::update, 4, 0, &c), 2u);
    EXPECT_EQ(inv.start(ScanKind::rescan, 3, 0, &c), 3u);
    EXPECT_EQ(inv.progress().job, 1u);
    std::vector<std::string> asked;
    std::vector<std::pair<unsigned, unsigned>> ended;
    for (int64_t now = 0; auto q = inv.next(0, now); now += 10) {
        asked.push_back(text(*q));
        uint32_t changes = inv.answer(*q, two_discs.answer(*q), now, 1700000000);
        if (changes & Inventory::scan_ended) ended.emplace_back(inv.ended().job, inv.ended().last_job);
        if (changes & Inventory::scan_started) {
            EXPECT_EQ(inv.progress().job, 2u);
            EXPECT_EQ(inv.progress().last_job, 3u);
            EXPECT_TRUE(inv.progress().rescan);
        }
    }
    EXPECT_EQ(asked, words({"player_type", "query_disc 1", "player_type", "query_disc 3", "query_disc 4",
                            "query_track 3 1"}));
    EXPECT_EQ(ended, (std::vector<std::pair<unsigned, unsigned>>{{1, 1}, {2, 3}}));
    EXPECT_EQ(inv.start(ScanKind::update, 0, 0, &c), 4u);
}

// Outside a scan only the disc in the drive is asked about, and what it
// cannot tell is not asked again.
TEST(Inventory, TheDiscInTheDriveOutsideAScan) {
    Changer changer = two_discs;
    changer.discs[3] = {100, 0};
    Inventory inv;
    EXPECT_FALSE(inv.next(0, 0));
    Asked r = run(inv, changer, 3);
    EXPECT_EQ(r.asked, words({"query_disc 3", "query_track 3 1", "query_track 3 2"}));
    EXPECT_TRUE(r.changes & Inventory::save);
    EXPECT_FALSE(r.changes & Inventory::scan_started);
    // A track that the changer says is not there is left unknown.
    Inventory inv2;
    Changer short_one = two_discs;
    inv2.answer({Command::query_disc, 1, 0}, two_discs.answer({Command::query_disc, 1, 0}), 0, 1);
    short_one.discs[1] = {60};
    Asked r2 = run(inv2, short_one, 1);
    EXPECT_EQ(r2.asked, words({"query_track 1 1", "query_track 1 2"}));
    EXPECT_FALSE(inv2.next(1, 0));
}

TEST(InventoryFile, ReadBackWhole) {
    Magazine m = record_of(two_discs, 1600000000, 1600000100);
    m.discs[1].track_seconds[1] = -1;
    m.discs[3].total_frame = 33;
    m.discs.erase(4);  // not known
    std::string error;
    std::optional<Magazine> back = read_inventory(inventory_text(2, m), 2, &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, m);
    EXPECT_EQ(inventory_file(2), "inventory-2.json");
}

TEST(InventoryFile, RefusedWhenNotWhole) {
    const std::string good = inventory_text(1, record_of(two_discs, 5, 6));
    auto with = [&](const std::string &from, const std::string &to) {
        std::string s = good;
        size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? s : s.replace(at, from.size(), to);
    };
    struct Case {
        std::string text, error;
    } cases[] = {
        {"", "not JSON (cut short or damaged)"},
        {good.substr(0, good.size() / 2), "not JSON (cut short or damaged)"},
        {"[1,2]", "not an inventory"},
        {with("\"lptbus\":\"inventory\"", "\"lptbus\":\"queue\""), "not an inventory"},
        {with("\"version\":1", "\"version\":0"), "version 0, not 1"},
        {with("\"version\":1", "\"version\":\"1\""), "\"version\" is not a whole number"},
        {with("\"player\":1", "\"player\":2"), "of player 2, not 1"},
        {with("\"slots\":4", "\"slots\":0"), "\"slots\" is 0, not 1 to 201"},
        {with("\"slots\":4", "\"slots\":2"), "empty: slot 4 is not one of the 2"},
        {with("\"empty\":[2,4]", "\"empty\":[2,2]"), "empty: slot 2 is given twice"},
        {with("\"empty\":[2,4]", "\"empty\":[1,4]"), "discs: slot 1 is given twice"},
        {with("\"empty\":[2,4]", "\"empty\":4"), "\"empty\" is not a list"},
        {with("\"player_type\":\"", "\"player_type\":\"x"), "\"player_type\" is not a bit string"},
        {with("\"lengths\":[60,70]", "\"lengths\":[60]"), "disc 1: 1 lengths for 2 tracks"},
        {with("\"lengths\":[60,70]", "\"lengths\":[60,-2]"), "disc 1: a length is -2, not -1 to 12119"},
        {with("\"lengths\":[60,70]", "\"lengths\":[60,7.5]"), "disc 1: a length is 7.5, not -1 to 12119"},
        {with("\"tracks\":2", "\"tracks\":202"), "disc 1: \"tracks\" is 202, not 0 to 201"},
        {with("\"scanned\":6", "\"scanned\":18446744073709551615"),
         "\"scanned\" is 18446744073709551615, not -1 to 9223372036854775807"},
        {with(",\"total\":130", ""), "disc 1: no \"total\""},
        {with("\"empty\":[2,4]", "\"empty\":[[2],4]"), "empty: a list is not a slot"},
        {with("\"slot\":1", "\"slot\":{\"n\":1}"), "discs: an object is not a slot"},
        {with("\"lengths\":[60,70]", "\"lengths\":[60,\"70\"]"), "disc 1: a length is a string, not -1 to 12119"},
        // Nested all the way down (800 KB, within the file's limit): a value
        // that deep would overflow the stack when copied or written.
        {with("\"empty\":[2,4]", "\"empty\":" + std::string(400000, '[') + std::string(400000, ']')),
         "nested more than 16 levels deep"},
        {with("\"lengths\":[60,70]", "\"lengths\":[60," + std::string(16, '[') + std::string(16, ']') + "]"),
         "nested more than 16 levels deep"},
        {with("\"lengths\":[60,70]", "\"lengths\":[60," + std::string(12, '[') + std::string(12, ']') + "]"),
         "disc 1: a length is a list, not -1 to 12119"},
        {with("\"player_type\":\"", "\"player_type\":\"" + std::string(100, '[') + "\",\"x\":\""),
         "\"player_type\" is not a bit string"},
    };
    for (const Case &k : cases) {
        std::string error;
        EXPECT_FALSE(read_inventory(k.text, 1, &error)) << k.text;
        EXPECT_EQ(error, k.error) << k.text;
    }
}
