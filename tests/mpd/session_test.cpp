// The MPD protocol in process: one connection's state machine against a
// fake player.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "fake_player.h"
#include "lptbusd/mpd/commands.h"
#include "lptbusd/mpd/session.h"
#include "lptbusd/store.h"

using namespace lptbus::mpd;

namespace {

struct Client {
    FakePlayer player;
    SessionConfig config;
    std::unique_ptr<Session> session;
    int woken = 0;

    explicit Client(std::string password = "") {
        config.password = std::move(password);
        session = std::make_unique<Session>(player, config);
        session->on_output([this] { ++woken; });
        EXPECT_EQ(take(), "OK MPD 0.23.0\n");
    }
    std::string take() {
        std::string out(session->output());
        session->sent(out.size());
        return out;
    }
    std::string say(const std::string &bytes) {
        session->receive(bytes);
        return take();
    }
};

TEST(MpdTokenizer, QuotingAsMpdDoes) {
    struct Case {
        const char *line;
        std::vector<std::string> words;
        bool ok;
    } cases[] = {
        {"", {}, true},
        {"   \t ", {}, true},
        {"status", {"status"}, true},
        {"play 3", {"play", "3"}, true},
        {"  play\t\"3\"  ", {"play", "3"}, true},
        {"load \"Disc 12\"", {"load", "Disc 12"}, true},
        {"find \"a \\\"quoted\\\" \\\\ word\"", {"find", "a \"quoted\" \\ word"}, true},
        {"tagtypes \"clear\"", {"tagtypes", "clear"}, true},
        {"load \"\"", {"load", ""}, true},
        {"load \"unterminated", {}, false},
        {"load \"x\"y", {}, false},
        {"load \"ends in backslash\\", {}, false},
        {"1play", {}, false},
        {"pl-ay", {}, false},
        {"play 'x'", {}, false},
        {"play x\x01y", {}, false},
    };
    for (auto &c : cases) {
        Tokens t = tokenize(c.line);
        EXPECT_EQ(t.ok, c.ok) << c.line;
        if (c.ok)
            EXPECT_EQ(t.words, c.words) << c.line;
        else
            EXPECT_FALSE(t.error.empty()) << c.line;
    }
}

TEST(MpdSession, RepliesAndErrorsWithMpdsCodes) {
    Client c;
    EXPECT_EQ(c.say("ping\n"), "OK\n");
    EXPECT_EQ(c.say("frobnicate\n"), "ACK [5@0] {frobnicate} unknown command \"frobnicate\"\n");
    EXPECT_EQ(c.say("play 1 2\n"), "ACK [2@0] {play} too many arguments for \"play\"\n");
    EXPECT_EQ(c.say("load\n"), "ACK [2@0] {load} too few arguments for \"load\"\n");
    EXPECT_EQ(c.say("play x\n"), "ACK [2@0] {play} Integer expected: x\n");
    EXPECT_EQ(c.say("play 3\n"), "ACK [2@0] {play} Bad song index\n");
    EXPECT_EQ(c.say("pause 2\n"), "ACK [2@0] {pause} Boolean (0/1) expected: 2\n");
    EXPECT_EQ(c.say("load \"x\n"), "ACK [2@0] {} Missing closing '\"'\n");
    EXPECT_EQ(c.say("load nope\n"), "ACK [50@0] {load} No such playlist\n");
    EXPECT_EQ(c.say("command_list_end\n"), "ACK [1@0] {command_list_end} not in a command list\n");
    EXPECT_EQ(c.player.actions, std::vector<std::string>{});
    // A failed action answers with the player's own error, the session goes on.
    c.player.next_error = Error{Ack::system, "the changer has no volume"};
    EXPECT_EQ(c.say("setvol 50\n"), "ACK [52@0] {setvol} the changer has no volume\n");
    EXPECT_EQ(c.say("play 2\r\n"), "OK\n");
    EXPECT_EQ(c.player.actions, (std::vector<std::string>{"volume 50", "play 2"}));
    // What the queue refuses never reaches the changer.
    EXPECT_EQ(c.say("play 3\n"), "ACK [2@0] {play} Bad song index\n");
    EXPECT_EQ(c.say("playid 99\n"), "ACK [50@0] {playid} No such song\n");
    EXPECT_EQ(c.player.actions.size(), 2u);
}

TEST(MpdSession, StatusAndSongs) {
    Client c;
    EXPECT_EQ(c.say("play 1\n"), "OK\n");
    c.player.state.elapsed = 12.5;
    c.player.state.duration = 201;
    EXPECT_EQ(c.say("status\n"),
              "repeat: 0\nrandom: 0\nsingle: 0\nconsume: 0\npartition: default\nplaylist: 2\n"
              "playlistlength: 3\nmixrampdb: 0\nstate: play\nsong: 1\nsongid: 2\nnextsong: 2\nnextsongid: 3\n"
              "time: 12:201\nelapsed: 12.500\nduration: 201.000\nbitrate: 1411\naudio: 44100:16:2\nOK\n");
    const std::string song2 =
        "file: Disc 002/Track 02\nArtist: The Band\nAlbum: Songs\nTitle: Song 2\nTrack: 2\nTime: 201\n"
        "duration: 201.000\nPos: 1\nId: 2\n";
    EXPECT_EQ(c.say("currentsong\n"), song2 + "OK\n");
    EXPECT_EQ(c.say("playlistid 2\n"), song2 + "OK\n");
    EXPECT_EQ(c.say("playlistinfo 1\n"), song2 + "OK\n");
    EXPECT_EQ(c.say("playlistinfo 1:2\n"), song2 + "OK\n");
    EXPECT_EQ(c.say("playlistid 99\n"), "ACK [50@0] {playlistid} No such song\n");
    EXPECT_EQ(c.say("playlistinfo 5\n"), "ACK [2@0] {playlistinfo} Bad song index\n");
    // plchanges: everything for an older version, nothing for the current one.
    EXPECT_EQ(c.say("plchanges 2\n"), "OK\n");
    EXPECT_EQ(c.say("plchangesposid 0\n"), "cpos: 0\nId: 1\ncpos: 1\nId: 2\ncpos: 2\nId: 3\nOK\n");
    // Stopped: no time, and no volume line ever (there is no mixer).
    EXPECT_EQ(c.say("stop\n"), "OK\n");
    std::string s = c.say("status\n");
    EXPECT_EQ(s.find("time:"), std::string::npos);
    EXPECT_EQ(s.find("volume"), std::string::npos);
    EXPECT_NE(s.find("state: stop\nsong: 1\n"), std::string::npos);
    // Tags the client turned off are left out; file, Time, Pos, Id stay.
    EXPECT_EQ(c.say("tagtypes clear\ntagtypes enable Title title\n"), "OK\nOK\n");
    EXPECT_EQ(c.say("currentsong\n"),
              "file: Disc 002/Track 02\nTitle: Song 2\nTime: 201\nduration: 201.000\nPos: 1\nId: 2\nOK\n");
    EXPECT_EQ(c.say("tagtypes\n"), "tagtype: Title\nOK\n");
    EXPECT_EQ(c.say("tagtypes enable Nonsense\n"), "ACK [2@0] {tagtypes} Unknown tag type\n");
}

TEST(MpdSession, CommandLists) {
    Client c;
    // mpc status's list: list_OK after each, OK at the end.
    std::string r = c.say("command_list_ok_begin\nstatus\ncurrentsong\ncommand_list_end\n");
    EXPECT_NE(r.find("state: stop\n"), std::string::npos);
    ASSERT_GE(r.size(), 20u);
    EXPECT_EQ(r.substr(r.size() - 20), "\nlist_OK\nlist_OK\nOK\n");
    // Without _ok_: one OK; nothing happens before the end.
    c.session->receive("command_list_begin\nplay\nnext\n");
    EXPECT_EQ(c.take(), "");
    EXPECT_TRUE(c.player.actions.empty());
    EXPECT_EQ(c.say("command_list_end\n"), "OK\n");
    EXPECT_EQ(c.player.actions, (std::vector<std::string>{"play 0", "play 1"}));
    // An error stops the list and names the failing command's index.
    EXPECT_EQ(c.say("command_list_ok_begin\nping\nbogus\nstop\ncommand_list_end\n"),
              "list_OK\nACK [5@1] {bogus} unknown command \"bogus\"\n");
    EXPECT_EQ(c.player.actions.size(), 2u);
    // idle may not stand in a list.
    EXPECT_EQ(c.say("command_list_begin\nping\nidle\ncommand_list_end\n"),
              "ACK [2@1] {idle} \"idle\" is not allowed in a command list\n");
}

TEST(MpdSession, ActionsWaitForTheChanger) {
    Client c;
    c.player.hold = true;
    // The answer to play comes only when the changer is done; the lines
    // after it wait too.
    EXPECT_EQ(c.say("play\nping\n"), "");
    EXPECT_EQ(c.player.actions, std::vector<std::string>{"play 0"});
    c.player.finish();
    EXPECT_EQ(c.take(), "OK\nOK\n");
    EXPECT_EQ(c.woken, 1);
    // In a list: the rest of the list runs after it, and its failure is
    // reported at its index.
    EXPECT_EQ(c.say("command_list_ok_begin\nping\nnext\nstop\ncommand_list_end\n"), "list_OK\n");
    c.player.finish();
    EXPECT_EQ(c.player.actions, (std::vector<std::string>{"play 0", "play 1", "stop"}));
    c.player.finish(Error{Ack::system, "the changer did not answer"});
    EXPECT_EQ(c.take(), "list_OK\nACK [52@2] {stop} the changer did not answer\n");
    // Edits do not wait for the changer.
    EXPECT_EQ(c.say("delete 0\n"), "OK\n");
    EXPECT_EQ(c.player.edits, 1u);
    // A client gone before its action ends: the late answer goes nowhere.
    EXPECT_EQ(c.say("play\n"), "");
    c.session.reset();
    c.player.finish();
}

// What a run (one command, or a whole list) changed is saved once, before
// its answer, and before it waits for the changer. A save that fails
// answers the run's last command with the error instead of its reply.
TEST(MpdSession, ARunIsSavedOnceBeforeItsAnswer) {
    Client c;
    const std::string add = "add \"Disc 002/Track 01\"\n", addid = "addid \"Disc 002/Track 02\"\n";
    EXPECT_EQ(c.say("command_list_begin\n" + add + add + add + "repeat 1\ncommand_list_end\n"), "OK\n");
    EXPECT_EQ(c.player.saves, 1u);
    EXPECT_EQ(c.say("status\nplaylistinfo\n").substr(0, 8), "repeat: ");
    EXPECT_EQ(c.player.saves, 1u);
    // The save before a wait.
    c.player.hold = true;
    EXPECT_EQ(c.say("command_list_ok_begin\n" + add + "play\ncommand_list_end\n"), "list_OK\n");
    EXPECT_EQ(c.player.saves, 2u);
    c.player.finish();
    EXPECT_EQ(c.take(), "list_OK\nOK\n");
    EXPECT_EQ(c.player.saves, 2u);

    const Error unsaved{Ack::system, "the queue is changed but not saved: no room"};
    const std::string ack = "ACK [52@0] {addid} " + unsaved.message + "\n";
    c.player.save_error = unsaved;
    c.player.hold = false;
    EXPECT_EQ(c.say(addid), ack);
    EXPECT_EQ(c.say("command_list_ok_begin\n" + addid + addid + "command_list_end\n"),
              "Id: 9\nlist_OK\nACK [52@1] {addid} " + unsaved.message + "\n");
    EXPECT_EQ(c.say("ping\n"), "OK\n");
    // Told at the end of a run that waited, its answers before the wait
    // kept.
    c.player.hold = true;
    EXPECT_EQ(c.say("command_list_ok_begin\n" + addid + "play 0\nping\ncommand_list_end\n"), "Id: 11\nlist_OK\n");
    c.player.finish();
    EXPECT_EQ(c.take(), "list_OK\nACK [52@2] {ping} " + unsaved.message + "\n");
}

// seek, seekid and seekcur start a song again from its beginning: to 0,
// or for seekcur back to its start or past it. Any other time is refused:
// the changer cannot seek within a song.
TEST(MpdSession, SeekingIsToTheStartOnly) {
    const std::string cannot = "the changer cannot seek: it starts a song only from its beginning\n";
    struct Case {
        const char *line, *reply;
    } cases[] = {
        {"seek 1 0", "OK\n"},    {"seek 1 -0", "OK\n"},   {"seekid 2 0.000", "OK\n"},
        {"seek 1 0.3", "ACK [52@0] {seek} "},                {"seek 1 +5", "ACK [52@0] {seek} "},
        {"seekid 2 0.4", "ACK [52@0] {seekid} "},            {"seekcur 0", "OK\n"},
        {"seekcur -3.2", "OK\n"}, {"seekcur -10", "OK\n"}, {"seekcur -3", "ACK [52@0] {seekcur} "},
        {"seekcur +0", "ACK [52@0] {seekcur} "},             {"seekcur 0.2", "ACK [52@0] {seekcur} "},
    };
    for (const Case &k : cases) {
        Client c;
        ASSERT_EQ(c.say("play 0\n"), "OK\n");
        c.player.state.elapsed = 3.2;
        std::string reply = k.reply;
        EXPECT_EQ(c.say(std::string(k.line) + "\n"), reply == "OK\n" ? reply : reply + cannot) << k.line;
        // Each that is done starts its song anew.
        EXPECT_EQ(c.player.actions.size(), reply == "OK\n" ? 2u : 1u) << k.line;
    }
}

TEST(MpdSession, IdleAndNoidle) {
    Client c;
    EXPECT_EQ(c.say("idle\n"), "");
    EXPECT_TRUE(c.session->idling());
    c.session->notify(sub_player | sub_playlist);
    EXPECT_EQ(c.take(), "changed: playlist\nchanged: player\nOK\n");
    EXPECT_EQ(c.woken, 1);
    // Events pile up while not idling, and are told at the next idle.
    c.session->notify(sub_player);
    c.session->notify(sub_options);
    EXPECT_EQ(c.say("idle\n"), "changed: player\nchanged: options\nOK\n");
    // Only the subsystems asked for wake it; the others wait their turn.
    EXPECT_EQ(c.say("idle playlist options\n"), "");
    c.session->notify(sub_player);
    EXPECT_EQ(c.take(), "");
    c.session->notify(sub_options);
    EXPECT_EQ(c.take(), "changed: options\nOK\n");
    EXPECT_EQ(c.say("idle player\n"), "changed: player\nOK\n");
    EXPECT_EQ(c.say("idle nonsense\n"), "ACK [2@0] {idle} Unrecognized idle event: nonsense\n");
    // noidle ends an idle with OK; without idle it has no answer.
    EXPECT_EQ(c.say("idle\nnoidle\n"), "OK\n");
    EXPECT_EQ(c.say("noidle\nping\n"), "OK\n");
    // A noidle behind an idle that an event already ended: no second answer.
    EXPECT_EQ(c.say("idle\n"), "");
    c.session->notify(sub_player);
    EXPECT_EQ(c.say("noidle\n"), "changed: player\nOK\n");
    EXPECT_FALSE(c.session->finished());
    // Any other command during idle closes the connection.
    EXPECT_EQ(c.say("idle\nstatus\n"), "");
    EXPECT_TRUE(c.session->finished());
}

TEST(MpdSession, PasswordGuardsAllButTheHarmless) {
    Client c("secret");
    EXPECT_EQ(c.say("status\n"), "ACK [4@0] {status} you don't have permission for \"status\"\n");
    std::string cmds = c.say("commands\n");
    EXPECT_NE(cmds.find("command: ping\n"), std::string::npos);
    EXPECT_EQ(cmds.find("command: status\n"), std::string::npos);
    EXPECT_EQ(c.say("ping\n"), "OK\n");
    EXPECT_EQ(c.say("password wrong\n"), "ACK [3@0] {password} incorrect password\n");
    EXPECT_EQ(c.say("password secret\n"), "OK\n");
    EXPECT_NE(c.say("status\n").find("state: stop"), std::string::npos);
    EXPECT_NE(c.say("commands\n").find("command: albumart\ncommand: binarylimit\n"), std::string::npos);
    EXPECT_EQ(c.say("notcommands\n"), "OK\n");
}

TEST(MpdSession, CloseAndBounds) {
    {
        Client c;
        EXPECT_EQ(c.say("close\nping\n"), "");
        EXPECT_TRUE(c.session->finished());
        EXPECT_FALSE(c.session->overflowed());
    }
    {
        // A line past the bound, with or without its end, closes.
        Client c;
        c.config.limits.max_line = 100;
        c.session = std::make_unique<Session>(c.player, c.config);
        c.take();
        c.session->receive(std::string(101, 'a'));
        EXPECT_TRUE(c.session->finished());
    }
    {
        // A client that never reads is dropped once its backlog passes the
        // bound; the answers before it were kept.
        Client c;
        c.config.limits.max_output = 4096;
        c.session = std::make_unique<Session>(c.player, c.config);
        for (int i = 0; i < 100 && !c.session->overflowed(); ++i)
            c.session->receive("playlistinfo\n");
        EXPECT_TRUE(c.session->overflowed());
        EXPECT_TRUE(c.session->finished());
        EXPECT_LE(c.session->output().size(), 4096u + 1024u);
    }
    {
        // The end of input still answers what came before it.
        Client c;
        c.player.hold = true;
        c.session->receive("play\nping\n");
        c.session->end_of_input();
        EXPECT_FALSE(c.session->finished());
        c.player.finish();
        EXPECT_EQ(c.take(), "OK\nOK\n");
        EXPECT_TRUE(c.session->finished());
    }
}

TEST(MpdSession, StoredPlaylistsAndPictures) {
    Client c;
    EXPECT_EQ(c.say("listplaylists\n"),
              "playlist: Disc 2\nLast-Modified: 2026-01-01T00:00:00Z\nplaylist: Disc 5\nOK\n");
    EXPECT_EQ(c.say("listplaylist \"Disc 2\"\n"),
              "file: Disc 002/Track 01\nfile: Disc 002/Track 02\nfile: Disc 002/Track 03\nOK\n");
    std::string info = c.say("listplaylistinfo \"Disc 2\"\n");
    EXPECT_NE(info.find("Title: Song 3\nTrack: 3\nTime: 202\nduration: 202.000\nOK\n"), std::string::npos);
    EXPECT_EQ(info.find("Pos:"), std::string::npos);
    // load appends the disc's songs; nothing plays.
    EXPECT_EQ(c.say("load \"Disc 2\"\n"), "OK\n");
    EXPECT_EQ(c.player.songs.length(), 6u);
    EXPECT_EQ(c.player.actions, std::vector<std::string>{});

    // albumart in chunks of the binary limit, readpicture with its type.
    const std::string &cover = *c.player.cover;
    std::string got;
    for (size_t offset = 0; offset < cover.size();) {
        std::string r = c.say("albumart \"Disc 002/Track 01\" " + std::to_string(offset) + "\n");
        size_t b = r.find("binary: ");
        ASSERT_EQ(r.rfind("size: " + std::to_string(cover.size()) + "\n", 0), 0u) << r.substr(0, 40);
        size_t n = std::stoul(r.substr(b + 8));
        size_t data = r.find('\n', b) + 1;
        EXPECT_LE(n, 8192u);
        EXPECT_EQ(r.substr(data + n), "\nOK\n");
        got += r.substr(data, n);
        offset += n;
    }
    EXPECT_EQ(got, cover);
    EXPECT_EQ(c.say("binarylimit 100\n"), "OK\n");
    std::string r = c.say("readpicture \"Disc 002/Track 01\" 0\n");
    EXPECT_EQ(r.rfind("size: 20008\ntype: image/png\nbinary: 100\n\x89PNG", 0), 0u);
    EXPECT_EQ(c.say("readpicture \"Disc 002/Track 02\" 0\n"), "OK\n");
    EXPECT_EQ(c.say("albumart \"Disc 002/Track 02\" 0\n"), "ACK [50@0] {albumart} No file exists\n");
    EXPECT_EQ(c.say("albumart \"Disc 002/Track 01\" 99999\n"), "ACK [2@0] {albumart} Offset too large\n");
}

// The user's stored playlists beside the discs' own: listed after them,
// made and edited as MPD's, kept in the store; the discs' names are
// theirs, and their playlists cannot be edited. Without a state folder
// none is kept, as an MPD without a playlist folder.
TEST(MpdSession, TheUsersStoredPlaylistsBesideTheDiscs) {
    Client c;
    EXPECT_EQ(c.say("save mine\n"), "ACK [5@0] {save} Stored playlists are disabled\n");
    EXPECT_EQ(c.say("listplaylist mine\n"), "ACK [50@0] {listplaylist} No such playlist\n");
    char dir[] = "/tmp/mpd-session-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string error;
    auto folder = lptbus::Store::open(lptbus::StateLocation{std::string(dir) + "/playlists", false, {}}, &error);
    ASSERT_TRUE(folder) << error;
    c.player.own = std::make_unique<PlaylistStore>(*folder, PlaylistLimits{},
                                                   [](std::string_view name) { return name.rfind("Disc ", 0) == 0; });
    struct Step {
        const char *request;
        const char *reply;
    } steps[] = {
        {"save mine\n", "OK\n"},
        {"save mine\n", "ACK [56@0] {save} Playlist already exists\n"},
        {"save \"Disc 2\"\n", "ACK [56@0] {save} Playlist already exists\n"},
        {"rm \"Disc 2\"\n", "ACK [2@0] {rm} Playlist is read-only\n"},
        {"playlistadd \"Disc 2\" \"Disc 002/Track 01\"\n", "ACK [2@0] {playlistadd} Playlist is read-only\n"},
        {"playlistadd mine \"Disc 002/Track 01\" 0\n", "OK\n"},
        {"playlistadd mine \"Disc 009\"\n", "ACK [50@0] {playlistadd} No such directory\n"},
        {"playlistmove mine 0 3\n", "OK\n"},
        {"playlistdelete mine 1\n", "OK\n"},
        {"listplaylist mine\n", "file: Disc 002/Track 01\nfile: Disc 002/Track 03\nfile: Disc 002/Track 01\nOK\n"},
        {"rename mine ours\n", "OK\n"},
        {"rename ours \"Disc 5\"\n", "ACK [56@0] {rename} Playlist exists already\n"},
        {"searchaddpl ours title \"song 2\"\n", "OK\n"},
        {"listplaylist ours 3:\n", "file: Disc 002/Track 02\nOK\n"},
        {"clear\n", "OK\n"},
        {"load ours 1:3\n", "OK\n"},
        {"playlist\n", "0:file: Disc 002/Track 03\n1:file: Disc 002/Track 01\nOK\n"},
        {"playlistclear ours\n", "OK\n"},
        {"listplaylist ours\n", "OK\n"},
        {"rm ours\n", "OK\n"},
        {"rm ours\n", "ACK [50@0] {rm} No such playlist\n"},
    };
    for (const Step &step : steps)
        EXPECT_EQ(c.say(step.request), step.reply) << step.request;
    const std::string listed = c.say("save mine\nlistplaylists\n");
    EXPECT_EQ(listed.rfind("OK\nplaylist: Disc 2\nLast-Modified: 2026-01-01T00:00:00Z\nplaylist: Disc 5\n"
                           "playlist: mine\nLast-Modified: ",
                           0),
              0u)
        << listed;
    // Each change was told to idle clients, and nothing else.
    EXPECT_EQ(c.player.stored_changes, 9u);
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace

namespace {

// A client whose session has its own limits and a log the test reads.
struct Bounded : Client {
    std::vector<std::string> logged;
    explicit Bounded(std::function<void(SessionConfig &)> set, std::string password = "") : Client(password) {
        config.log = [this](const std::string &line) { logged.push_back(line); };
        set(config);
        session = std::make_unique<Session>(player, config);
        session->on_output([this] { ++woken; });
        take();
    }
};

std::string repeat(const std::string &s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

}  // namespace

// A command list is bounded by its commands as well as by its bytes: one
// past either closes the connection, and none of it runs.
TEST(MpdSession, CommandListsAreBoundedInCommandsAndBytes) {
    struct Case {
        const char *what;
        std::string list;  // between begin and end
        bool runs;
    } cases[] = {
        {"100 commands", repeat("ping\n", 99) + "play\n", true},
        {"101 commands", repeat("ping\n", 100) + "play\n", false},
        {"1000 bytes", repeat("ping\n", 40) + "find \"(title == '" + std::string(774, 'a') + "')\"\nplay\n", true},
        {"1001 bytes", repeat("ping\n", 40) + "find \"(title == '" + std::string(775, 'a') + "')\"\nplay\n", false},
    };
    for (const Case &k : cases) {
        Bounded c([](SessionConfig &config) {
            config.limits.max_list_commands = 100;
            config.limits.max_command_list = 1000;
        });
        std::string out = c.say("command_list_begin\n" + k.list + "command_list_end\n");
        EXPECT_EQ(c.session->finished(), !k.runs) << k.what;
        EXPECT_EQ(c.player.actions, k.runs ? std::vector<std::string>{"play 0"} : std::vector<std::string>{}) << k.what;
        EXPECT_EQ(out, k.runs ? "OK\n" : "") << k.what;
    }
}

// As MPD: a line that does not begin with a command's name in lower case
// (an HTTP request line or header, a blank line) closes the connection at
// once, before anything of it is done. A web page that posts MPD commands
// to the port gets nothing.
TEST(MpdSession, LinesNotOfMpdCloseTheConnection) {
    struct Case {
        const char *what;
        std::string before;  // lines that are taken first
        std::string bytes;
        bool http;  // told in the log
    } cases[] = {
        {"a browser's POST", "", "POST / HTTP/1.1\r\nHost: localhost:6600\r\nContent-Type: text/plain\r\n\r\nplay\n", true},
        {"GET", "", "GET /status HTTP/1.0\r\n\r\nplay\n", true},
        {"a header first", "", "Host: localhost:6600\r\nplay\n", true},
        {"after a command", "ping\n", "POST /x HTTP/1.1\nplay\n", true},
        {"in a command list", "command_list_begin\nping\n", "PUT / HTTP/1.1\nplay\ncommand_list_end\n", true},
        {"a blank line", "", "\nplay\n", false},
        {"a line beginning with a space", "", " play\n", false},
        {"a command in capitals", "", "PLAY\nplay\n", false},
        {"a digit", "", "1play\nplay\n", false},
    };
    for (const Case &k : cases) {
        Bounded c([](SessionConfig &config) { config.http_log = std::make_shared<LogLimiter>(); });
        c.session->set_peer("127.0.0.1:4000");
        c.session->receive(k.before);
        c.take();
        EXPECT_EQ(c.say(k.bytes), "") << k.what;
        EXPECT_TRUE(c.session->finished()) << k.what;
        EXPECT_EQ(c.player.actions, std::vector<std::string>{}) << k.what;
        std::vector<std::string> log;
        if (k.http)
            log.push_back("MPD server: closed a connection from 127.0.0.1:4000 that spoke HTTP");
        EXPECT_EQ(c.logged, log) << k.what;
    }
    // A page that posts again and again is told at most once a period.
    auto http_log = std::make_shared<LogLimiter>(10000);
    int64_t now = 0;
    std::vector<std::string> logged;
    for (int i = 0; i < 5; ++i) {
        Bounded c([&](SessionConfig &config) {
            config.http_log = http_log;
            config.now_ms = [&now] { return now; };
        });
        c.say("GET / HTTP/1.1\r\n");
        logged.insert(logged.end(), c.logged.begin(), c.logged.end());
        now += 4000;  // 0, 4, 8, 12, 16 s
    }
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "MPD server: closed a connection from a client that spoke HTTP",
                          "MPD server: closed a connection from a client that spoke HTTP (and 2 more since the last line)",
                      }));
}

