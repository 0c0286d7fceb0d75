// libFuzzer target for lptbusd's MPD protocol: arbitrary bytes from a
// client, cut into pieces at places the input chooses, with actions and
// the waits after wrong passwords that end at once or later, and change
// events in between. The player holds a real queue, and the user's stored
// playlists in a folder of the target's own, so that the queue's and the
// playlists' commands run on what the input made of them. Traps when a
// reply breaks what clients rely on: every reply line ends with a newline,
// and an ACK carries one of MPD's own codes; when a first line that is no
// MPD request (an HTTP request or header) gets anything but the greeting,
// or does anything; when the output held for all clients is miscounted;
// when the queue breaks its invariants, or its state file does not read
// back as the same queue. The sanitizers catch the rest.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "../mpd/fake_player.h"
#include "lptbusd/mpd/playlists.h"
#include "lptbusd/mpd/session.h"
#include "lptbusd/store.h"

using namespace lptbus::mpd;

namespace {

void check(const std::string &out) {
    if (!out.empty() && out.back() != '\n' && out.find("binary: ") == std::string::npos)
        abort();
    for (size_t at = out.find("ACK ["); at != std::string::npos; at = out.find("ACK [", at + 1)) {
        if (at != 0 && out[at - 1] != '\n')
            continue;
        int code = atoi(out.c_str() + at + 5);
        bool known = (code >= 1 && code <= 5) || (code >= 50 && code <= 56);
        if (!known)
            abort();
    }
}

// The stored playlists' folder, emptied before each input.
lptbus::Store &playlist_folder() {
    static std::unique_ptr<lptbus::Store> folder = [] {
        const char *tmp = getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/mpd-fuzz-XXXXXX";
        std::string error;
        if (!mkdtemp(&dir[0]))
            abort();
        auto store = lptbus::Store::open(lptbus::StateLocation{dir + "/playlists", false, {}}, &error);
        if (!store)
            abort();
        static std::string made = dir;
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        return store;
    }();
    std::vector<lptbus::Store::Entry> entries;
    std::string error;
    folder->list(entries, &error);
    for (auto &e : entries)
        folder->remove_file(e.name, &error);
    return *folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    FakePlayer player;
    // A short bound, so that "Playlist is too large" is in reach.
    player.songs = Queue(64, 1);
    player.own = std::make_unique<PlaylistStore>(playlist_folder(), PlaylistLimits{64, 200, 1 << 16},
                                                 [](std::string_view name) { return name.rfind("Disc ", 0) == 0; });
    player.hold = data[0] & 1;
    // A library of two discs for the library's commands.
    static const std::vector<Library::Disc> discs = [] {
        std::vector<Library::Disc> d(2);
        for (unsigned slot = 1; slot <= 2; ++slot) {
            d[slot - 1].slot = slot;
            for (unsigned t = 1; t <= 2; ++t) {
                Song s;
                s.file = Library::song_path(slot, t);
                s.duration = 100 + t;
                s.tags = {{"Artist", "A" + std::to_string(slot)}, {"Album", "B"}, {"Title", "T" + std::to_string(t)},
                          {"Track", std::to_string(t)}};
                d[slot - 1].songs.push_back(s);
            }
        }
        return d;
    }();
    player.music.assign(discs, 1);
    SessionConfig config;
    if (data[0] & 2)
        config.password = "pw";
    config.limits.max_line = 512;
    config.limits.max_command_list = 2048;
    config.limits.max_list_commands = 64;
    config.limits.max_output = 64 * 1024;
    config.budget = std::make_shared<OutputBudget>();
    config.budget->limit = 48 * 1024;
    config.guard = std::make_shared<PasswordGuard>(100);
    config.http_log = std::make_shared<LogLimiter>();
    int64_t now = 0;
    config.now_ms = [&now] { return now; };
    std::deque<std::function<void()>> waits;
    config.after = [&waits](int64_t, std::function<void()> fire) { waits.push_back(std::move(fire)); };
    config.log = [](const std::string &line) {
        if (line.find('\n') != std::string::npos)
            abort();
    };
    auto session = std::make_unique<Session>(player, config);
    std::string out, sent;
    size_t i = 1;
    while (i < size && !session->finished()) {
        // A control byte: how much to send, and what happens meanwhile.
        uint8_t c = data[i++];
        size_t n = std::min<size_t>(c & 0x3f, size - i);
        sent.append(reinterpret_cast<const char *>(data + i), n);
        session->receive(std::string_view(reinterpret_cast<const char *>(data + i), n));
        i += n;
        now += c;
        if ((c & 0x40) && !player.held.empty())
            player.finish(c & 0x80 ? std::optional<Error>(Error{Ack::system, "no answer"}) : std::nullopt);
        if ((c & 0x40) && !waits.empty()) {
            auto fire = std::move(waits.front());
            waits.pop_front();
            fire();
        }
        if ((c & 0xc0) == 0xc0)
            session->notify(1u << (c & 0x0f));
        if (config.budget->held != session->output().size())
            abort();
        out += session->output();
        session->sent(session->output().size());
    }
    check(out);
    // A first line that is no request: nothing but the greeting, nothing done.
    size_t first = sent.find('\n');
    if (first != std::string::npos && !(sent[0] >= 'a' && sent[0] <= 'z')) {
        if (out != "OK MPD 0.23.0\n" || !player.actions.empty() || !session->finished())
            abort();
    }
    // The queue as the commands left it: whole, and its state file reads
    // back as the same queue.
    std::string why;
    if (!player.songs.consistent(&why))
        abort();
    const Queue &q = player.songs;
    Queue again(64, 2);
    if (!again.load_state(q.save_state(), &why) || again.length() != q.length() || again.current() != q.current() ||
        again.state() != q.state() || again.repeat() != q.repeat() || again.random() != q.random() ||
        again.single() != q.single() || again.consume() != q.consume() || again.next_song() != q.next_song())
        abort();
    for (unsigned i = 0; i < q.length(); ++i)
        if (again.at(i).file != q.at(i).file || again.at(i).id != q.at(i).id ||
            again.at(i).priority != q.at(i).priority)
            abort();
    // The player may end an action, and a wait its time, after the client
    // has gone.
    session.reset();
    if (config.budget->held != 0)
        abort();
    while (!player.held.empty())
        player.finish();
    for (auto &fire : waits)
        fire();
    return 0;
}
