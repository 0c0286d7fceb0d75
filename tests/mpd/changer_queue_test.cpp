// The queue played on a changer, in process: the MPD front end's player on
// the simulated line with the real simulated changer and its virtual clock
// (sim_core.h), a session in front as a client's connection.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>

#include "lptbusd/mpd/changer_player.h"
#include "lptbusd/mpd/front_end.h"
#include "lptbusd/mpd/session.h"
#include "lptbusd/store.h"
#include "sim_core.h"

using namespace lptbus;
using namespace lptbus::mpd;
using state::Command;

namespace {

// Disc 1: four tracks of 3 s; disc 2: three of 2 s; slots 3 and 4 empty.
std::shared_ptr<const sim::Magazine> short_tracks() {
    auto m = std::make_shared<sim::Magazine>(4);
    m->slot(1).lengths = {3, 3, 3, 3};
    m->slot(2).lengths = {2, 2, 2};
    return m;
}

// The same discs with tracks of a minute: long enough for a button to be
// pressed well before a track's end.
std::shared_ptr<const sim::Magazine> long_tracks() {
    auto m = std::make_shared<sim::Magazine>(4);
    m->slot(1).lengths = {60, 60, 60, 60};
    m->slot(2).lengths = {60, 60, 60};
    return m;
}

// A state folder of the test's own, as lptbusd's, removed at its end.
struct StateFolder {
    std::string path;  // the test's folder; the state folder is its "state"
    std::unique_ptr<Store> store;
    std::string error;  // why the store could not be opened
    StateFolder() {
        const char *tmp = std::getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/mpd-queue-XXXXXX";
        if (!mkdtemp(&path[0])) {
            path.clear();
            error = "no folder for the test";
            return;
        }
        store = Store::open(StateLocation{path + "/state", false, {}}, &error);
    }
    ~StateFolder() {
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
};

// The files of a folder written, as the store writes every file: to a
// temporary made anew, then renamed into place (counted by inotify; the
// temporaries' events between keep it from merging the renames into one).
struct Writes {
    int fd;
    explicit Writes(const std::string &folder) : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0) << folder;
    }
    ~Writes() { close(fd); }
    // How often `name` was written since the last call.
    unsigned of(const std::string &name) {
        unsigned n = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < got;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
                n += (e->mask & IN_MOVED_TO) && e->len > 0 && name == e->name;
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        return n;
    }
};

struct OnTheLine {
    SimCore core;
    std::unique_ptr<ChangerPlayer> player;
    SessionConfig config;
    std::unique_ptr<Session> session;
    daemon::Core::Id listener = 0, inventory_listener = 0;
    std::vector<std::string> logged;

    explicit OnTheLine(Store *store = nullptr, std::shared_ptr<const sim::Magazine> magazine = short_tracks())
        : core(std::move(magazine)) {
        core.store_ = store;
        start();
        // The player's scan of the magazine.
        core.run_until(3000);
    }
    // A player of its own, as lptbusd has at start.
    void start() {
        player = std::make_unique<ChangerPlayer>(core, 1, nullptr);
        player->set_log([this](const std::string &line) { logged.push_back(line); });
        player->restore();
        session = std::make_unique<Session>(*player, config);
        player->set_notify([this](unsigned s) { session->notify(s); });
        listener = core.on_change([this](int n, uint32_t changes) {
            if (n == 1)
                session->notify(player->changed(changes));
        });
        inventory_listener = core.on_inventory([this](int, uint32_t changes) {
            session->notify(player->inventory_changed(changes));
        });
        if (core.model().player(1).answers)
            session->notify(player->changed(state::change_presence));
        take();
    }
    // lptbusd gone (killed: nothing runs at its end).
    void stop() {
        core.forget_commands();
        core.remove_listener(listener);
        core.remove_listener(inventory_listener);
        session.reset();
        player.reset();
    }
    std::string take() {
        std::string out(session->output());
        session->sent(out.size());
        return out;
    }
    // The answer to one request line, once it has come.
    std::string say(const std::string &line) {
        std::string out;
        session->receive(line + "\n");
        core.run_while_not([&] {
            out += take();
            return (out.size() >= 3 && out.compare(out.size() - 3, 3, "OK\n") == 0) ||
                   out.find("ACK [") != std::string::npos;
        });
        return out;
    }
    // A field of `status`, "" when it is not there.
    std::string status(const std::string &key) {
        std::string s = "\n" + say("status");
        size_t at = s.find("\n" + key + ": ");
        if (at == std::string::npos)
            return "";
        size_t from = at + key.size() + 3;
        return s.substr(from, s.find('\n', from) - from);
    }
    // The queue as "1/1 *2/3": disc/track of each song, the current one
    // starred.
    std::string queue() {
        std::string out;
        const Queue &q = player->queue();
        for (unsigned i = 0; i < q.length(); ++i) {
            const std::string &f = q.at(i).file;  // "Disc 001/Track 01"
            out += std::string(out.empty() ? "" : " ") + (q.current() == i ? "*" : "") +
                   std::to_string(std::stoi(f.substr(5, 3))) + "/" + std::to_string(std::stoi(f.substr(15)));
        }
        return out;
    }
    // What the changer plays: "playing 1/3", "stopped".
    std::string changer() {
        const state::Player &p = core.model().player(1);
        if (p.play == state::Play::stopped)
            return "stopped";
        return std::string(p.play == state::Play::playing ? "playing " : "paused ") + std::to_string(p.disc) + "/" +
               std::to_string(p.track);
    }
};