// command_list_begin inside a list is no command: the list stops there
// with MPD's error, after what came before it.
TEST(MpdSession, CommandListBeginInsideAListIsAnError) {
    Client c;
    EXPECT_EQ(c.say("command_list_begin\nplay\ncommand_list_begin\nnext\ncommand_list_end\n"),
              "ACK [5@1] {command_list_begin} unknown command \"command_list_begin\"\n");
    EXPECT_EQ(c.player.actions, std::vector<std::string>{"play 0"});
    EXPECT_EQ(c.say("command_list_ok_begin\nping\ncommand_list_ok_begin\ncommand_list_end\n"),
              "list_OK\nACK [5@1] {command_list_ok_begin} unknown command \"command_list_ok_begin\"\n");
    // Neither is listed among the commands, as in MPD.
    std::string cmds = c.say("commands\n");
    EXPECT_EQ(cmds.find("command_list"), std::string::npos) << cmds;
}

// A list that passes the output bound stops there: the rest would only
// make output that nobody gets. (38,000 albumart calls in one list held
// the daemon for 53 s.)
TEST(MpdSession, AListStopsOnceItsOutputIsPastTheBound) {
    Bounded c([](SessionConfig &config) { config.limits.max_output = 64 * 1024; });
    c.session->receive("command_list_begin\n" + repeat("albumart \"Disc 002/Track 01\" 0\n", 1000) + "command_list_end\n");
    EXPECT_TRUE(c.session->overflowed());
    EXPECT_EQ(c.session->output(), "");
    // Each reply is a chunk of 8 KiB and its lines: 7 fit, the 8th passes
    // the bound, and the list ends there.
    EXPECT_EQ(c.player.pictures, 8);
}

