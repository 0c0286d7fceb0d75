// A simulated line shared by the programs attached to it
// (LPTBUS_PORT=sim:NAME).
//
// Every program keeps its own simulated port, clock and devices. The line
// between them lives in a file mapped into each of them, private to the
// user. Each program writes the edges of its own drivers (data register
// bit 7, its script, its changers) as timestamped records into a ring of
// its own, and publishes its horizon: the instant of line time before which
// it will add no more edges. Each program reads the others' rings and puts
// every driver it finds there on its own line as a device of its own, 1 ns
// after the edge happened; that one nanosecond orders edges of different
// programs at the same instant and lets a program that sees its own edge at
// an instant go on without waiting for the others to pass that instant.
//
// A program may not look at the line past the horizons of the others: it
// waits, asleep on a futex in the file, until they have caught up. While it
// waits it takes its own devices as far as the others allow, so its own
// horizon moves on too and the slowest program can always go on. On the
// real clock every program also keeps pace with the wall clock; on the
// virtual clock the line's time runs as fast as the slowest program.
//
// See docs/simulated-port.md for what this means to the programs.
#ifndef LPTBUS_PLATFORM_SIM_SHARED_LINE_H
#define LPTBUS_PLATFORM_SIM_SHARED_LINE_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace lptbus {
namespace sim {

class Device;
class Sim;
struct LineFile;
struct LineSlot;
struct LineMapping;

class SharedLine {
public:
    ~SharedLine();

    // Attaches `sim`, with the devices it has, to the line `name`, creating
    // it on first use. Returns false with a one-line `error` on a bad name
    // or a file that cannot be used as the line.
    static bool attach(Sim &sim, const std::string &name, std::string *error);

    // Before an operation that samples the line (`need_line`) and after
    // every operation: takes the others' edges and, when this program looks
    // at the line, waits until they are known up to its clock.
    void catch_up(Sim &sim, bool need_line);
    // When catch_up() has something to do again (the program's clock).
    int64_t due() const { return due_; }
    // Records the levels of this program's own drivers after instant t.
    void publish(Sim &sim, int64_t t);
    // The program is about to change its own drive of the line.
    void before_drive(Sim &sim);
    // The program ends: its drivers let go of the line and it no longer
    // holds the others back.
    void detach(Sim &sim);
    // The line `sim` is attached to (it must be).
    static SharedLine &of(Sim &sim);
    // Between two passes of the main flow: on the real clock, time the
    // program was held up for and has given up is skipped.
    void keep_pace(Sim &sim);

    // For a program that has no main flow of its own (buschangers): takes
    // the line's time as the others move it on and lets the devices act,
    // until a signal ends the program.
    [[noreturn]] void serve(Sim &sim);

private:
    struct Driver;
    struct Remote;

    SharedLine(Sim &sim, int fd, LineFile *file, int slot);
    LineSlot &mine() const;
    int64_t line_time(int64_t local) const;
    int64_t local_time(int64_t line) const;
    bool observing(const Sim &sim) const;
    void note_devices(Sim &sim);

    void refresh(Sim &sim, bool look);
    int64_t others_horizon() const;
    void take_records(Sim &sim, int w);
    void apply(Sim &sim, int w, int64_t at, uint32_t generation, uint32_t levels);
    Device &proxy(Sim &sim, int w, int bit);
    void publish_horizon(Sim &sim);
    int64_t own_horizon(Sim &sim);
    void wait_for_line(Sim &sim, int64_t needed);
    void sleep(Sim &sim, int64_t wanted, int64_t timeout_ns, int64_t needed);
    void take_signals(Sim &sim);
    void wake(int64_t horizon);
    void reap_dead();
    bool intact() const;
    void check_file();
    int64_t wall_line_time() const;

    int fd_;
    LineFile *file_;
    LineMapping *mapping_;     // where a fault on the file is noted
    std::string name_, path_;
    bool lost_ = false;       // the file is no longer the line
    uint64_t count_ = 0;      // records written to its ring
    int64_t pace_offset_ = 0; // real clock: the pacer's schedule less the program's time
    int slot_;
    uint32_t generation_;
    int64_t start_;           // line time at this program's time 0
    bool real_clock_;
    bool serving_ = false;    // no main flow: the host never drives

    int64_t others_ = 0;      // the others' horizon at the last look (line time)
    int64_t known_until_ = 0; // the line is known up to here (local time)
    int64_t due_ = 0;
    int64_t reach_ = 0;       // published: how far this program may have looked
    int64_t limit_ = 0;       // how far it may look until the next refresh (line time)
    int64_t promised_ = 0;    // the furthest horizon published (line time)
    int64_t device_bound_ = 0; // its devices drive nothing new before this (local)
    int64_t last_host_edge_;  // local time
    uint32_t levels_ = 0;     // own drivers, as last recorded
    uint32_t named_ = 0;      // own drivers whose names the file holds
    size_t devices_seen_ = 0;
    bool listeners_ = false;  // own devices that answer what they hear
    std::vector<char> proxy_; // by device index: a driver of another program
    std::vector<Remote> remotes_;
};

// The records of its drivers' edges that each program's ring holds.
constexpr int ring_records = 4096;

// The file that holds line `name` for this user.
std::string shared_line_path(const std::string &name);

// A look at a line's file from outside, for tests and diagnosis.
struct LineProgram {
    int slot = 0;
    bool attached = false;  // still on the line (or killed and not yet seen)
    bool attaching = false; // on it, but still setting up its place
    int pid = 0;
    std::string program;
    int64_t start = 0;      // line time at its time 0
    int64_t horizon = 0;
    int64_t reach = 0;
    bool waiting_for_room = false;  // its ring is full of records a reader has not read
    std::vector<std::string> drivers;  // by bit: host, script, players
    // The records of its ring still in the file: (line time, levels of
    // its drivers after it, one bit each).
    std::vector<std::pair<int64_t, uint32_t>> records;
};
bool inspect_shared_line(const std::string &name, std::vector<LineProgram> *programs, std::string *error);

}  // namespace sim
}  // namespace lptbus

#endif
