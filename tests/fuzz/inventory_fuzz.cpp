// libFuzzer target for the inventory's file: arbitrary bytes as player 1's
// inventory-1.json, made deep at will. An input of four parts split by
// NUL bytes, PREFIX \0 OPEN \0 CLOSE \0 SUFFIX, is read as PREFIX, OPEN
// and then CLOSE each repeated as often as the file's limit allows, and
// SUFFIX: so a short input nests half a million levels. Traps when a file
// is taken that is not whole (a slot past the capacity, lengths that are
// not its tracks', a length out of range), when what is taken does not
// write and read back the same, or when a scan that starts from it does
// not end against a changer holding what it says. The sanitizers (a stack
// overflow among them) catch the rest.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "lptbusd/inventory.h"

using namespace lptbus;
using namespace lptbus::daemon;

namespace {

// A changer's answer as the magazine read says it holds it.
state::ReplyFrame answer(const Magazine &m, const Question &q) {
    state::ReplyFrame r;
    r.player = 1;
    r.disc = q.disc;
    const MagazineDisc *d = m.disc(q.disc);
    if (q.command == state::Command::player_type) {
        r.reply = state::Reply::player_type;
        r.data = m.player_type;
    } else if (q.disc < 1 || q.disc > m.slots) {
        r.reply = state::Reply::invalid_disc;
    } else if (!d || d->slot != state::Disc::present) {
        r.reply = state::Reply::no_disc;
    } else if (q.command == state::Command::query_disc) {
        r.reply = state::Reply::disc_info;
        r.track = d->tracks;
        r.index = d->first_track;
        r.minutes = d->total_seconds / 60;
        r.seconds = d->total_seconds % 60;
        r.frame = d->total_frame;
    } else {
        r.reply = state::Reply::track_info;
        r.track = q.track;
        r.minutes = q.track % 7;
        r.seconds = q.track % 60;
    }
    return r;
}

// The text an input stands for (above).
std::string text_of(std::string_view input) {
    std::string_view parts[4];
    size_t from = 0;
    for (int n = 0; n < 3; ++n) {
        size_t nul = input.find('\0', from);
        if (nul == std::string_view::npos) return std::string(input);
        parts[n] = input.substr(from, nul - from);
        from = nul + 1;
    }
    parts[3] = input.substr(from);
    std::string text(parts[0]);
    size_t pair = parts[1].size() + parts[2].size();
    size_t room = max_inventory_bytes - std::min(max_inventory_bytes, input.size());
    size_t times = pair ? room / pair : 0;
    text.reserve(text.size() + times * pair + parts[3].size());
    for (size_t n = 0; n < times; ++n) text += parts[1];
    for (size_t n = 0; n < times; ++n) text += parts[2];
    return text += parts[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input = text_of(std::string_view(reinterpret_cast<const char *>(data), size));
    std::string_view text = input;
    std::string error;
    std::optional<Magazine> m = read_inventory(text, 1, &error);
    if (!m) {
        if (error.empty() || error.find('\n') != std::string::npos) abort();
        return 0;
    }
    if (m->slots < 1 || m->slots > max_slot) abort();
    for (auto &entry : m->discs) {
        const MagazineDisc &d = entry.second;
        if (entry.first < 1 || entry.first > m->slots) abort();
        if (d.slot == state::Disc::present && d.track_seconds.size() != size_t(d.tracks)) abort();
        for (int s : d.track_seconds)
            if (s < -1 || s > max_length) abort();
    }
    std::optional<Magazine> back = read_inventory(inventory_text(1, *m), 1, &error);
    if (!back || *back != *m) abort();

    // A scan from it, on a magazine of a size that changers have.
    if (m->tracks() > 2500) return 0;
    Inventory inv;
    inv.restore(*m);
    uint32_t changes = 0;
    inv.start(ScanKind::update, 0, 0, &changes);
    int64_t now = 0;
    for (int n = 0; n < 5000 && inv.scanning(); ++n) {
        std::optional<Question> q = inv.next(n % 3 ? 0 : 1 + n % 201, now);
        if (!q) abort();  // a scan under way always has a question, no refusal came
        inv.answer(*q, answer(*m, *q), now += 10, 1700000000);
    }
    if (inv.scanning()) abort();
    return 0;
}
