// The script of scheduled events: one event a line, times in milliseconds
// of virtual time since the program started.
//
//   <ms> frame <bits> [unit=<us>]   a device sends the bits as one frame
//   <ms> pulse <us>                 a device drives the line for <us>
//   <ms> key                        from then on a key is waiting
//   <ms> break                      Ctrl-Break is pressed once
//
// Blank lines are ignored, and so is everything from a word that starts
// with '#' to the end of its line: a comment line, or a comment after an
// event.
#include <string.h>

#include "platform/sim/sim.h"

namespace lptbus {
namespace sim {
namespace {

constexpr int64_t default_unit = 600 * us;

const char *const expected_forms =
    "expected <ms> frame <bits> [unit=<us>], <ms> pulse <us>, <ms> key or <ms> break";

struct Word {
    const char *text;
    size_t size;
    bool is(const char *s) const { return strlen(s) == size && memcmp(text, s, size) == 0; }
    std::string show() const { return shown_word(text, size); }
};

enum Amount { amount_ok, amount_bad, amount_too_large };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A non-negative decimal number with an optional fraction, in units of
// `scale` nanoseconds (a power of ten), rounded to whole nanoseconds. Larger
// than latest_script_time is too large.
Amount parse_amount(Word w, int64_t scale, int64_t *out) {
    if (w.size == 0 || !is_digit(w.text[0])) return amount_bad;
    const int64_t whole_max = latest_script_time / scale;
    int64_t whole = 0;
    size_t i = 0;
    for (; i < w.size && is_digit(w.text[i]); ++i)
        if (whole <= whole_max) whole = whole * 10 + (w.text[i] - '0');
    bool large = whole > whole_max;
    int64_t ns = large ? 0 : whole * scale;
    if (i < w.size && w.text[i] == '.') {
        int64_t place = scale;
        bool dropped = false;
        for (++i; i < w.size && is_digit(w.text[i]); ++i) {
            int digit = w.text[i] - '0';
            if (place > 1) {
                place /= 10;
                ns += digit * place;
            } else if (!dropped) {
                dropped = true;
                if (digit >= 5) ++ns;  // rounds half up
            }
        }
    }
    if (i != w.size) return amount_bad;
    if (large || ns > latest_script_time) return amount_too_large;
    *out = ns;
    return amount_ok;
}

std::string beyond_latest(const char *what) {
    return std::string(what) + " beyond " + std::to_string(latest_script_time / ms) + " ms";
}

}  // namespace

// ---- The events, held compactly ----

void Script::add(int64_t at, int64_t length, Kind kind, uint64_t place) {
    events_.push_back(Event{at, length, place << 2 | uint64_t(kind)});
}

void Script::add_frame(int64_t at, const char *bits, size_t count, int64_t unit) {
    uint64_t place = bits_.size();
    size_t n = count;
    do {
        bits_.push_back(uint8_t((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
        n >>= 7;
    } while (n);
    for (size_t i = 0; i < count; i += 8) {
        uint8_t byte = 0;
        for (size_t j = 0; j < 8 && i + j < count; ++j)
            if (bits[i + j] == '1') byte |= uint8_t(1 << j);
        bits_.push_back(byte);
    }
    add(at, unit, frame_event, place);
}

void Script::add_pulse(int64_t at, int64_t length) { add(at, length, pulse_event); }
void Script::add_key(int64_t at) { add(at, 0, key_event); }
void Script::add_break(int64_t at) { add(at, 0, break_event); }

void Script::start() {
    // Events at one instant act together, whatever their order.
    std::sort(events_.begin(), events_.end(), [](const Event &a, const Event &b) { return a.at < b.at; });
    if (!events_.empty()) wake_at(events_.front().at);
}

void Script::woken(Sim &sim, int64_t t) {
    while (!events_.empty() && events_.front().at <= t) {
        const Event e = events_.front();
        events_.pop_front();
        switch (Kind(e.what & 3)) {
        case frame_event: {
            uint64_t place = e.what >> 2;
            size_t count = 0;
            for (int shift = 0;; shift += 7) {
                uint8_t byte = bits_[place++];
                count |= size_t(byte & 0x7f) << shift;
                if (!(byte & 0x80)) break;
            }
            frame_.resize(count);
            for (size_t i = 0; i < count; ++i) frame_[i] = (bits_[place + i / 8] >> (i % 8) & 1) ? '1' : '0';
            send_frame(e.at, frame_.c_str(), e.length);
            break;
        }
        case pulse_event:
            drive(e.at, e.at + e.length);
            break;
        case key_event:
            sim.schedule_key(e.at);
            break;
        case break_event:
            sim.schedule_break(e.at);
            break;
        }
    }
    if (events_.empty()) {
        bits_.clear();
        bits_.shrink_to_fit();
    } else {
        wake_at(events_.front().at);
    }
}

// ---- Reading ----

ScriptReader::ScriptReader(Sim &sim, std::string name) : LineReader(std::move(name)), script_(sim.script_device()) {}

bool ScriptReader::finished() {
    script_.start();
    return true;
}

bool ScriptReader::end_line(const std::string &line) {
    Word words[4];
    int count = 0;
    const char *p = line.data(), *end = p + line.size();
    const char *const blanks = " \t\r";
    for (;;) {
        while (p < end && strchr(blanks, *p)) ++p;
        // A word that starts with '#' starts a comment, to the end of the
        // line: a whole line, or after an event.
        if (p == end || *p == '#') break;
        if (count == 4) return fail(expected_forms);
        const char *start = p;
        while (p < end && !strchr(blanks, *p)) ++p;
        words[count++] = Word{start, size_t(p - start)};
    }
    if (count == 0) return true;

    int64_t at = 0;
    Amount a = parse_amount(words[0], ms, &at);
    if (a == amount_bad) return fail("bad time (" + words[0].show() + ")");
    if (a == amount_too_large) return fail(beyond_latest("time") + " (" + words[0].show() + ")");
    if (count == 1) return fail(expected_forms);
    const Word &event = words[1];

    if (event.is("frame") && (count == 3 || count == 4)) {
        const Word &bits = words[2];
        size_t ones = 0;
        for (size_t i = 0; i < bits.size; ++i) {
            if (bits.text[i] == '1') ++ones;
            else if (bits.text[i] != '0') return fail("bad bit string (" + bits.show() + ")");
        }
        int64_t unit = default_unit;
        Amount u = amount_ok;
        if (count == 4) {
            const Word &w = words[3];
            if (w.size >= 5 && memcmp(w.text, "unit=", 5) == 0) u = parse_amount(Word{w.text + 5, w.size - 5}, us, &unit);
            else u = amount_bad;
            if (u == amount_bad || (u == amount_ok && unit <= 0)) return fail("bad bit unit (" + w.show() + ")");
        }
        // Sync 4 units, a gap and a pulse of 1 or 2 units a bit, the
        // closing gap.
        int64_t units = 5 + 2 * int64_t(bits.size) + int64_t(ones);
        int64_t length = 0, last = 0;
        if (u == amount_too_large || __builtin_mul_overflow(unit, units, &length) ||
            __builtin_add_overflow(at, length, &last) || last > latest_script_time)
            return fail(beyond_latest("frame ends"));
        script_.add_frame(at, bits.text, bits.size, unit);
    } else if (event.is("pulse") && count == 3) {
        int64_t length = 0;
        Amount l = parse_amount(words[2], us, &length);
        if (l == amount_bad || (l == amount_ok && length <= 0))
            return fail("bad pulse length (" + words[2].show() + ")");
        // Both are within latest_script_time: the sum cannot overflow.
        if (l == amount_too_large || at + length > latest_script_time) return fail(beyond_latest("pulse ends"));
        script_.add_pulse(at, length);
    } else if (event.is("key") && count == 2) {
        script_.add_key(at);
    } else if (event.is("break") && count == 2) {
        script_.add_break(at);
    } else {
        return fail(expected_forms);
    }
    return true;
}

bool load_script(Sim &sim, const char *path, std::string *error) {
    ScriptReader reader(sim, path);
    return read_text_file(path, "script", reader, error);
}

}  // namespace sim
}  // namespace lptbus