// "1/2" for Disc 001/Track 02.
std::string place(const std::pair<int, int> &p) { return std::to_string(p.first) + "/" + std::to_string(p.second); }

std::string places(const std::vector<std::pair<int, int>> &list) {
    std::string out;
    for (auto &p : list)
        out += (out.empty() ? "" : " ") + place(p);
    return out;
}

// The `time` frames of the changer between the ith `playing` reply and
// the next command of lptbusd's: how long a stray track played, in
// seconds of its time code.
int seconds_after(const SimCore &core, size_t ith_playing) {
    size_t seen = 0;
    int seconds = 0;
    bool counting = false;
    for (auto &h : core.heard) {
        if (h.frame.kind == state::Frame::Kind::reply && h.frame.reply.reply == state::Reply::playing && seen++ == ith_playing)
            counting = true;
        else if (counting && h.own)
            return seconds;
        else if (counting && h.frame.kind == state::Frame::Kind::reply && h.frame.reply.reply == state::Reply::time)
            ++seconds;
    }
    return seconds;
}

}  // namespace

// A queue of songs from two discs plays exactly in its order: the first
// with play_dt; a song that is the changer's own next track is left to it;
// any other gets its play_dt as soon as the changer moves on by itself,
// which cuts the changer's own track off before its first second; after
// the queue's last song the changer is stopped.
TEST(QueueOnTheChanger, SongsOfTwoDiscsPlayInTheQueuesOrder) {
    OnTheLine c;
    for (const char *song : {"Disc 001/Track 02", "Disc 001/Track 03", "Disc 002/Track 01", "Disc 001/Track 04",
                             "Disc 002/Track 02"})
        ASSERT_EQ(c.say("add " + quote(song)), "OK\n") << song;
    EXPECT_EQ(c.say("play"), "OK\n");
    EXPECT_EQ(c.changer(), "playing 1/2");
    c.core.run_until(c.core.now_ms() + 20000);
    // The changer's own moves: to 1/3 (the queue's next), to 1/4, 2/2 and
    // 2/3 (not), and the stop after disc 1's last track; then lptbusd's
    // stop after the queue's end.
    EXPECT_EQ(places(c.core.played()), "1/2 1/3 1/4 2/1 2/2 1/4 2/2 2/3");
    EXPECT_EQ(c.core.sent("play_dt"),
              (std::vector<std::string>{"play_dt 1 2", "play_dt 2 1", "play_dt 1 4", "play_dt 2 2"}));
    EXPECT_EQ(c.core.sent("stop"), std::vector<std::string>{"stop"});
    for (size_t stray : {2u, 4u, 7u})
        EXPECT_EQ(seconds_after(c.core, stray), 0) << "the changer's own " << places({c.core.played()[stray]});
    EXPECT_EQ(c.changer(), "stopped");
    EXPECT_EQ(c.status("state"), "stop");
    EXPECT_EQ(c.status("song"), "");
    EXPECT_EQ(c.queue(), "1/2 1/3 2/1 1/4 2/2");
}

