// libFuzzer target for the simulated port's setting files: the script
// reader, and the magazine reader of the simulated changers. An input that
// holds a NUL byte is a magazine up to it and a script after it; any other
// input is a script alone. Each is read whole and cut in two pieces; what
// was accepted then plays on the simulated line: the script's frames reach
// changers with that magazine. Traps when the two readings disagree, when
// an error message is not one short line of printable ASCII, when a
// magazine accepted breaks its bounds, or when the line is left active
// after the last scripted event. The sanitizers catch reads and writes out
// of bounds and overflowing arithmetic, in the readers and in the changers
// that answer from a magazine.
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "platform/sim/changer.h"
#include "platform/sim/magazine.h"
#include "platform/sim/sim.h"

namespace sim = lptbus::sim;

// What the simulated port needs of the host, for a process that has no
// terminal, takes no signals and hooks every Ctrl-Break.
namespace lptbus {
void use_port(Port *) {}
namespace host {
volatile sig_atomic_t signals_waiting = 0;
const char *program_name() { return "script_fuzz"; }
int take_breaks() { return 0; }
int pending_termination() { return 0; }
void die_by_signal(int) { __builtin_trap(); }  // a Ctrl-Break that nothing took
void fail_at_exit(const std::string &) { __builtin_trap(); }  // there is no trace
void bios_irq7_handler() {}
int key_on_terminal() { return 0; }
}  // namespace host
}  // namespace lptbus

namespace {

int take_break() { return 1; }

struct Reading {
    bool ok;
    std::string error;
};

Reading read(sim::Sim &machine, const char *data, size_t size, size_t cut) {
    sim::ScriptReader reader(machine, "fuzz");
    bool ok = reader.feed(data, cut) && reader.feed(data + cut, size - cut) && reader.finish();
    return {ok, reader.error()};
}

struct MagazineReading {
    bool ok;
    std::string error;
    std::shared_ptr<const sim::Magazine> magazine;
};

MagazineReading read_magazine(const char *data, size_t size, size_t cut) {
    sim::MagazineReader reader("fuzz");
    bool ok = reader.feed(data, cut) && reader.feed(data + cut, size - cut) && reader.finish();
    return {ok, reader.error(), ok ? reader.magazine() : nullptr};
}

// What the reader promises of a magazine it accepts.
void check_magazine(const sim::Magazine &m) {
    if (m.capacity() < 1 || m.capacity() > sim::max_slots || m.first_disc() == 0) __builtin_trap();
    for (int16_t n = 1; n <= m.capacity(); ++n) {
        const sim::Disc &d = m.slot(n);
        if (d.tracks() > sim::max_tracks || d.total() > sim::max_length || d.frame != 0) __builtin_trap();
        for (int16_t length : d.lengths)
            if (length < 1) __builtin_trap();
    }
}

void check_message(const std::string &error) {
    if (error.compare(0, 5, "fuzz:") != 0 || error.size() > 300) __builtin_trap();
    for (char c : error)
        if (c < 0x20 || c > 0x7e) __builtin_trap();
}

}  // namespace

// The first byte chooses where the files are cut and whether simulated
// changers listen on the line (they always do with a magazine); the rest is
// a magazine and a NUL byte, or not, then the script.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const unsigned control = data[0];
    const char *text = reinterpret_cast<const char *>(data + 1);
    --size;
    std::shared_ptr<const sim::Magazine> magazine;
    if (const char *nul = static_cast<const char *>(memchr(text, '\0', size))) {
        const size_t length = size_t(nul - text);
        MagazineReading in_one = read_magazine(text, length, length);
        MagazineReading in_two = read_magazine(text, length, length * (control >> 1) / 127);
        if (in_one.ok != in_two.ok || in_one.error != in_two.error) __builtin_trap();
        if (!in_two.ok) {
            check_message(in_two.error);
            return 0;
        }
        check_magazine(*in_two.magazine);
        magazine = in_two.magazine;
        text = nul + 1;
        size -= length + 1;
    }
    const size_t cut = size * (control >> 1) / 127;
    const bool changers = (control & 1) || magazine;

    sim::Options options;
    options.real_clock = false;
    options.epoch_ns = 0;
    sim::Sim whole(options);
    Reading in_one = read(whole, text, size, size);
    sim::Sim machine(options);
    Reading in_two = read(machine, text, size, cut);
    if (in_one.ok != in_two.ok || in_one.error != in_two.error) __builtin_trap();
    if (!in_two.ok) {
        check_message(in_two.error);
        return 0;
    }

    std::string error;
    if (magazine) {
        for (int player = 1; player <= 3; ++player) machine.add_device(std::make_unique<sim::Changer>(player, magazine));
    } else if (changers && !sim::add_changers(machine, "1,2,3", &error)) {
        __builtin_trap();
    }
    machine.hook_ctrl_break(take_break);
    // With changers, a minute: a playing changer reports every second. On
    // its own the script plays to its end.
    machine.idle_until(changers ? 60000 * sim::ms : sim::latest_script_time);
    if (!changers && machine.line_active()) __builtin_trap();
    return 0;
}