// A chunk never passes the output bound, however large the binary limit:
// the client reads the whole picture in chunks instead of being dropped.
TEST(MpdSession, PictureChunksStayWithinTheOutputBound) {
    Bounded c([](SessionConfig &config) { config.limits.max_output = 8192; });
    EXPECT_EQ(c.say("binarylimit 16777216\n"), "OK\n");
    const std::string &cover = *c.player.cover;
    std::string got;
    while (got.size() < cover.size()) {
        std::string r = c.say("albumart \"Disc 002/Track 01\" " + std::to_string(got.size()) + "\n");
        ASSERT_FALSE(c.session->overflowed()) << "at offset " << got.size();
        ASSERT_LE(r.size(), 8192u);
        size_t b = r.find("binary: ");
        ASSERT_NE(b, std::string::npos) << r;
        size_t n = std::stoul(r.substr(b + 8)), data = r.find('\n', b) + 1;
        ASSERT_GT(n, 0u);
        EXPECT_EQ(r.substr(data + n), "\nOK\n");
        got += r.substr(data, n);
    }
    EXPECT_EQ(got, cover);
}

// The output held for all clients together is bounded: the client whose
// output would pass it is dropped, the others go on, and what a session
// held is given back when it is read or the session ends.
TEST(MpdSession, OutputOfAllClientsTogetherIsBounded) {
    auto budget = std::make_shared<OutputBudget>();
    budget->limit = 50000;
    auto with_budget = [&](SessionConfig &config) {
        config.budget = budget;
        config.limits.max_output = 30000;
    };
    const size_t greeting = std::string("OK MPD 0.23.0\n").size();
    {
        Bounded a(with_budget), b(with_budget), c(with_budget);
        EXPECT_EQ(budget->held, 0u);
        const std::string ask = "binarylimit 20000\nalbumart \"Disc 002/Track 01\" 0\n";
        a.session->receive(ask);
        b.session->receive(ask);
        size_t each = a.session->output().size();
        EXPECT_EQ(budget->held, 2 * each);
        c.session->receive(ask);
        EXPECT_TRUE(c.session->overflowed());
        EXPECT_FALSE(a.session->overflowed());
        EXPECT_FALSE(b.session->overflowed());
        EXPECT_EQ(budget->held, 2 * each);
        // Once a has read its output, there is room again.
        a.take();
        Bounded d(with_budget);
        EXPECT_EQ(budget->held, each);
        d.session->receive(ask);
        EXPECT_FALSE(d.session->overflowed());
        EXPECT_EQ(budget->held, 2 * each);
        // An unread greeting counts too.
        Session unread(d.player, d.config);
        EXPECT_EQ(budget->held, 2 * each + greeting);
    }
    EXPECT_EQ(budget->held, 0u);
}