// repeat, random, single and consume are the queue's, over songs of both
// discs: what plays, and what the changer is told.
TEST(QueueOnTheChanger, TheOptionsAreTheQueues) {
    struct Case {
        const char *what;
        std::vector<std::string> setup;  // after the songs are added
        int64_t run_ms;
        const char *played;  // the changer's `playing` replies, in order
        const char *queue;   // afterwards
        const char *state;
    } cases[] = {
        // 2/3 is its disc's last: the changer stops, and disc 1 follows.
        {"repeat", {"repeat 1", "play 1"}, 8000, "2/3 1/1 1/2 2/3", "1/1 *2/3", "play"},
        {"single: the next song waits paused at its start", {"single 1", "play 0"}, 6000, "1/1 1/2", "1/1 *2/3",
         "pause"},
        {"single with repeat: the song again", {"single 1", "repeat 1", "play 1"}, 5000, "2/3 2/3 2/3", "1/1 *2/3",
         "play"},
        {"consume: each song heard goes", {"consume 1", "play 0"}, 7000, "1/1 1/2 2/3", "", "stop"},
    };
    for (const Case &k : cases) {
        OnTheLine c;
        ASSERT_EQ(c.say("add \"Disc 001/Track 01\""), "OK\n");
        ASSERT_EQ(c.say("add \"Disc 002/Track 03\""), "OK\n");
        for (const std::string &line : k.setup)
            ASSERT_EQ(c.say(line), "OK\n") << k.what << ": " << line;
        c.core.run_until(c.core.now_ms() + k.run_ms);
        EXPECT_EQ(places(c.core.played()), k.played) << k.what;
        EXPECT_EQ(c.queue(), k.queue) << k.what;
        EXPECT_EQ(c.status("state"), k.state) << k.what;
    }
    // random: each song once, whatever the changer would play next.
    OnTheLine c;
    ASSERT_EQ(c.say("add \"Disc 001\""), "OK\n");
    ASSERT_EQ(c.say("add \"Disc 002\""), "OK\n");
    ASSERT_EQ(c.say("random 1"), "OK\n");
    ASSERT_EQ(c.say("play"), "OK\n");
    std::vector<std::string> order;
    const Queue &q = c.player->queue();
    for (int64_t until = c.core.now_ms() + 40000; c.core.now_ms() < until && q.state() != PlayState::stop;) {
        c.core.run_until(c.core.now_ms() + 100);
        if (q.current() && (order.empty() || order.back() != q.at(*q.current()).file))
            order.push_back(q.at(*q.current()).file);
        // Once lptbusd is done, the changer plays the queue's song.
        if (q.state() == PlayState::play && c.core.queued() == 0 && c.core.model().player(1).loading_disc == 0) {
            EXPECT_EQ(c.changer(), "playing " + c.queue().substr(c.queue().find('*') + 1, 3)) << c.queue();
        }
    }
    EXPECT_EQ(order.size(), 7u);
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), 7u);
    EXPECT_EQ(c.status("state"), "stop");
}

// The changer's buttons rule: whoever makes the changer play, the queue
// shows it. A song the queue holds becomes current; one it does not hold
// joins the queue just after the current song; a pause or a stop on the
// changer pauses or stops the queue. Nothing is sent to take it back.
TEST(QueueOnTheChanger, TheChangersOwnChoiceRules) {
    OnTheLine c(nullptr, long_tracks());
    ASSERT_EQ(c.say("add \"Disc 001/Track 01\""), "OK\n");
    ASSERT_EQ(c.say("add \"Disc 001/Track 02\""), "OK\n");
    ASSERT_EQ(c.say("play 0"), "OK\n");
    struct Step {
        const char *what;
        Command command;
        int a, b;
        const char *changer;
        const char *queue;
        const char *state;
    } steps[] = {
        {"a song not in the queue", Command::play_dt, 2, 2, "playing 2/2", "1/1 *2/2 1/2", "play"},
        {"the changer's next track", Command::next_track, 0, 0, "playing 2/3", "1/1 2/2 *2/3 1/2", "play"},
        {"a song the queue holds", Command::play_dt, 1, 1, "playing 1/1", "*1/1 2/2 2/3 1/2", "play"},
        {"pause", Command::pause, 0, 0, "paused 1/1", "*1/1 2/2 2/3 1/2", "pause"},
        {"play", Command::play, 0, 0, "playing 1/1", "*1/1 2/2 2/3 1/2", "play"},
        {"stop", Command::stop, 0, 0, "stopped", "*1/1 2/2 2/3 1/2", "stop"},
    };
    // What lptbusd sends that makes the changer play: nothing here.
    auto playback = [&] {
        size_t n = 0;
        for (const char *word : {"play_dt", "pause_dt", "play", "pause", "stop"})
            n += c.core.sent(word).size();
        return n;
    };
    const size_t before = playback();
    for (const Step &s : steps) {
        c.core.other(s.command, s.a, s.b);
        c.core.run_until(c.core.now_ms() + 1500);
        EXPECT_EQ(c.changer(), s.changer) << s.what;
        EXPECT_EQ(c.queue(), s.queue) << s.what;
        EXPECT_EQ(c.status("state"), s.state) << s.what;
        EXPECT_EQ(playback(), before) << s.what;
    }
}

