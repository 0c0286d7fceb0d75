// A player for the MPD protocol's tests: a real queue holding the three
// songs of the library's one disc, a state, and a changer that either does
// what the queue says at once or waits until the test ends it.
#ifndef LPTBUS_TESTS_MPD_FAKE_PLAYER_H
#define LPTBUS_TESTS_MPD_FAKE_PLAYER_H

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "lptbusd/mpd/library.h"
#include "lptbusd/mpd/player.h"
#include "lptbusd/mpd/playlists.h"
#include "lptbusd/mpd/queue.h"

namespace lptbus {
namespace mpd {

class FakePlayer : public Player {
public:
    Status state;
    Queue songs{Queue::default_max_length, 1};
    // What the changer was asked to do, in order: the queue's playback
    // after each playback command ("play 1", "pause 1", "stop"), and the
    // other actions ("volume 50", "clearerror", "update ...").
    std::vector<std::string> actions;
    bool hold = false;                 // playback commands wait for finish()
    std::deque<Done> held;
    std::optional<Error> next_error;   // the next action's result
    unsigned edits = 0;                // queue_edited() calls
    bool unsaved = false;              // the queue changed since the last save()
    unsigned saves = 0;                // save() calls that had something to write,
    std::optional<Error> save_error;   // and fail with this
    unsigned stored_changes = 0;       // stored_playlists_changed() calls
    std::shared_ptr<const std::string> cover =
        std::make_shared<const std::string>(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20000, 'x'));
    mutable int pictures = 0;  // how often picture() was asked
    Library music;             // disc 2's three songs, unless the test fills it
    std::unique_ptr<PlaylistStore> own;  // the user's playlists, when the test gives a folder
    unsigned last_job = 0;             // update's numbers go on from here
    std::optional<Error> update_error; // the next update's refusal

    FakePlayer() {
        Library::Disc disc;
        disc.slot = 2;
        for (unsigned i = 0; i < 3; ++i) {
            Song s;
            s.file = Library::song_path(2, i + 1);
            s.duration = 200 + i;
            s.tags = {{"Artist", "The Band"}, {"Album", "Songs"}, {"Title", "Song " + std::to_string(i + 1)},
                      {"Track", std::to_string(i + 1)}};
            disc.songs.push_back(s);
        }
        music.assign({disc}, -1);
        songs.add({Library::song_path(2, 1), Library::song_path(2, 2), Library::song_path(2, 3)}, std::nullopt);
        songs.take_changes();
    }

    void finish(std::optional<Error> error = std::nullopt) {
        // The callback leaves the queue before it runs, because it may start the next command of a
        // list, which pushes a new entry into held. There must be a held action: front() of an
        // empty deque is undefined.
        Done d = std::move(held.front());
        held.pop_front();
        d(std::move(error));
    }

    // "play 1": the queue's state, and the current song while not stopped.
    std::string playback() const {
        switch (songs.state()) {
        case PlayState::play:
            return "play " + std::to_string(*songs.current());
        case PlayState::pause:
            return "pause " + std::to_string(*songs.current());
        case PlayState::stop:
            break;
        }
        return "stop";
    }

    Queue &queue() override { return songs; }
    void queue_edited() override {
        ++edits;
        unsaved |= songs.take_changes() != 0;
    }
    void queue_played(Done done) override {
        unsaved |= songs.take_changes() != 0;
        act(playback(), std::move(done));
    }
    // What the commands changed is written once: the queue's state file.
    std::optional<Error> save() override {
        if (!unsaved)
            return std::nullopt;
        unsaved = false;
        ++saves;
        return save_error;
    }
    Status status() const override { return state; }
    std::vector<StoredPlaylist> playlists_of_discs = {{"Disc 2", "2026-01-01T00:00:00Z"}, {"Disc 5", ""}};
    std::vector<StoredPlaylist> stored_playlists() const override { return playlists_of_discs; }
    std::optional<std::vector<Song>> stored_playlist(const std::string &name) const override {
        if (name == "Disc 2") {
            std::vector<Song> out;
            for (auto &s : music.songs())
                out.push_back(s.song);
            return out;
        }
        if (name == "Disc 5")
            return std::vector<Song>{};
        return std::nullopt;
    }
    PlaylistStore *playlists() override { return own.get(); }
    void stored_playlists_changed() override { ++stored_changes; }
    bool picture(const std::string &uri, Picture &out, Error &error) const override {
        ++pictures;
        if (uri == Library::song_path(2, 1)) {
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
    void set_volume(int v, Done done) override { act("volume " + std::to_string(v), std::move(done)); }
};

}  // namespace mpd
}  // namespace lptbus

#endif