// Before the password only the harmless commands are taken: each of the
// others, alone or in a list, is refused and reaches nothing.
TEST(MpdSession, EveryCommandThatNeedsThePasswordIsRefusedBeforeIt) {
    const std::set<std::string> free = {"binarylimit", "close", "commands", "idle",
                                        "noidle",      "notcommands", "password", "ping", "tagtypes"};
    size_t refused = 0;
    for (const Command &cmd : command_table()) {
        std::string line = cmd.name;
        for (int i = 0; i < cmd.min_args; ++i)
            line += " 0";
        EXPECT_EQ(cmd.needs_permission, free.count(cmd.name) == 0) << cmd.name;
        if (free.count(cmd.name))
            continue;
        Client c("secret");
        c.player.state.error = "kept";
        const std::string ack = "ACK [4@0] {" + line.substr(0, line.find(' ')) + "} you don't have permission for \"" +
                                cmd.name + "\"\n";
        EXPECT_EQ(c.say(line + "\n"), ack) << line;
        EXPECT_EQ(c.say("command_list_begin\n" + line + "\ncommand_list_end\n"), ack) << line;
        EXPECT_EQ(c.player.actions, std::vector<std::string>{}) << line;
        EXPECT_EQ(c.player.edits, 0u) << line;
        EXPECT_EQ(c.player.songs.version(), 2u) << line;
        EXPECT_EQ(c.player.pictures, 0) << line;
        EXPECT_EQ(c.player.state.error, "kept") << line;
        ++refused;
    }
    EXPECT_EQ(refused + free.size(), command_table().size());
}

