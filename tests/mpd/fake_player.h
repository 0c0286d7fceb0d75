// A player for the MPD protocol's tests: a queue of songs, a state, and
// actions that either end at once or wait until the test ends them.
#ifndef LPTBUS_TESTS_MPD_FAKE_PLAYER_H
#define LPTBUS_TESTS_MPD_FAKE_PLAYER_H

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "lptbusd/mpd/library.h"
#include "lptbusd/mpd/player.h"

namespace lptbus {
namespace mpd {

class FakePlayer : public Player {
public:
    Status state;
    std::vector<Song> songs;
    std::vector<std::string> actions;  // what was asked, in order
    bool hold = false;                 // actions wait for finish()
    std::deque<Done> held;
    std::optional<Error> next_error;   // the next action's result
    std::shared_ptr<const std::string> cover =
        std::make_shared<const std::string>(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20000, 'x'));
    mutable int pictures = 0;  // how often picture() was asked
    Library music;                    // empty unless the test fills it
    unsigned last_job = 0;             // update's numbers go on from here
    std::optional<Error> update_error; // the next update's refusal

    FakePlayer() {
        for (unsigned i = 0; i < 3; ++i) {
            Song s;
            s.file = "changer://1/2/" + std::to_string(i + 1);
            s.pos = i;
            s.id = 10 + i;
            s.duration = 200 + i;
            s.tags = {{"Artist", "The Band"}, {"Album", "Songs"}, {"Title", "Song " + std::to_string(i + 1)},
                      {"Track", std::to_string(i + 1)}};
            songs.push_back(s);
        }
        state.playlist = 7;
    }

    void finish(std::optional<Error> error = std::nullopt) {
        Done d = std::move(held.front());
        held.pop_front();
        d(std::move(error));
    }

    Status status() const override { return state; }
    std::vector<Song> queue() const override { return songs; }
    std::vector<StoredPlaylist> playlists = {{"Disc 2", "2026-01-01T00:00:00Z"}, {"Disc 5", ""}};
    std::vector<StoredPlaylist> stored_playlists() const override { return playlists; }
    std::optional<std::vector<Song>> stored_playlist(const std::string &name) const override {
        if (name == "Disc 2")
            return songs;
        if (name == "Disc 5")
            return std::vector<Song>{};
        return std::nullopt;
    }
    bool picture(const std::string &uri, Picture &out, Error &error) const override {
        ++pictures;
        if (uri == songs[0].file) {
            out = {cover, "image/png"};
            return true;
        }
        error = {Ack::no_exist, "No file exists"};
        return false;
    }

    const Library &library() const override { return music; }
    bool update(const std::string &path, bool rescan, unsigned &job, Error &error) override {
        actions.push_back((rescan ? "rescan " : "update ") + path);
        if (update_error) {
            error = *update_error;
            update_error.reset();
            return false;
        }
        job = ++last_job;
        return true;
    }

    void clear_error() override {
        actions.push_back("clearerror");
        state.error.clear();
    }

    void act(std::string what, Done done) {
        actions.push_back(std::move(what));
        if (hold) {
            held.push_back(std::move(done));
            return;
        }
        auto e = std::move(next_error);
        next_error.reset();
        done(std::move(e));
    }
    void play(std::optional<unsigned> pos, Done done) override {
        act(pos ? "play " + std::to_string(*pos) : "play", std::move(done));
    }
    void pause(std::optional<bool> on, Done done) override {
        act(on ? (*on ? "pause 1" : "pause 0") : "pause", std::move(done));
    }
    void stop(Done done) override { act("stop", std::move(done)); }
    void next(Done done) override { act("next", std::move(done)); }
    void previous(Done done) override { act("previous", std::move(done)); }
    void load(const std::string &name, Done done) override { act("load " + name, std::move(done)); }
    void clear(Done done) override { act("clear", std::move(done)); }
    void add(const std::string &uri, Done done) override { act("add " + uri, std::move(done)); }
    void seek(double s, bool rel, Done done) override {
        char text[48];  // any finite time the session passes, however large
        snprintf(text, sizeof text, "seek %g%s", s, rel ? " rel" : "");
        act(text, std::move(done));
    }
    void set_volume(int v, Done done) override { act("volume " + std::to_string(v), std::move(done)); }
    void set_option(const std::string &o, bool on, Done done) override {
        act(o + (on ? " 1" : " 0"), std::move(done));
    }
};

}  // namespace mpd
}  // namespace lptbus

#endif