// A play_dt that the changer refuses (its disc was taken out): the command
// fails with the changer's answer, and the queue shows what the changer
// does instead.
TEST(QueueOnTheChanger, ARefusedSongLeavesTheQueueOnWhatTheChangerPlays) {
    OnTheLine c;
    ASSERT_EQ(c.say("add \"Disc 001/Track 01\""), "OK\n");
    // A path of the library's form for a slot the magazine leaves empty
    // (a song of a state file from before the disc was taken out).
    std::string state = c.player->queue().save_state();
    c.player->queue().add({"Disc 003/Track 01"}, std::nullopt);
    ASSERT_EQ(c.say("play 0"), "OK\n");
    EXPECT_EQ(c.say("play 1"), "ACK [52@0] {play} play_dt: the changer answered no_disc\n");
    EXPECT_EQ(c.changer(), "playing 1/1");
    EXPECT_EQ(c.queue(), "*1/1 3/1");
    EXPECT_EQ(c.status("state"), "play");
    EXPECT_EQ(c.status("error"), "the changer answered no_disc");
    // The next song that starts ends the error.
    ASSERT_EQ(c.say("play 0"), "OK\n");
    EXPECT_EQ(c.status("error"), "");
}

// What the user made is in the state folder after every change, before
// the command is answered: a player started anew on the same folder (as
// lptbusd after a kill -9) has the queue, its options and the stored
// playlists; what the changer plays then decides the current song.
TEST(QueueOnTheChanger, TheQueueOutlivesAKillAndTheChangerDecidesWhatIsCurrent) {
    StateFolder dir;
    ASSERT_TRUE(dir.store) << dir.error;
    OnTheLine c(dir.store.get());
    for (const char *line : {"add \"Disc 001/Track 01\"", "add \"Disc 002\"", "move 0 2", "repeat 1",
                             "single oneshot", "prio 7 3", "save mine", "playlistadd mine \"Disc 001/Track 04\"",
                             "play 1"})
        ASSERT_EQ(c.say(line), "OK\n") << line;
    EXPECT_EQ(c.queue(), "2/1 *2/2 1/1 2/3");
    std::vector<unsigned> ids;
    for (const QueueItem &item : c.player->queue().items())
        ids.push_back(item.id);
    c.stop();
    // While lptbusd is away the changer goes on, and is made to play 1/3.
    c.core.other(Command::play_dt, 1, 3);
    c.core.run_until(c.core.now_ms() + 2000);
    c.start();
    c.core.run_until(c.core.now_ms() + 100);
    EXPECT_EQ(c.logged, std::vector<std::string>{});
    EXPECT_EQ(c.status("repeat"), "1");
    EXPECT_EQ(c.status("single"), "oneshot");
    EXPECT_EQ(c.say("listplaylist mine"),
              "file: Disc 002/Track 01\nfile: Disc 002/Track 02\nfile: Disc 001/Track 01\nfile: Disc 002/Track 03\n"
              "file: Disc 001/Track 04\nOK\n");
    // The changer's 1/3 joined the queue after the song that was current;
    // the others kept their ids and their priority.
    EXPECT_EQ(c.queue(), "2/1 2/2 *1/3 1/1 2/3");
    const Queue &q = c.player->queue();
    EXPECT_EQ((std::vector<unsigned>{q.at(0).id, q.at(1).id, q.at(3).id, q.at(4).id}), ids);
    EXPECT_EQ(q.at(4).priority, 7);
    EXPECT_EQ(c.status("state"), "play");

    // A stopped changer stops the restored queue; its current song stays.
    c.core.other(Command::stop);
    c.core.run_until(c.core.now_ms() + 500);
    c.stop();
    c.start();
    c.core.run_until(c.core.now_ms() + 100);
    EXPECT_EQ(c.status("state"), "stop");
    EXPECT_EQ(c.status("song"), "2");
}

