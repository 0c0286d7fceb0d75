// A fake ppdev port for the back end's tests, on the fake clock.
//
// The port's line is a script of active spans in the fake clock's time,
// wired OR with data register bit 7; every port call costs a fixed time.
#ifndef LPTBUS_TESTS_PPDEV_FAKE_H
#define LPTBUS_TESTS_PPDEV_FAKE_H

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/ppdev/io.h"
#include "tests/host/fake_clock.h"

namespace fake {

// The status byte: bit 6 set while the line is idle, the rest 0x38.
constexpr uint8_t status_idle = 0x78;
constexpr uint8_t status_active = 0x38;

class Io : public lptbus::ppdev::Io {
public:
    explicit Io(Clock &clock) : clock_(clock) {}

    // Another device drives the line active over [start, end).
    void drive(int64_t start, int64_t end) { spans_.emplace_back(start, end); }
    // Sends `bits` as one frame from `start`: a 4-unit sync, then per bit
    // a 1-unit gap and a 1-unit ('0') or 2-unit ('1') pulse. Returns the
    // end of the sync.
    int64_t frame(int64_t start, const char *bits, int64_t unit = 600 * us) {
        drive(start, start + 4 * unit);
        int64_t t = start + 4 * unit;
        for (const char *c = bits; *c; ++c) {
            t += unit;
            int64_t pulse = *c == '1' ? 2 * unit : unit;
            drive(t, t + pulse);
            t += pulse;
        }
        return start + 4 * unit;
    }
    bool line_active(int64_t t) const {
        if (data_ & 0x80) return true;
        for (auto &s : spans_)
            if (t >= s.first && t < s.second) return true;
        return false;
    }

    // The n-th status read from now (1 for the next) takes `ns` longer.
    void stall_status_read(long n, int64_t ns) {
        stall_at_ = status_reads_.load() + n;
        stall_ns_ = ns;
    }
    // The n-th data write from now takes `ns` longer.
    void stall_data_write(long n, int64_t ns) {
        write_stall_at_ = long(writes_.size()) + n;
        write_stall_ns_ = ns;
    }

    // An interrupt counted by the kernel.
    void raise() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++irq_count_;
        changed_.notify_all();
    }

    // Every data write with the time it was made.
    std::vector<std::pair<int64_t, uint8_t>> writes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }
    bool released() const { return released_; }
    long status_reads() const { return status_reads_.load(); }
    long clears() const { return clears_.load(); }
    // Writes "w<value>" for every data write and "release" to `fd`; with
    // `times`, each data write's line ends in " <time>".
    void log_to(int fd, bool times = false) {
        log_fd_ = fd;
        log_times_ = times;
    }

    uint8_t read_data() override {
        clock_.advance(cost);
        return data_;
    }
    void write_data(uint8_t value) override {
        int64_t t = clock_.peek();
        long n;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            writes_.emplace_back(t, value);
            n = long(writes_.size());
        }
        data_ = value;
        if (log_fd_ >= 0) {
            char text[48];
            int len = log_times_ ? snprintf(text, sizeof text, "w%02x %lld\n", value, (long long)t)
                                 : snprintf(text, sizeof text, "w%02x\n", value);
            if (write(log_fd_, text, size_t(len)) < 0) perror("log");
        }
        clock_.advance(cost + (n == write_stall_at_ ? write_stall_ns_ : 0));
    }
    uint8_t read_status() override {
        long n = ++status_reads_;
        uint8_t v = line_active(clock_.peek()) ? status_active : status_idle;
        clock_.advance(cost + (n == stall_at_ ? stall_ns_ : 0));
        return v;
    }
    uint8_t read_control() override { return control_; }
    void write_control(uint8_t value) override { control_ = value & 0x0F; }
    int clear_interrupts() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++clears_;
        int n = irq_count_;
        irq_count_ = 0;
        return n;
    }
    void wait() override {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return irq_count_ > 0 || woken_; });
        woken_ = false;
    }
    void wake() override {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
        changed_.notify_all();
    }
    void release() override {
        released_ = true;
        if (log_fd_ >= 0 && write(log_fd_, "release\n", 8) < 0) perror("log");
    }

    int64_t cost = 300;  // every port call, in ns

private:
    Clock &clock_;
    std::vector<std::pair<int64_t, int64_t>> spans_;
    std::atomic<uint8_t> data_{0};
    uint8_t control_ = 0x0C;
    std::atomic<long> status_reads_{0};
    std::atomic<long> clears_{0};
    long stall_at_ = 0;
    int64_t stall_ns_ = 0;
    long write_stall_at_ = 0;
    int64_t write_stall_ns_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    int irq_count_ = 0;
    bool woken_ = false;
    std::vector<std::pair<int64_t, uint8_t>> writes_;
    std::atomic<bool> released_{false};
    int log_fd_ = -1;
    bool log_times_ = false;
};

}  // namespace fake

#endif
