#include "platform/sim/shared_line.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/sim/changer.h"
#include "platform/sim/sim.h"

namespace lptbus {
namespace sim {

// ---- The file ----
//
// A header, then one place (slot) for each program on the line. Everything
// a program writes lies in its own slot; what others read of it is
// published with release stores and read with acquire loads. The byte
// locks (open file description locks) are taken on bytes of the file: byte
// 0 while a program attaches or detaches another, byte 1 + n for as long as
// a program holds place n, so that a killed program's place shows unlocked.

constexpr char line_magic[16] = "lptbus line";
constexpr uint32_t line_version = 1;
constexpr int line_slots = 16;
constexpr int line_drivers = 32;
constexpr int name_size = 32;

enum SlotState : uint32_t { slot_free, slot_attaching, slot_attached, slot_left };

struct Record {
    int64_t at;           // line time
    uint32_t generation;  // of the program that wrote it
    uint32_t levels;      // its drivers after `at`, one bit each (bit 0: host)
};

struct alignas(64) LineSlot {
    // Written while the program attaches (and its driver names as it
    // names them).
    uint32_t state;
    uint32_t generation;  // one more for every program that takes the place
    int32_t pid;
    uint32_t named;       // drivers named so far
    int64_t start;        // line time at the program's time 0
    char program[name_size];
    char drivers[line_drivers][name_size];
    // Moved on as the program runs.
    alignas(64) int64_t horizon;  // its edges before this are all recorded
    int64_t reach;                // it may have looked at the line up to here
    int64_t wait_for;             // asleep until another's horizon reaches this
    alignas(64) uint64_t count;   // records written
    alignas(64) uint64_t read[line_slots];  // records of each place read
    alignas(64) Record ring[ring_records];
};

struct LineFile {
    char magic[16];
    uint32_t version;
    uint32_t size;
    uint32_t virtual_clock;
    uint32_t reserved;
    int64_t epoch;       // real clock: CLOCK_MONOTONIC at line time 0
    int64_t clock_end;   // line time reached by the programs that have left
    alignas(64) uint32_t seq;       // futex word: bumped to wake sleepers
    uint32_t sleepers;
    uint32_t attachments;           // bumped by every program that attaches
    alignas(64) LineSlot slot[line_slots];
};

// Where the handler of SIGBUS notes a fault on a line's file (below).
struct LineMapping {
    void *volatile base;
    volatile sig_atomic_t lost;
};

namespace {

// A program on a line promises, while its port interrupt is on and it has
// not driven the line for host_quiet, not to drive it for `promise` either:
// others that look at the line may run that far ahead of it. A program that
// drives the line against its promise, when another has looked that far,
// waits until the promise has run out (see before_drive).
constexpr int64_t promise = 10 * ms;
constexpr int64_t host_quiet = 10 * ms;
// How much of its own time a program runs before it looks at the others
// again, when nothing makes it look sooner.
constexpr int64_t refresh_period = 2 * ms;
// How long a program waits for the others before it checks that none of
// them has died.
constexpr int64_t liveness_period = 250 * ms;
constexpr int64_t lock_patience = 10000 * ms;
// What a program asleep because its ring is full waits for.
constexpr int64_t room_wanted = INT64_MIN;

template <class T> T load(const T &v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
template <class T> void store(T &v, T x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }
template <class T> void store_seq(T &v, T x) { __atomic_store_n(&v, x, __ATOMIC_SEQ_CST); }
template <class T> T load_seq(const T &v) { return __atomic_load_n(&v, __ATOMIC_SEQ_CST); }

int64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void futex_wait(uint32_t *word, uint32_t seen, int64_t timeout_ns) {
    struct timespec ts = {time_t(timeout_ns / 1000000000), long(timeout_ns % 1000000000)};
    syscall(SYS_futex, word, FUTEX_WAIT, seen, &ts, nullptr, 0);
}

void futex_wake_all(uint32_t *word) {
    __atomic_fetch_add(word, 1, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

off_t slot_byte(int slot) { return 1 + slot; }

// The lock on one byte of the file, for fcntl.
struct flock byte_lock(short type, off_t at) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return fl;
}

bool lock_byte(int fd, off_t at) {
    struct flock fl = byte_lock(F_WRLCK, at);
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

void unlock_byte(int fd, off_t at) {
    struct flock fl = byte_lock(F_UNLCK, at);
    fcntl(fd, F_OFD_SETLK, &fl);
}

// Whether another open file description holds a lock on the byte.
bool byte_held(int fd, off_t at) {
    struct flock fl = byte_lock(F_WRLCK, at);
    return fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
}

// Takes the attach lock, waiting a while for a program that holds it.
bool lock_line(int fd) {
    for (int64_t waited = 0; !lock_byte(fd, 0); waited += ms) {
        if (waited >= lock_patience) return false;
        struct timespec ts = {0, long(ms)};
        nanosleep(&ts, nullptr);
    }
    return true;
}

bool valid_name(const std::string &name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

void copy_name(char (&to)[name_size], const std::string &from) {
    memset(to, 0, name_size);
    memcpy(to, from.data(), std::min(from.size(), size_t(name_size - 1)));
}

std::string read_name(const char (&from)[name_size]) { return std::string(from, strnlen(from, name_size - 1)); }

// Whether `path` still names the file `st` describes.
bool names_file(const std::string &path, const struct stat &st) {
    struct stat now;
    return st.st_nlink > 0 && lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

bool on_line(uint32_t state) { return state == slot_attaching || state == slot_attached; }

// Records and places of a program that has left the line: every reader
// still on it has read them all.
bool read_by_all(const LineFile &f, int w) {
    uint64_t count = load(f.slot[w].count);
    for (int r = 0; r < line_slots; ++r)
        if (r != w && on_line(load(f.slot[r].state)) && load(f.slot[r].read[w]) < count) return false;
    return true;
}

// Puts a program off the line: a last record lets go of all its drivers
// at `at`, and its horizon no longer holds anyone back. The ring always has
// room for this record (writers leave the last place free).
void leave(LineFile &f, int w, int64_t at) {
    LineSlot &s = f.slot[w];
    uint64_t c = s.count;
    s.ring[c % ring_records] = Record{at, s.generation, 0};
    store(s.count, c + 1);
    store_seq(s.horizon, never);
    store(s.state, uint32_t(slot_left));
    int64_t end = load(f.clock_end);
    while (end < at && !__atomic_compare_exchange_n(&f.clock_end, &end, at, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
}

// ---- A file cut short under the programs ----
//
// A program may cut the file short (or empty it) while others have it
// mapped: their next access to a page past its end faults with SIGBUS. The
// handler puts zeros in place of the whole mapping, so that the access
// completes, and marks the line lost; the program ends at its next look at
// the line with one line on standard error. A fault anywhere else goes to
// the handler that was there before.

constexpr int max_mappings = 64;  // lines mapped at once in one process
LineMapping mappings[max_mappings];
struct sigaction fault_before;
bool fault_handler_in = false;

void on_fault(int sig, siginfo_t *info, void *context) {
    char *at = static_cast<char *>(info->si_addr);
    for (LineMapping &m : mappings) {
        char *base = static_cast<char *>(m.base);
        if (base && at >= base && at < base + sizeof(LineFile)) {
            mmap(base, sizeof(LineFile), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            m.lost = 1;
            return;
        }
    }
    if (fault_before.sa_flags & SA_SIGINFO) {
        fault_before.sa_sigaction(sig, info, context);
    } else if (fault_before.sa_handler != SIG_DFL && fault_before.sa_handler != SIG_IGN) {
        fault_before.sa_handler(sig);
    } else {
        // The fault comes again as the access is tried again, and ends the
        // program as it would have.
        signal(sig, SIG_DFL);
        if (info->si_code <= 0) raise(sig);  // sent, not a fault
    }
}

// Installed at a program's first look at the line, after the host has set
// up its own signal handling, and chained to it.
void take_faults() {
    if (fault_handler_in) return;
    fault_handler_in = true;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_fault;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaction(SIGBUS, &sa, &fault_before);
}

LineMapping *note_mapping(void *base) {
    for (LineMapping &m : mappings)
        if (!m.base) {
            m.lost = 0;
            m.base = base;
            return &m;
        }
    return nullptr;
}

}  // namespace

// One driver of another program, as a device on this program's line.
struct SharedLine::Driver {
    Device *device = nullptr;
    bool active = false;
    int64_t until = 0;  // local time: the device drives up to here so far
};

// Another place on the line, as this program has read it.
struct SharedLine::Remote {
    uint32_t generation = 0;
    uint64_t pos = 0;      // the next record to read
    uint32_t levels = 0;
    int64_t horizon = 0;   // as last read
    std::string program;   // "<program>_<pid>", the scope of its trace wires
    std::vector<std::string> names;
    Driver drivers[line_drivers];
};

std::string shared_line_path(const std::string &name) {
    const char *dir = getenv("XDG_RUNTIME_DIR");
    if (dir && dir[0] == '/') return std::string(dir) + "/lptbus-" + name + ".line";
    return "/tmp/lptbus-" + std::to_string(geteuid()) + "-" + name + ".line";
}

// ---- Attaching ----

bool SharedLine::attach(Sim &sim, const std::string &name, std::string *error) {
    if (!valid_name(name)) {
        *error = "bad shared line name in LPTBUS_PORT (sim:" + name +
                 "): up to 64 letters, digits, '.', '_' and '-', not starting with '.'";
        return false;
    }
    std::string path = shared_line_path(name);
    int fd = -1;
    LineFile *file = nullptr;
    bool locked = false;
    auto fail = [&](const std::string &why) {
        *error = "shared line " + name + ": " + path + ": " + why;
        if (file) munmap(file, sizeof(LineFile));
        if (locked) unlock_byte(fd, 0);
        if (fd >= 0) close(fd);
        return false;
    };
    struct stat st;
    for (int tries = 0;; ++tries) {
        // A file made here is 0600 whatever the umask.
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool made = fd >= 0;
        if (!made && errno == EEXIST) fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return fail(std::string("cannot open (") + strerror(errno) + ")");
        if (made && fchmod(fd, 0600) != 0) return fail(std::string("cannot make the line (") + strerror(errno) + ")");
        if (fstat(fd, &st) != 0) return fail(std::string("cannot open (") + strerror(errno) + ")");
        if (!S_ISREG(st.st_mode)) return fail("not a regular file");
        if (st.st_uid != geteuid()) return fail("belongs to another user");
        if (st.st_mode & 077) {
            char mode[16];
            snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
            return fail(std::string("open to other users (mode ") + mode + ")");
        }
        if (!lock_line(fd)) return fail("locked by another program for too long");
        locked = true;
        if (fstat(fd, &st) != 0) return fail(std::string("cannot open (") + strerror(errno) + ")");
        // The last program to leave removes the file, under the lock: one
        // that opened it before then starts again on a new one.
        if (names_file(path, st) || tries == 100) break;
        unlock_byte(fd, 0);
        locked = false;
        close(fd);
        fd = -1;
    }
    // A file of zeros is new, or one whose maker died before setting it up.
    char magic[sizeof line_magic] = {};
    ssize_t got = pread(fd, magic, sizeof magic, 0);
    static const char zeros[sizeof line_magic] = {};
    bool fresh = got == 0 || (got == ssize_t(sizeof magic) && memcmp(magic, zeros, sizeof magic) == 0);
    if (!fresh && (got != ssize_t(sizeof magic) || memcmp(magic, line_magic, sizeof magic) != 0))
        return fail("not a shared line file");
    if (!fresh && st.st_size != off_t(sizeof(LineFile))) {
        if (st.st_size < off_t(sizeof(LineFile)))
            return fail("truncated (" + std::to_string(st.st_size) + " of " + std::to_string(sizeof(LineFile)) +
                        " bytes)");
        return fail("not a shared line file");
    }
    if (fresh && ftruncate(fd, sizeof(LineFile)) != 0)
        return fail(std::string("cannot make the line (") + strerror(errno) + ")");
    void *map = mmap(nullptr, sizeof(LineFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return fail(std::string("cannot map (") + strerror(errno) + ")");
    file = static_cast<LineFile *>(map);
    LineFile &f = *file;
    if (fresh) {
        memset(&f, 0, sizeof f);
        f.version = line_version;
        f.size = sizeof(LineFile);
        memcpy(f.magic, line_magic, sizeof line_magic);
    } else if (f.version != line_version || f.size != sizeof(LineFile)) {
        return fail("made by another version of lptbus");
    }
    for (int w = 0; w < line_slots; ++w)
        if (f.slot[w].state > slot_left) return fail("damaged (place " + std::to_string(w) + ")");

    // Programs that died on the line are put off it; a line with nobody on
    // it starts afresh.
    bool anybody = false;
    for (int w = 0; w < line_slots; ++w) {
        if (!on_line(f.slot[w].state)) continue;
        if (byte_held(fd, slot_byte(w))) anybody = true;
        else leave(f, w, std::max(f.slot[w].horizon, f.slot[w].start));
    }
    bool real = sim.options_.real_clock;
    if (!anybody) {
        f.virtual_clock = !real;
        f.epoch = monotonic_ns();
        f.clock_end = 0;
        for (int w = 0; w < line_slots; ++w) {
            LineSlot &s = f.slot[w];
            s.state = slot_free;
            s.count = 0;
            memset(s.read, 0, sizeof s.read);
        }
    } else if (bool(f.virtual_clock) == real) {
        return fail(std::string("runs on the ") + (real ? "virtual" : "real") + " clock (LPTBUS_SIM_CLOCK=" +
                    (real ? "virtual" : "real") + ")");
    }

    int me = -1;
    for (int w = 0; w < line_slots && me < 0; ++w)
        if (f.slot[w].state == slot_free && !byte_held(fd, slot_byte(w))) me = w;
    for (int w = 0; w < line_slots && me < 0; ++w)
        if (f.slot[w].state == slot_left && read_by_all(f, w) && !byte_held(fd, slot_byte(w))) me = w;
    if (me < 0) return fail("all " + std::to_string(line_slots) + " places on the line are taken");
    if (!lock_byte(fd, slot_byte(me))) return fail(std::string("cannot lock (") + strerror(errno) + ")");

    LineSlot &s = f.slot[me];
    s.generation += 1;
    s.pid = int32_t(getpid());
    s.named = 0;
    copy_name(s.program, host::program_name());
    store_seq(s.horizon, int64_t(0));  // nobody passes a program still attaching
    store(s.wait_for, never);
    store_seq(s.state, uint32_t(slot_attaching));
    __atomic_fetch_add(&f.attachments, 1, __ATOMIC_SEQ_CST);
    // It starts where nobody has looked yet: the others see its edges only
    // after everything they have seen.
    int64_t start = load_seq(f.clock_end);
    if (real) start = std::max(start, monotonic_ns() - f.epoch);
    for (int w = 0; w < line_slots; ++w)
        if (w != me && on_line(load_seq(f.slot[w].state))) start = std::max(start, load_seq(f.slot[w].reach));
    s.start = start;
    s.reach = start;

    std::unique_ptr<SharedLine> line(new SharedLine(sim, fd, file, me));
    line->start_ = start;
    line->name_ = name;
    line->path_ = path;
    line->count_ = s.count;
    // The others' records from before it started only set the levels it
    // starts with.
    for (int w = 0; w < line_slots; ++w) {
        if (w == me) continue;
        LineSlot &o = f.slot[w];
        uint64_t count = load(o.count);
        uint64_t oldest = count > uint64_t(ring_records - 1) ? count - (ring_records - 1) : 0;
        uint64_t pos = count;
        while (pos > oldest && o.ring[(pos - 1) % ring_records].at >= start) --pos;
        Remote &r = line->remotes_[w];
        r.pos = pos;
        if (pos > oldest) {
            const Record &last = o.ring[(pos - 1) % ring_records];
            line->apply(sim, w, start, last.generation, last.levels);
        }
        store(s.read[w], pos);
    }
    store(s.horizon, start);
    store(s.state, uint32_t(slot_attached));
    unlock_byte(fd, 0);
    locked = false;
    futex_wake_all(&f.seq);

    line->promised_ = start;
    line->reach_ = start;
    line->others_ = start;
    // On the real clock its time 0 is the wall clock's epoch + start, maybe
    // a little ahead of now: its schedule starts there.
    if (real) sim.pacer_.pass(std::max(int64_t(0), f.epoch + start - sim.pacer_.schedule()));
    line->pace_offset_ = sim.pacer_.schedule() - sim.now_;
    sim.shared_ = std::move(line);
    return true;
}

SharedLine::SharedLine(Sim &sim, int fd, LineFile *file, int slot)
    : fd_(fd),
      file_(file),
      mapping_(note_mapping(file)),
      slot_(slot),
      generation_(file->slot[slot].generation),
      start_(0),
      real_clock_(sim.options_.real_clock),
      last_host_edge_(-host_quiet),
      remotes_(line_slots) {
    note_devices(sim);
}

SharedLine::~SharedLine() {
    if (mapping_) mapping_->base = nullptr;
    munmap(file_, sizeof(LineFile));
    close(fd_);
}

// The file as this program left it: the header, its own place and the
// state of every place.
bool SharedLine::intact() const {
    const LineFile &f = *file_;
    const LineSlot &s = mine();
    if (memcmp(f.magic, line_magic, sizeof line_magic) != 0 || f.version != line_version ||
        f.size != sizeof(LineFile) || load(s.state) != slot_attached || s.generation != generation_ ||
        s.start != start_ || s.pid != int32_t(getpid()) || s.count != count_)
        return false;
    for (int w = 0; w < line_slots; ++w)
        if (load(f.slot[w].state) > slot_left) return false;
    return true;
}

// A line whose file was cut short or changed under the program cannot
// go on: the program ends, with status 1 and one line on standard error.
void SharedLine::check_file() {
    if (lost_) return;
    bool ok = intact();  // (a look at a page cut off faults here)
    const char *why = nullptr;
    if (mapping_ && mapping_->lost) why = "cut short while in use";
    else if (!ok) why = "changed while in use";
    if (!why) return;
    lost_ = true;
    host::fail_at_exit("shared line " + name_ + ": " + path_ + ": " + why);
    exit(1);
}

// On the real clock the program's time is the wall clock's: time its
// pacer has given up (the program was held up, stopped or waiting for one
// that was) is skipped by its clock too, between two passes of its main
// loop, so that it does not hold the others back for good.
void SharedLine::keep_pace(Sim &sim) {
    if (!real_clock_) return;
    int64_t behind = sim.pacer_.schedule() - sim.now_ - pace_offset_;
    if (behind > 0) sim.now_ += behind;
}

SharedLine &SharedLine::of(Sim &sim) { return *sim.shared_; }

LineSlot &SharedLine::mine() const { return file_->slot[slot_]; }

int64_t SharedLine::line_time(int64_t local) const { return local >= never - start_ ? never : local + start_; }

int64_t SharedLine::local_time(int64_t line) const { return line == never ? never : line - start_; }

int64_t SharedLine::wall_line_time() const { return monotonic_ns() - file_->epoch; }

// The devices the program has added since the last look: its own (the
// changers answer what they hear on the line) and the others' drivers.
void SharedLine::note_devices(Sim &sim) {
    while (devices_seen_ < sim.devices_.size()) {
        if (proxy_.size() <= devices_seen_) {
            proxy_.push_back(0);
            if (sim.devices_[devices_seen_]->reaction_time() != never) listeners_ = true;
            device_bound_ = 0;  // computed afresh with the new device
        }
        ++devices_seen_;
    }
}

// The program looks at the line: its port interrupt is on (every return to
// idle may latch it), its devices listen, or it records the line.
bool SharedLine::observing(const Sim &sim) const {
    return (sim.control_ & 0x10) || listeners_ || sim.trace_ || sim.recording_;
}

// ---- Reading the others ----

// The smallest horizon of the others on the line (line time).
int64_t SharedLine::others_horizon() const {
    const LineFile &f = *file_;
    int64_t h = never;
    for (int w = 0; w < line_slots; ++w)
        if (w != slot_ && on_line(load_seq(f.slot[w].state))) h = std::min(h, load_seq(f.slot[w].horizon));
    return h;
}

void SharedLine::refresh(Sim &sim, bool look) {
    take_faults();
    check_file();
    LineFile &f = *file_;
    note_devices(sim);
    for (;;) {
        uint32_t attachments = load_seq(f.attachments);
        // The horizons first: every record from before them is in the rings.
        int64_t others = never;
        for (int w = 0; w < line_slots; ++w) {
            if (w == slot_) continue;
            uint32_t state = load(f.slot[w].state);
            remotes_[w].horizon = on_line(state) ? load(f.slot[w].horizon) : never;
            others = std::min(others, remotes_[w].horizon);
        }
        for (int w = 0; w < line_slots; ++w)
            if (w != slot_) take_records(sim, w);
        if (look) {
            // How far it may look before it reads the places again; a
            // program that attaches meanwhile starts after that, or is
            // seen on the next round. Without a main flow it looks as far
            // as the others allow; alone, up to the wall clock, or nowhere
            // on the virtual clock.
            int64_t limit = std::min(others, line_time(sim.now_ + refresh_period));
            if (serving_) limit = others != never ? others : real_clock_ ? wall_line_time() : line_time(sim.now_);
            limit_ = limit;
            if (limit > reach_) {
                reach_ = limit;
                store_seq(mine().reach, limit);
            }
            // A program that takes back a promise meanwhile (before_drive)
            // either sees this reach or is seen taking it back.
            if (load_seq(f.attachments) != attachments || others_horizon() < others) continue;
        }
        others_ = others;
        break;
    }
    // A driver that is on stays on up to its program's horizon, as far as
    // this program may look: a program that drives against its promise
    // waits until there.
    for (int w = 0; w < line_slots; ++w) {
        Remote &r = remotes_[w];
        if (w == slot_ || r.levels == 0 || r.horizon == never) continue;
        int64_t until = local_time(std::min(r.horizon, reach_)) + 1;
        for (Driver &d : r.drivers) {
            if (!d.active || until <= d.until) continue;
            d.device->drive(d.until, until);
            d.until = until;
        }
    }
    known_until_ = local_time(std::min(others_, reach_));
    publish_horizon(sim);
}

void SharedLine::take_records(Sim &sim, int w) {
    LineSlot &o = file_->slot[w];
    Remote &r = remotes_[w];
    if (load(o.state) == slot_free) return;  // a place nobody has taken since the line was made
    uint64_t count = load(o.count);
    if (count == r.pos) return;
    if (count < r.pos || count - r.pos > uint64_t(ring_records)) r.pos = count > ring_records ? count - ring_records : 0;
    for (; r.pos < count; ++r.pos) {
        Record rec = o.ring[r.pos % ring_records];
        apply(sim, w, rec.at, rec.generation, rec.levels);
    }
    store_seq(mine().read[w], count);
    if (load_seq(o.wait_for) == room_wanted) futex_wake_all(&file_->seq);
}

// A record of place w: from line time `at` on, its drivers are `levels`.
void SharedLine::apply(Sim &sim, int w, int64_t at, uint32_t generation, uint32_t levels) {
    Remote &r = remotes_[w];
    // The others' edges show 1 ns after they happen. One the program has
    // already passed (it did not look at the line then) shows at once.
    at = std::max(at, start_);  // (a damaged record may hold anything)
    int64_t t = at >= never - 1 ? never : std::max(local_time(at) + 1, sim.processed_until_ + 1);
    if (generation != r.generation) {
        // Another program has the place now; the one before has let go.
        apply(sim, w, at, r.generation, 0);
        r.generation = generation;
        r.levels = 0;
        const LineSlot &o = file_->slot[w];
        r.program = read_name(o.program) + "_" + std::to_string(load(o.pid));
        r.names.clear();
        if (sim.trace_)
            for (Driver &d : r.drivers) d.device = nullptr;  // new wires for the new program
    }
    uint32_t changed = r.levels ^ levels;
    for (int bit = 0; bit < line_drivers; ++bit) {
        if (!(changed & (1u << bit))) continue;
        Driver &d = r.drivers[bit];
        if (levels & (1u << bit)) {
            if (!d.device) d.device = &proxy(sim, w, bit);
            d.active = true;
            d.until = t;
        } else if (d.device) {
            if (t > d.until) d.device->drive(d.until, t);
            d.active = false;
        }
    }
    r.levels = levels;
}

// A device on this program's line for driver `bit` of place w.
Device &SharedLine::proxy(Sim &sim, int w, int bit) {
    Remote &r = remotes_[w];
    const LineSlot &o = file_->slot[w];
    uint32_t named = std::min(load(o.named), uint32_t(line_drivers));
    while (r.names.size() < named) r.names.push_back(read_name(o.drivers[r.names.size()]));
    std::string driver = size_t(bit) < r.names.size() && !r.names[bit].empty() ? r.names[bit] : "driver" + std::to_string(bit);
    note_devices(sim);
    Device &d = sim.add_device(std::make_unique<Device>(r.program + "/" + driver));
    proxy_.push_back(1);
    devices_seen_ = proxy_.size();
    return d;
}

// ---- Publishing ----

void SharedLine::publish(Sim &sim, int64_t t) {
    note_devices(sim);
    uint32_t levels = sim.host_active_ ? 1 : 0;
    uint32_t own = 1;
    for (size_t i = 0; i < sim.devices_.size() && own < line_drivers; ++i) {
        if (proxy_[i]) continue;
        if (sim.device_active_[i]) levels |= 1u << own;
        ++own;
    }
    if (levels == levels_) return;
    check_file();
    LineSlot &s = mine();
    if (named_ < own) {
        copy_name(s.drivers[0], "host");
        uint32_t bit = 1;
        for (size_t i = 0; i < sim.devices_.size() && bit < own; ++i)
            if (!proxy_[i]) copy_name(s.drivers[bit++], sim.devices_[i]->name());
        named_ = own;
        store(s.named, own);
    }
    // The ring keeps one place free for the record that lets go of the
    // line, and never overwrites what a reader has not read.
    uint64_t c = s.count;
    for (int64_t stuck = monotonic_ns();;) {
        uint64_t oldest = c;
        for (int r = 0; r < line_slots; ++r)
            if (r != slot_ && on_line(load(file_->slot[r].state))) oldest = std::min(oldest, load(file_->slot[r].read[slot_]));
        if (c - oldest < uint64_t(ring_records - 1)) break;
        futex_wake_all(&file_->seq);  // readers asleep read the ring as they wake
        sleep(sim, room_wanted, liveness_period, never);
        if (monotonic_ns() - stuck >= liveness_period) {
            reap_dead();
            stuck = monotonic_ns();
        }
    }
    s.ring[c % ring_records] = Record{line_time(t), generation_, levels};
    store(s.count, c + 1);
    count_ = c + 1;
    levels_ = levels;
}

// This program's horizon (local time): it will add no edge before it.
int64_t SharedLine::own_horizon(Sim &sim) {
    int64_t h = never;
    if (!serving_) {
        // The host drives from the next operation on, or keeps its promise.
        h = sim.now_;
        if ((sim.control_ & 0x10) && sim.now_ - last_host_edge_ >= host_quiet) h = sim.now_ + promise;
    }
    // A device drives where its spans say, starts new ones only when woken,
    // and answers an edge it has not yet seen no sooner than its reaction
    // time after it. The bound never moves back: what a changer does sooner
    // when it hears an edge (time the end of a frame) does not drive.
    int64_t bound = never;
    for (size_t i = 0; i < sim.devices_.size(); ++i) {
        if (proxy_[i]) continue;
        Device &d = *sim.devices_[i];
        bound = std::min(bound, std::min(d.next_change(sim.processed_until_, sim.device_active_[i]), d.wake_));
        int64_t reaction = d.reaction_time();
        if (reaction != never) bound = std::min(bound, sim.processed_until_ + reaction);
    }
    device_bound_ = std::max(device_bound_, bound);
    return std::min(h, device_bound_);
}

void SharedLine::publish_horizon(Sim &sim) {
    int64_t h = line_time(own_horizon(sim));
    store_seq(mine().horizon, h);
    if (h > promised_) promised_ = h;
    wake(h);
}

// Wakes the programs asleep until the others' horizon reaches what this
// one's now does.
void SharedLine::wake(int64_t horizon) {
    LineFile &f = *file_;
    if (load_seq(f.sleepers) == 0) return;
    for (int w = 0; w < line_slots; ++w) {
        int64_t wanted = load(f.slot[w].wait_for);
        if (w == slot_ || wanted > horizon || wanted == room_wanted) continue;
        int64_t others = horizon;
        for (int o = 0; o < line_slots && others >= wanted; ++o)
            if (o != w && o != slot_ && on_line(load(f.slot[o].state))) others = std::min(others, load(f.slot[o].horizon));
        if (others < wanted) continue;
        // Once: the next program to publish finds nothing to wake it for.
        if (!__atomic_compare_exchange_n(&f.slot[w].wait_for, &wanted, never, false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_SEQ_CST))
            continue;
        futex_wake_all(&f.seq);
        return;
    }
}

void SharedLine::before_drive(Sim &sim) {
    int64_t now = line_time(sim.now_);
    last_host_edge_ = sim.now_;  // no promise while it drives
    if (promised_ <= now) return;
    // Take the promise back, then see how far the others have looked into
    // it: the drive waits until then.
    store_seq(mine().horizon, now);
    int64_t seen = now;
    for (int w = 0; w < line_slots; ++w)
        if (w != slot_ && on_line(load_seq(file_->slot[w].state))) seen = std::max(seen, load_seq(file_->slot[w].reach));
    int64_t until = std::min(promised_, seen);
    promised_ = now;
    if (until > now) {
        sim.pacer_.pass(until - now);
        sim.now_ = local_time(until);
        last_host_edge_ = sim.now_;
        catch_up(sim, true);
    }
}

// ---- Waiting for the others ----

void SharedLine::catch_up(Sim &sim, bool need_line) {
    if (sim.now_ < due_ && (sim.now_ <= known_until_ || (!need_line && !observing(sim)))) return;
    bool look = need_line || observing(sim);
    refresh(sim, look);
    if (look && known_until_ < sim.now_) wait_for_line(sim, line_time(sim.now_));
    if (need_line) {
        sim.process_until(sim.now_);
        sim.evaluate_line(sim.now_);  // levels of others' drivers it did not look at
    }
    // Again once the clock passes what is known of the line, or after a
    // while; a program that does not look at the line only publishes.
    int64_t next = sim.now_ + refresh_period;
    due_ = known_until_ >= sim.now_ && known_until_ < next ? known_until_ + 1 : next;
    sim.next_event_ = std::min(sim.next_event_, due_);
}

// Waits until the others' horizon reaches `needed` (line time).
void SharedLine::wait_for_line(Sim &sim, int64_t needed) {
    int64_t progress = monotonic_ns();
    while (others_ < needed) {
        // Take the line as far as the others allow: this program's own
        // horizon moves on with it, and the others wait for nobody who
        // waits for them.
        int64_t upto = local_time(others_);
        if (upto > sim.processed_until_) sim.process_until(upto);
        publish_horizon(sim);
        sleep(sim, needed, liveness_period, needed);
        int64_t before = others_;
        refresh(sim, true);
        if (others_ > before) {
            progress = monotonic_ns();
        } else if (monotonic_ns() - progress >= liveness_period) {
            reap_dead();
            progress = monotonic_ns();
        }
    }
}

// Sleeps until another program wakes it, a signal comes or the time is
// up. `wanted`: the horizon of another that should wake it; `needed`: no
// sleep at all if the others' horizon is already there.
void SharedLine::sleep(Sim &sim, int64_t wanted, int64_t timeout_ns, int64_t needed) {
    LineFile &f = *file_;
    uint32_t seen = load_seq(f.seq);
    store_seq(mine().wait_for, wanted);
    __atomic_fetch_add(&f.sleepers, 1, __ATOMIC_SEQ_CST);
    if (!(needed != never && others_horizon() >= needed)) futex_wait(&f.seq, seen, timeout_ns);
    __atomic_fetch_sub(&f.sleepers, 1, __ATOMIC_SEQ_CST);
    store(mine().wait_for, never);
    take_signals(sim);
}

// A termination signal ends the program even while it waits; Ctrl-Break
// is kept for the operation that waits to deliver.
void SharedLine::take_signals(Sim &sim) {
    check_file();
    if (!host::signals_waiting) return;
    host::signals_waiting = 0;
    if (int sig = host::pending_termination()) host::die_by_signal(sig);
    sim.pending_breaks_ += host::take_breaks();
    if (serving_ && sim.pending_breaks_) host::die_by_signal(SIGINT);
}

// Puts off the line every program that holds a place but whose lock is
// gone: it was killed.
void SharedLine::reap_dead() {
    LineFile &f = *file_;
    if (!lock_byte(fd_, 0)) return;  // another is at it
    bool any = false;
    for (int w = 0; w < line_slots; ++w) {
        if (w == slot_ || !on_line(load(f.slot[w].state)) || byte_held(fd_, slot_byte(w))) continue;
        leave(f, w, std::max(load(f.slot[w].horizon), f.slot[w].start));
        any = true;
    }
    unlock_byte(fd_, 0);
    if (any) futex_wake_all(&f.seq);
}

// ---- Leaving ----

void SharedLine::detach(Sim &sim) {
    if (lost_ || !intact()) return;  // the file is no longer the line
    // Its drivers let go where it has promised nothing more.
    int64_t at = std::max(line_time(sim.now_), promised_);
    bool locked = lock_line(fd_);
    leave(*file_, slot_, at);
    // The last program on the line removes its file (one killed on it
    // leaves it to the next program that attaches).
    bool anybody = false;
    for (int w = 0; w < line_slots && !anybody; ++w)
        anybody = w != slot_ && on_line(load(file_->slot[w].state)) && byte_held(fd_, slot_byte(w));
    struct stat st;
    if (locked && !anybody && fstat(fd_, &st) == 0 && names_file(path_, st)) unlink(path_.c_str());
    if (locked) unlock_byte(fd_, 0);
    futex_wake_all(&file_->seq);
}

// ---- A program without a main flow ----

void SharedLine::serve(Sim &sim) {
    serving_ = true;
    due_ = never;
    int64_t progress = monotonic_ns();
    for (;;) {
        take_signals(sim);
        int64_t before = others_;
        refresh(sim, true);
        int64_t to = local_time(limit_);
        if (to > sim.now_) {
            sim.now_ = to;
            sim.process_until(to);
            publish_horizon(sim);
        }
        // Asleep until the others have moved on to what it does next, or
        // far enough for its horizon to be moved on.
        int64_t next = never;
        for (size_t i = 0; i < sim.devices_.size(); ++i) {
            Device &d = *sim.devices_[i];
            next = std::min(next, std::min(d.next_change(sim.now_, sim.device_active_[i]), d.wake_));
            if (!proxy_[i] && d.reaction_time() != never) next = std::min(next, sim.now_ + d.reaction_time() / 2);
        }
        next = std::max(next, sim.now_ + 1);
        int64_t timeout = liveness_period;
        if (others_ == never && real_clock_ && next != never)
            timeout = std::max(int64_t(ms), std::min(timeout, line_time(next) - wall_line_time()));
        // Alone on the virtual clock, time stands still until another
        // program attaches, whatever its changers have to do next.
        int64_t needed = others_ == never && !real_clock_ ? never : line_time(next);
        sleep(sim, line_time(next), timeout, needed);
        if (others_ > before || others_ == never) {
            progress = monotonic_ns();
        } else if (monotonic_ns() - progress >= liveness_period) {
            reap_dead();
            progress = monotonic_ns();
        }
    }
}

// ---- Looking from outside ----

bool inspect_shared_line(const std::string &name, std::vector<LineProgram> *programs, std::string *error) {
    std::string path = shared_line_path(name);
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size != off_t(sizeof(LineFile))) {
        close(fd);
        *error = path + ": not a shared line file";
        return false;
    }
    void *map = mmap(nullptr, sizeof(LineFile), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        close(fd);
        *error = path + ": " + strerror(errno);
        return false;
    }
    const LineFile &f = *static_cast<const LineFile *>(map);
    programs->clear();
    for (int w = 0; w < line_slots; ++w) {
        const LineSlot &s = f.slot[w];
        uint32_t state = load(s.state);
        if (state == slot_free) continue;
        LineProgram p;
        p.slot = w;
        p.attached = on_line(state);
        p.attaching = state == slot_attaching;
        p.pid = s.pid;
        p.program = read_name(s.program);
        p.start = s.start;
        p.horizon = load(s.horizon);
        p.reach = load(s.reach);
        p.waiting_for_room = load(s.wait_for) == room_wanted;
        for (uint32_t i = 0; i < std::min(load(s.named), uint32_t(line_drivers)); ++i) p.drivers.push_back(read_name(s.drivers[i]));
        uint64_t count = load(s.count);
        for (uint64_t i = count > ring_records ? count - ring_records : 0; i < count; ++i) {
            const Record &r = s.ring[i % ring_records];
            if (r.generation == s.generation) p.records.emplace_back(r.at, r.levels);
        }
        programs->push_back(p);
    }
    munmap(map, sizeof(LineFile));
    close(fd);
    return true;
}

}  // namespace sim
}  // namespace lptbus