// A wrong password is answered after a wait that doubles with each wrong
// one in a row (up to 16 times the first), and is told in the log at most
// once a period. The lines after it wait with it; a right password is
// never held.
TEST(MpdSession, WrongPasswordsWaitLongerAndLonger) {
    auto guard = std::make_shared<PasswordGuard>(500);
    int64_t now = 0;
    std::vector<std::pair<int64_t, std::function<void()>>> waits;
    std::vector<std::string> logged;
    auto set = [&](SessionConfig &config) {
        config.guard = guard;
        config.now_ms = [&now] { return now; };
        config.after = [&waits](int64_t ms, std::function<void()> fire) { waits.emplace_back(ms, std::move(fire)); };
        config.log = [&logged](const std::string &line) { logged.push_back(line); };
    };
    Bounded a(set, "secret"), b(set, "secret");
    a.session->set_peer("127.0.0.1:4000");
    b.session->set_peer("uid 1000");
    auto answer_last = [&] {
        auto fire = std::move(waits.back().second);
        fire();
    };
    // A wrong password: its answer, and the ping behind it, wait.
    EXPECT_EQ(a.say("password nope\nping\n"), "");
    ASSERT_EQ(waits.size(), 1u);
    answer_last();
    EXPECT_EQ(a.take(), "ACK [3@0] {password} incorrect password\nOK\n");
    EXPECT_EQ(a.woken, 1);
    // More in a row, on either connection.
    for (int i = 0; i < 5; ++i) {
        now += 100;
        Bounded &c = i % 2 ? a : b;
        EXPECT_EQ(c.say("password nope\n"), "");
        answer_last();
        EXPECT_EQ(c.take(), "ACK [3@0] {password} incorrect password\n");
    }
    std::vector<int64_t> ms;
    for (auto &w : waits)
        ms.push_back(w.first);
    EXPECT_EQ(ms, (std::vector<int64_t>{500, 1000, 2000, 4000, 8000, 8000}));
    // The right password is answered at once.
    EXPECT_EQ(b.say("password secret\n"), "OK\n");
    EXPECT_EQ(waits.size(), 6u);
    // After a quiet spell as long as the longest wait, the count starts anew.
    now += 8000 + 8000;
    EXPECT_EQ(a.say("password nope\n"), "");
    EXPECT_EQ(waits.back().first, 500);
    // One line at once, then at most one in 10 s with what was left out.
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "MPD server: wrong password from 127.0.0.1:4000",
                          "MPD server: wrong password from 127.0.0.1:4000 (and 5 more since the last line)",
                      }));
    // A session gone before its wait ends: the late answer goes nowhere.
    a.session.reset();
    answer_last();
}

