// libFuzzer target for the changers' state model: every line of the input
// is a frame heard on the line, fed to the model with a time that moves on,
// and each frame's answer step is worked out against the last command, as
// the daemon does. A second model learns the magazine only from its own
// questions, as lptbusd's does: a line that begins with '+' is its own. Traps when the state breaks what its readers rely on;
// the sanitizers catch the rest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "state/model.h"

using namespace lptbus::state;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    Model model;
    Model own_only(true);
    std::optional<CommandFrame> asked;
    int64_t at = 0;
    while (!input.empty()) {
        size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        at += 1 + int64_t(line.size()) * 37;

        bool own = !line.empty() && line[0] == '+';
        Update checked = own_only.hear(own ? line.substr(1) : line, at, own);
        if (checked.unconfirmed_disc != 0 &&
            (checked.frame.kind != Frame::Kind::reply || checked.unconfirmed_disc < 0 || checked.unconfirmed_disc > 255))
            abort();
        if (own_only.player(1).discs.size() > 256) abort();

        Update u = model.hear(line, at);
        if (u.frame.kind == Frame::Kind::command) asked = u.frame.command;
        if (u.frame.kind == Frame::Kind::reply && asked) answer_step(*asked, u.frame.reply);
        if (u.frame.kind == Frame::Kind::unknown && u.changes != 0) abort();

        for (int n = 1; n <= players; ++n) {
            const Player &p = model.player(n);
            if (p.position(at) < -1 || p.position(at + 100000) < p.position(at)) abort();
            if (p.discs.size() > 256) abort();
            for (const auto &d : p.discs)
                if (d.second.track_seconds.size() > 256) abort();
        }
    }
    return 0;
}