// What a client's commands changed is written before they are answered,
// once for a whole command list; what no command made (the catalogue read
// anew, a disc's lengths learnt) once at the loop's next round.
TEST(QueueOnTheChanger, TheQueueFileIsWrittenOnceForAWholeCommandList) {
    StateFolder dir;
    ASSERT_TRUE(dir.store) << dir.error;
    std::string error;
    OnTheLine c(dir.store.get());
    Writes writes(dir.path + "/state/mpd/player1");
    std::string adds;
    for (int i = 0; i < 500; ++i)
        adds += "add \"Disc 00" + std::to_string(1 + i % 2) + "/Track 0" + std::to_string(1 + i % 3) + "\"\n";
    struct Case {
        const char *what;
        std::string request, reply;
        unsigned writes, songs;  // the queue's file written, and the songs it holds then
    } cases[] = {
        {"one add", "add \"Disc 001/Track 01\"", "OK\n", 1, 1},
        {"a list of 500 adds", "command_list_begin\n" + adds + "command_list_end", "OK\n", 1, 501},
        {"adds and options, each answered", "command_list_ok_begin\nadd \"Disc 002\"\nrepeat 1\nrandom 1\ncommand_list_end",
         "list_OK\nlist_OK\nlist_OK\nOK\n", 1, 504},
        {"a list that waits for the changer at its end", "command_list_begin\n" + adds + "play 0\ncommand_list_end",
         "OK\n", 1, 1004},
        {"a list that fails in its middle", "command_list_begin\nclear\nbogus\nadd \"Disc 001\"\ncommand_list_end",
         "ACK [5@1] {bogus} unknown command \"bogus\"\n", 1, 0},
        {"what changes nothing", "command_list_begin\nstatus\ndelete 99\ncommand_list_end",
         "ACK [2@1] {delete} Bad song index\n", 0, 0},
    };
    for (const Case &k : cases) {
        std::string reply = c.say(k.request);
        EXPECT_EQ(reply.substr(reply.size() < k.reply.size() ? 0 : reply.size() - k.reply.size()), k.reply) << k.what;
        EXPECT_EQ(writes.of("queue.json"), k.writes) << k.what;
        std::ifstream file(dir.path + "/state/mpd/player1/queue.json");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        Queue saved;
        ASSERT_TRUE(saved.load_state(text, &error)) << k.what << ": " << error;
        EXPECT_EQ(saved.length(), k.songs) << k.what;
    }
    // Retagged twice in one round of the loop: written once, at the next.
    ASSERT_EQ(c.say("add \"Disc 001\""), "OK\n");
    writes.of("queue.json");
    c.player->catalogue_changed();
    c.player->catalogue_changed();
    EXPECT_EQ(writes.of("queue.json"), 0u);
    c.core.run_until(c.core.now_ms() + 1);
    EXPECT_EQ(writes.of("queue.json"), 1u);
}

// A user's playlist may be named by digits alone: it is the user's, and
// the disc in that slot keeps its own name ("Disc 2").
TEST(QueueOnTheChanger, APlaylistNamedByDigitsIsTheUsers) {
    StateFolder dir;
    ASSERT_TRUE(dir.store) << dir.error;
    OnTheLine c(dir.store.get());
    ASSERT_EQ(c.say("add \"Disc 001/Track 04\""), "OK\n");
    for (const std::string name : {"2", "002", "1"}) {
        EXPECT_EQ(c.say("save " + name), "OK\n") << name;
        EXPECT_EQ(c.say("listplaylist " + name), "file: Disc 001/Track 04\nOK\n") << name;
        EXPECT_EQ(c.say("load " + name), "OK\n") << name;
        EXPECT_EQ(c.queue(), "1/4 1/4") << name;
        EXPECT_EQ(c.say("delete 1"), "OK\n");
        EXPECT_EQ(c.say("rm " + name), "OK\n") << name;
        EXPECT_EQ(c.say("listplaylist " + name), "ACK [50@0] {listplaylist} No such playlist\n") << name;
    }
    EXPECT_EQ(c.say("listplaylist \"Disc 2\""),
              "file: Disc 002/Track 01\nfile: Disc 002/Track 02\nfile: Disc 002/Track 03\nOK\n");
}

