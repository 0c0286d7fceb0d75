// libFuzzer target for lptbusd's MPD protocol: arbitrary bytes from a
// client, cut into pieces at places the input chooses, with actions that
// end at once or later and change events in between. Traps when a reply
// breaks what clients rely on: every reply line ends with a newline, and
// an ACK carries one of MPD's own codes. The sanitizers catch the rest.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "../mpd/fake_player.h"
#include "lptbusd/mpd/session.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    FakePlayer player;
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
    config.limits.max_output = 64 * 1024;
    auto session = std::make_unique<Session>(player, config);
    std::string out;
    size_t i = 1;
    while (i < size && !session->finished()) {
        // A control byte: how much to send, and what happens meanwhile.
        uint8_t c = data[i++];
        size_t n = std::min<size_t>(c & 0x3f, size - i);
        session->receive(std::string_view(reinterpret_cast<const char *>(data + i), n));
        i += n;
        if ((c & 0x40) && !player.held.empty())
            player.finish(c & 0x80 ? std::optional<Error>(Error{Ack::system, "no answer"}) : std::nullopt);
        if ((c & 0xc0) == 0xc0)
            session->notify(1u << (c & 0x0f));
        out += session->output();
        session->sent(session->output().size());
    }
    check(out);
    // The player may end an action after the client has gone.
    session.reset();
    while (!player.held.empty())
        player.finish();
    return 0;
}