// clearerror forgets the error that status shows.
TEST(MpdSession, ClearErrorForgetsTheStatusError) {
    Client c;
    c.player.state.error = "the changer answered invalid_disc_or_track";
    EXPECT_NE(c.say("status\n").find("\nerror: the changer answered invalid_disc_or_track\nOK\n"), std::string::npos);
    EXPECT_EQ(c.say("clearerror\n"), "OK\n");
    EXPECT_EQ(c.player.actions, std::vector<std::string>{"clearerror"});
    EXPECT_EQ(c.say("status\n").find("error:"), std::string::npos);
    EXPECT_EQ(c.say("clearerror 1\n"), "ACK [2@0] {clearerror} too many arguments for \"clearerror\"\n");
}

// The codes are MPD's (its ack.h): clients turn them into enums of their
// own, so each must be the number MPD sends for that error.
TEST(MpdProtocol, AckCodesAreMpds) {
    struct Case {
        Ack code;
        const char *line;
    } cases[] = {
        {Ack::not_list, "ACK [1@0] {x} m\n"},       {Ack::arg, "ACK [2@0] {x} m\n"},
        {Ack::password, "ACK [3@0] {x} m\n"},       {Ack::permission, "ACK [4@0] {x} m\n"},
        {Ack::unknown, "ACK [5@0] {x} m\n"},        {Ack::no_exist, "ACK [50@0] {x} m\n"},
        {Ack::playlist_max, "ACK [51@0] {x} m\n"},  {Ack::system, "ACK [52@0] {x} m\n"},
        {Ack::playlist_load, "ACK [53@0] {x} m\n"}, {Ack::update_already, "ACK [54@0] {x} m\n"},
        {Ack::player_sync, "ACK [55@0] {x} m\n"},   {Ack::exist, "ACK [56@0] {x} m\n"},
    };
    for (const Case &k : cases)
        EXPECT_EQ(ack_line({k.code, "m"}, 0, "x"), k.line);
    EXPECT_EQ(ack_line({Ack::exist, "m"}, 7, "save"), "ACK [56@7] {save} m\n");
}

// A value's line breaks would end its line and start a forged one: they
// become spaces. An empty value (a view of nothing at all) is an empty
// value.
TEST(MpdProtocol, AValueStaysOnItsLine) {
    struct Case {
        std::string_view value;
        const char *line;
    } cases[] = {
        {std::string_view(), "Title: \n"},
        {"", "Title: \n"},
        {"Plain", "Title: Plain\n"},
        {"One\nOK\r\nTwo", "Title: One OK  Two\n"},
    };
    for (const Case &k : cases) {
        std::string out;
        add_pair(out, "Title", k.value);
        EXPECT_EQ(out, k.line);
    }
}