// An edit made at once after a restart, before the changer's state is
// known again: the queue, which waits stopped until the changer is heard,
// sends the changer nothing, and then follows what it plays.
TEST(QueueOnTheChanger, AnEditAtOnceAfterARestartLeavesTheChangerAlone) {
    StateFolder dir;
    ASSERT_TRUE(dir.store) << dir.error;
    OnTheLine c(dir.store.get(), long_tracks());
    ASSERT_EQ(c.say("add \"Disc 001\""), "OK\n");
    ASSERT_EQ(c.say("play 1"), "OK\n");
    ASSERT_EQ(c.changer(), "playing 1/2");
    c.stop();
    c.core.restart();
    c.start();
    EXPECT_EQ(c.say("repeat 1"), "OK\n");
    // The queue never shows a current song but the changer's.
    for (int64_t until = c.core.now_ms() + 5000; c.core.now_ms() < until;) {
        c.core.run_until(c.core.now_ms() + 50);
        if (c.player->queue().state() != PlayState::stop) {
            ASSERT_EQ(c.changer(), "playing " + c.queue().substr(c.queue().find('*') + 1, 3)) << c.queue();
        }
    }
    EXPECT_EQ(c.changer(), "playing 1/2");
    EXPECT_EQ(c.queue(), "1/1 *1/2 1/3 1/4");
    EXPECT_EQ(c.status("state"), "play");
    EXPECT_EQ(c.status("repeat"), "1");
    EXPECT_EQ(c.core.sent("stop"), std::vector<std::string>{});
}

// A queue file that cannot be trusted (torn by hand, another program's) or
// read (a link, not a file) is told and set aside, and the queue starts
// empty; one that cannot be set aside either is left as it is and not
// written over. A queue file that cannot be written fails the edit with
// the reason.
TEST(QueueOnTheChanger, ARefusedQueueFileIsKeptAside) {
    const std::string torn = "{\"kind\":\"lptbusd MPD queue\",\"format\":1,";
    struct Case {
        const char *what;
        std::function<void(const std::string &folder)> make;  // player 1's state folder
        std::string logged;  // after the folder's path
        const char *kept;    // what queue.refused.json then is: "file", "link", "folder"
        const char *queue;   // what queue.json is after an edit
    } cases[] = {
        {"torn", [&](const std::string &f) { std::ofstream(f + "/queue.json") << torn; },
         "/queue.json: torn or not JSON (at byte 40) (kept as queue.refused.json)", "file", "file"},
        {"a link",
         [&](const std::string &f) {
             std::ofstream(f + "/elsewhere") << torn;
             ASSERT_EQ(symlink("elsewhere", (f + "/queue.json").c_str()), 0);
         },
         "/queue.json: is a symbolic link (kept as queue.refused.json)", "link", "file"},
        {"a link that cannot be set aside",
         [&](const std::string &f) {
             ASSERT_EQ(symlink("elsewhere", (f + "/queue.json").c_str()), 0);
             ASSERT_EQ(mkdir((f + "/queue.refused.json").c_str(), 0700), 0);
             std::ofstream(f + "/queue.refused.json/x") << "x";
         },
         "/queue.json: is a symbolic link (left as it is: the queue is not kept until lptbusd starts again)",
         "folder", "link"},
    };
    for (const Case &k : cases) {
        StateFolder dir;
        ASSERT_TRUE(dir.store) << dir.error;
        std::string error;
        auto folder = dir.store->folder("mpd", &error);
        ASSERT_TRUE(folder) << error;
        auto player = folder->folder("player1", &error);
        ASSERT_TRUE(player) << error;
        k.make(player->path());
        OnTheLine c(dir.store.get());
        EXPECT_EQ(c.logged, std::vector<std::string>{"MPD queue of player 1 not restored: " + player->path() + k.logged})
            << k.what;
        EXPECT_EQ(c.status("playlistlength"), "0") << k.what;
        EXPECT_EQ(c.say("add \"Disc 001\""), "OK\n") << k.what;
        auto kind = [&](const std::string &name) {
            struct stat st;
            if (lstat((player->path() + "/" + name).c_str(), &st) != 0)
                return "none";
            return S_ISLNK(st.st_mode) ? "link" : S_ISDIR(st.st_mode) ? "folder" : "file";
        };
        EXPECT_EQ(std::string(kind("queue.refused.json")), k.kept) << k.what;
        EXPECT_EQ(std::string(kind("queue.json")), k.queue) << k.what;
        std::string kept, written;
        if (std::string(k.kept) == "file") {
            EXPECT_EQ(player->read_file("queue.refused.json", 1000, kept, &error), Store::Read::ok);
            EXPECT_EQ(kept, torn);
        }
        if (std::string(k.queue) == "file") {
            EXPECT_EQ(player->read_file("queue.json", 100000, written, &error), Store::Read::ok);
            EXPECT_NE(written.find("\"file\":\"Disc 001/Track 04\""), std::string::npos) << written;
        }
    }
}

