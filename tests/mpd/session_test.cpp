// The MPD protocol in process: one connection's state machine against a
// fake player.
#include <gtest/gtest.h>

#include "fake_player.h"
#include "lptbusd/mpd/commands.h"
#include "lptbusd/mpd/session.h"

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
        std::string out = session->output();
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
}

TEST(MpdSession, StatusAndSongs) {
    Client c;
    c.player.state.state = PlayState::play;
    c.player.state.song = 1;
    c.player.state.elapsed = 12.5;
    c.player.state.duration = 201;
    EXPECT_EQ(c.say("status\n"),
              "repeat: 0\nrandom: 0\nsingle: 0\nconsume: 0\npartition: default\nplaylist: 7\n"
              "playlistlength: 3\nmixrampdb: 0\nstate: play\nsong: 1\nsongid: 11\nnextsong: 2\nnextsongid: 12\n"
              "time: 12:201\nelapsed: 12.500\nduration: 201.000\nbitrate: 1411\naudio: 44100:16:2\nOK\n");
    const std::string song2 =
        "file: changer://1/2/2\nArtist: The Band\nAlbum: Songs\nTitle: Song 2\nTrack: 2\nTime: 201\n"
        "duration: 201.000\nPos: 1\nId: 11\n";
    EXPECT_EQ(c.say("currentsong\n"), song2 + "OK\n");
    EXPECT_EQ(c.say("playlistid 11\n"), song2 + "OK\n");
    EXPECT_EQ(c.say("playlistinfo 1\n"), song2 + "OK\n");
    EXPECT_EQ(c.say("playlistinfo 1:2\n"), song2 + "OK\n");
    EXPECT_EQ(c.say("playlistid 99\n"), "ACK [50@0] {playlistid} No such song\n");
    EXPECT_EQ(c.say("playlistinfo 5\n"), "ACK [2@0] {playlistinfo} Bad song index\n");
    // plchanges: everything for an older version, nothing for the current one.
    EXPECT_EQ(c.say("plchanges 7\n"), "OK\n");
    EXPECT_EQ(c.say("plchangesposid 0\n"), "cpos: 0\nId: 10\ncpos: 1\nId: 11\ncpos: 2\nId: 12\nOK\n");
    // Stopped: no time, and no volume line ever (there is no mixer).
    c.player.state.state = PlayState::stop;
    std::string s = c.say("status\n");
    EXPECT_EQ(s.find("time:"), std::string::npos);
    EXPECT_EQ(s.find("volume"), std::string::npos);
    EXPECT_NE(s.find("state: stop\nsong: 1\n"), std::string::npos);
    // Tags the client turned off are left out; file, Time, Pos, Id stay.
    EXPECT_EQ(c.say("tagtypes clear\ntagtypes enable Title title\n"), "OK\nOK\n");
    EXPECT_EQ(c.say("currentsong\n"),
              "file: changer://1/2/2\nTitle: Song 2\nTime: 201\nduration: 201.000\nPos: 1\nId: 11\nOK\n");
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
    EXPECT_EQ(c.player.actions, (std::vector<std::string>{"play", "next"}));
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
    EXPECT_EQ(c.player.actions, std::vector<std::string>{"play"});
    c.player.finish();
    EXPECT_EQ(c.take(), "OK\nOK\n");
    EXPECT_EQ(c.woken, 1);
    // In a list: the rest of the list runs after it, and its failure is
    // reported at its index.
    EXPECT_EQ(c.say("command_list_ok_begin\nping\nnext\nstop\ncommand_list_end\n"), "list_OK\n");
    c.player.finish();
    EXPECT_EQ(c.player.actions, (std::vector<std::string>{"play", "next", "stop"}));
    c.player.finish(Error{Ack::system, "the changer did not answer"});
    EXPECT_EQ(c.take(), "list_OK\nACK [52@2] {stop} the changer did not answer\n");
    // A client gone before its action ends: the late answer goes nowhere.
    EXPECT_EQ(c.say("previous\n"), "");
    c.session.reset();
    c.player.finish();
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
              "file: changer://1/2/1\nfile: changer://1/2/2\nfile: changer://1/2/3\nOK\n");
    std::string info = c.say("listplaylistinfo \"Disc 2\"\n");
    EXPECT_NE(info.find("Title: Song 3\nTrack: 3\nTime: 202\nduration: 202.000\nOK\n"), std::string::npos);
    EXPECT_EQ(info.find("Pos:"), std::string::npos);
    EXPECT_EQ(c.say("load \"Disc 2\"\n"), "OK\n");
    EXPECT_EQ(c.player.actions, std::vector<std::string>{"load Disc 2"});

    // albumart in chunks of the binary limit, readpicture with its type.
    const std::string &cover = c.player.cover;
    std::string got;
    for (size_t offset = 0; offset < cover.size();) {
        std::string r = c.say("albumart changer://1/2/1 " + std::to_string(offset) + "\n");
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
    std::string r = c.say("readpicture changer://1/2/1 0\n");
    EXPECT_EQ(r.rfind("size: 20008\ntype: image/png\nbinary: 100\n\x89PNG", 0), 0u);
    EXPECT_EQ(c.say("readpicture changer://1/2/2 0\n"), "OK\n");
    EXPECT_EQ(c.say("albumart changer://1/2/2 0\n"), "ACK [50@0] {albumart} No file exists\n");
    EXPECT_EQ(c.say("albumart changer://1/2/1 99999\n"), "ACK [2@0] {albumart} Offset too large\n");
}

}  // namespace
