/*
 * Supplies the magazine that the changers share, either from a fixed table or from a text file.
 * For a file, load_magazine passes a reader to read_text_file; end_line then takes one statement
 * at a time, splitting it into words and checking them. The slots statement must come first, since
 * it creates the magazine that later disc lines fill. The final check refuses a magazine without
 * discs, and the caller's pointer is set only on success.
 */
#include "platform/sim/magazine.h"

#include <string.h>

#include <algorithm>

namespace lptbus {
namespace sim {
namespace {

const char *const expected_forms = "expected slots <n> or <slot>: <m:ss> ...";

// Points into the line being read and owns nothing, so it must not outlive that line.
struct Word {
    const char *text;
    size_t size;
    bool is(const char *s) const { return strlen(s) == size && memcmp(text, s, size) == 0; }
    std::string show() const { return shown_word(text, size); }
};

// The words of a line between p and end, one at a time; an empty word once
// there are none left.
Word next_word(const char *&p, const char *end) {
    // strchr also matches the terminating zero of this string, so a zero byte in the line
    // separates words as a blank does.
    const char *const blanks = " \t\r";
    while (p < end && strchr(blanks, *p)) ++p;
    const char *start = p;
    while (p < end && !strchr(blanks, *p)) ++p;
    return Word{start, size_t(p - start)};
}

// Digits only, at least one; a number above `limit` reads as limit + 1.
bool decimal(const char *text, size_t size, int limit, int *out) {
    if (size == 0) return false;
    int n = 0;
    for (size_t i = 0; i < size; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        // Capping at every digit keeps long input from overflowing: with limit 201, 9999 goes 9,
        // 99, 202, 202, and the caller's range check then refuses it.
        n = std::min(n * 10 + (text[i] - '0'), limit + 1);
    }
    *out = n;
    return true;
}

// m:ss, mm:ss or mmm:ss, from 0:01 to 201:59, in seconds.
bool track_length(const Word &w, int *seconds) {
    const char *colon = static_cast<const char *>(memchr(w.text, ':', w.size));
    if (colon == nullptr) return false;
    size_t minute_digits = size_t(colon - w.text), second_digits = w.size - minute_digits - 1;
    int m = 0, s = 0;
    if (minute_digits < 1 || minute_digits > 3 || second_digits != 2 || !decimal(w.text, minute_digits, 999, &m) ||
        !decimal(colon + 1, 2, 99, &s) || s > 59)
        return false;
    *seconds = m * 60 + s;
    // 0:00 gives 0 and 202:00 gives 12120, one above max_length, so both are refused, though
    // *seconds has been written by then.
    return *seconds >= 1 && *seconds <= max_length;
}

// Pads the seconds to two digits: 125 becomes 2:05.
std::string minutes_and_seconds(int32_t seconds) {
    std::string ss = std::to_string(seconds % 60);
    return std::to_string(seconds / 60) + ":" + (ss.size() < 2 ? "0" : "") + ss;
}

}  // namespace

int32_t Disc::total() const {
    int32_t sum = 0;
    for (int16_t length : lengths) sum += length;
    return sum;
}

int16_t Magazine::first_disc() const {
    for (int16_t n = 1; n <= capacity(); ++n)
        if (slot(n).tracks() > 0) return n;
    return 0;
}

std::shared_ptr<const Magazine> Magazine::built_in() {
    // Built once, on the first call; later calls return the same shared object.
    static const std::shared_ptr<const Magazine> magazine = [] {
        // Slot n holds disc n: its frame, then its tracks' lengths.
        const Disc discs[] = {
            {{252, 225, 178, 330, 187}, 33},
            {{201, 245, 167, 239, 270, 192, 302, 153, 228, 257, 185, 401}, 12},
            {{7, 495, 9}, 70},
            {},
            {{241, 213, 315, 142, 230, 284, 183, 366}, 5},
            {{2700}, 48},
            {},
            {{197, 224, 263, 181, 305, 149, 276, 212, 238, 331}, 61},
            {{612, 543, 701, 488}, 20},
            {},
        };
        auto m = std::make_shared<Magazine>(int(sizeof discs / sizeof discs[0]));
        for (int16_t n = 1; n <= m->capacity(); ++n) m->slot(n) = discs[n - 1];
        return m;
    }();
    return magazine;
}

// ---- Reading a magazine file ----

bool MagazineReader::end_line(const std::string &line) {
    // A '#' cuts the line even inside a word: 3:20#x reads as 3:20.
    const char *p = line.data(), *end = p + line.size();
    // A comment runs from '#' to the end of the line.
    if (const void *hash = memchr(p, '#', line.size())) end = static_cast<const char *>(hash);
    const Word first = next_word(p, end);
    if (first.size == 0) return true;

    if (first.is("slots")) {
        const Word count = next_word(p, end);
        if (count.size == 0 || next_word(p, end).size != 0) return fail("expected slots <n>");
        if (slots_line_) return fail("slots given again (first on line " + std::to_string(slots_line_) + ")");
        int n = 0;
        if (!decimal(count.text, count.size, max_slots, &n) || n < 1 || n > max_slots)
            return fail("bad slot count (" + count.show() + "): 1 to " + std::to_string(max_slots));
        magazine_ = std::make_shared<Magazine>(n);
        // One entry more than there are slots, so a slot number is the index directly; entry 0
        // stays unused.
        disc_lines_.assign(size_t(n) + 1, 0);
        slots_line_ = line_number();
        return true;
    }

    // The colon must touch the number: "3:" names a slot, while "3 :" and a lone ":" are refused.
    if (first.size < 2 || first.text[first.size - 1] != ':')
        return fail(std::string(expected_forms) + " (" + first.show() + ")");
    if (!magazine_) return fail("a disc before the slots line");
    const Word number{first.text, first.size - 1};
    int n = 0;
    // The limit is max_slots, not the capacity; an oversized number reads as 202, which is still
    // above any capacity.
    if (!decimal(number.text, number.size, max_slots, &n) || n < 1 || n > magazine_->capacity())
        return fail("bad slot (" + number.show() + "): 1 to " + std::to_string(magazine_->capacity()));
    const std::string slot = "slot " + std::to_string(n);
    if (long first_line = disc_lines_[size_t(n)])
        return fail(slot + " given again (first on line " + std::to_string(first_line) + ")");

    // Filled locally and moved into the magazine only after every check, so a refused line leaves
    // its slot unchanged.
    Disc disc;
    for (Word w = next_word(p, end); w.size != 0; w = next_word(p, end)) {
        if (disc.tracks() == max_tracks) return fail(slot + " has more than " + std::to_string(max_tracks) + " tracks");
        int seconds = 0;
        if (!track_length(w, &seconds))
            return fail("bad track length (" + w.show() + "): m:ss from 0:01 to " + minutes_and_seconds(max_length));
        // The cast cannot lose anything: track_length accepts at most 12119 seconds, within
        // int16_t.
        disc.lengths.push_back(int16_t(seconds));
    }
    if (disc.tracks() == 0) return fail(slot + " has no tracks");
    // Tracks that are each valid can still add up to too much: 150:00 and 60:00 make 210:00.
    if (disc.total() > max_length)
        return fail(slot + " runs " + minutes_and_seconds(disc.total()) + ", longer than " +
                    minutes_and_seconds(max_length));
    magazine_->slot(int16_t(n)) = std::move(disc);
    disc_lines_[size_t(n)] = line_number();
    return true;
}

bool MagazineReader::finished() {
    if (!magazine_) return fail_file("no slots line");
    // The drive starts with a disc of the magazine.
    if (magazine_->first_disc() == 0) return fail_file("no disc in the magazine");
    return true;
}

bool load_magazine(const char *path, std::shared_ptr<const Magazine> *magazine, std::string *error) {
    MagazineReader reader(path);
    if (!read_text_file(path, "magazine", reader, error)) return false;
    *magazine = reader.magazine();
    return true;
}

}  // namespace sim
}  // namespace lptbus