// A queue file that cannot be written (its place taken by a folder): the
// edit is done, and its answer says that it is not saved; the log tells it
// once. Once the file can be written again, the next edit saves all.
TEST(QueueOnTheChanger, AnEditThatCannotBeSavedSaysSo) {
    StateFolder dir;
    ASSERT_TRUE(dir.store) << dir.error;
    std::string error;
    OnTheLine c(dir.store.get());
    ASSERT_EQ(c.say("add \"Disc 001/Track 01\""), "OK\n");
    const std::string file = dir.path + "/state/mpd/player1/queue.json";
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    std::ofstream(file + "/x") << "x";
    const std::string why = "the queue is changed but not saved: " + file + ": cannot write (Is a directory)";
    EXPECT_EQ(c.say("addid \"Disc 002/Track 01\""), "ACK [52@0] {addid} " + why + "\n");
    EXPECT_EQ(c.say("command_list_ok_begin\nadd \"Disc 002/Track 02\"\nrepeat 1\ncommand_list_end"),
              "list_OK\nACK [52@1] {repeat} " + why + "\n");
    // A list that fails further on: its ACK tells the command's own error,
    // and that what those before it did is not saved.
    EXPECT_EQ(c.say("command_list_ok_begin\nadd \"Disc 002/Track 03\"\ndelete 99\ncommand_list_end"),
              "list_OK\nACK [2@1] {delete} Bad song index; " + why + "\n");
    EXPECT_EQ(c.queue(), "1/1 2/1 2/2 2/3");
    EXPECT_EQ(c.logged, std::vector<std::string>{"MPD queue of player 1 not saved: " + why.substr(why.find(file))});
    ASSERT_EQ(system(("rm -r '" + file + "'").c_str()), 0);
    EXPECT_EQ(c.say("consume 1"), "OK\n");
    std::ifstream written(file);
    std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    Queue saved;
    ASSERT_TRUE(saved.load_state(text, &error)) << error;
    EXPECT_EQ(saved.length(), 4u);
    EXPECT_TRUE(saved.repeat() && saved.consume());
}

// What the changer changed in the queue in lptbusd's last round (consume
// at a track's end), when no timer fires any more, is written by the front
// end's stop.
TEST(QueueOnTheChanger, AChangeOfTheLastRoundIsKeptAtTheEnd) {
    StateFolder dir;
    ASSERT_TRUE(dir.store) << dir.error;
    std::string error;
    OnTheLine c(dir.store.get());
    ASSERT_EQ(c.say("consume 1"), "OK\n");
    ASSERT_EQ(c.say("add \"Disc 002\""), "OK\n");
    ASSERT_EQ(c.say("play 0"), "OK\n");
    ASSERT_TRUE(c.core.run_while_not([&] { return c.core.model().player(1).timecode == state::Known::yes; }));
    c.stop();
    // lptbusd's own front end on the same changer, which goes on playing
    // 2/1 to its end and then 2/2.
    setenv("LPTBUS_MPD_1", (dir.path + "/mpd1.sock").c_str(), 1);
    setenv("LPTBUS_MPD_2", "off", 1);
    setenv("LPTBUS_MPD_3", "off", 1);
    setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);  // no catalogue
    ASSERT_TRUE(start_mpd_front_end(c.core, &error)) << error;
    // The frame of the changer's move is heard in the last round.
    for (int i = 0; i < 20000 && c.changer() != "playing 2/2"; ++i) {
        c.core.run_line_only();
        if (c.changer() != "playing 2/2")
            c.core.fire_timers();
    }
    ASSERT_EQ(c.changer(), "playing 2/2");
    stop_mpd_front_end();
    std::ifstream written(dir.path + "/state/mpd/player1/queue.json");
    std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    Queue saved;
    ASSERT_TRUE(saved.load_state(text, &error)) << error;
    ASSERT_EQ(saved.length(), 2u) << text;
    EXPECT_EQ(saved.at(0).file, "Disc 002/Track 02");
}
