// The discs in the simulated changers' magazine: the built-in ten slots,
// or those of a magazine file (LPTBUS_SIM_MAGAZINE). See docs/changers.md.
//
// A magazine file is text, one statement a line; `#` starts a comment that
// runs to the end of its line, and blank lines are ignored:
//
//   slots <n>                    the capacity, 1 to 201; before any disc
//   <slot>: <m:ss> <m:ss> ...    a disc: its tracks' lengths, in order
//
// A slot not listed is empty.
#ifndef LPTBUS_PLATFORM_SIM_MAGAZINE_H
#define LPTBUS_PLATFORM_SIM_MAGAZINE_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/sim/text_file.h"

namespace lptbus {
namespace sim {

// Every number on the bus is one byte of the number code, 0 to 201: a
// disc, a track count, the minutes of a length.
constexpr int max_slots = 201;
constexpr int max_tracks = 99;
// The longest a track, or a whole disc, may run: 201:59.
constexpr int max_length = 201 * 60 + 59;

struct Disc {
    std::vector<int16_t> lengths;  // of its tracks, in whole seconds
    // 1/75-second frames of the total past its whole seconds: a figure of
    // the built-in discs; tracks of whole seconds add up to none.
    int16_t frame = 0;

    int16_t tracks() const { return int16_t(lengths.size()); }
    // The disc's running time in seconds: the sum of its tracks.
    int32_t total() const;
};

class Magazine {
public:
    explicit Magazine(int capacity) : slots_(size_t(capacity)) {}
    // The ten built-in slots, the same in every changer unless a file
    // says otherwise.
    static std::shared_ptr<const Magazine> built_in();

    int16_t capacity() const { return int16_t(slots_.size()); }
    // Slot n, 1 to capacity(); an empty slot's disc has no tracks.
    const Disc &slot(int16_t n) const { return slots_[size_t(n - 1)]; }
    Disc &slot(int16_t n) { return slots_[size_t(n - 1)]; }
    // The lowest slot that holds a disc, 0 if none does.
    int16_t first_disc() const;

private:
    std::vector<Disc> slots_;
};

// Reads a magazine file fed in pieces of any size; `name` is the file's
// name in the messages.
class MagazineReader : public LineReader {
public:
    explicit MagazineReader(std::string name) : LineReader(std::move(name)) {}
    // The magazine read, once finish() has accepted the file.
    std::shared_ptr<const Magazine> magazine() const { return magazine_; }

private:
    bool end_line(const std::string &line) override;
    bool finished() override;

    std::shared_ptr<Magazine> magazine_;
    long slots_line_ = 0;
    std::vector<long> disc_lines_;  // by slot: the line that gave it, or 0
};

// Reads the magazine file at `path`. Returns false with a one-line `error`
// ("<file>:<line>: ...", "<file>: ..." or "<file>: cannot read magazine
// (...)") on a file that is not a magazine or cannot be read.
bool load_magazine(const char *path, std::shared_ptr<const Magazine> *magazine, std::string *error);

}  // namespace sim
}  // namespace lptbus

#endif
