// A stand-in for a printer port under ppdev, for the benchmarks: every
// register access enters the kernel once, as an ioctl would; the line reads
// idle and raises no interrupt; the interrupt wait blocks until woken, as a
// poll() of the device would. Every data write is timestamped.
#ifndef LPTBUS_BENCH_SYSCALL_IO_H
#define LPTBUS_BENCH_SYSCALL_IO_H

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/ppdev/io.h"

class SyscallIo : public lptbus::ppdev::Io {
public:
    std::vector<int64_t> stamps;  // CLOCK_MONOTONIC, ns

    uint8_t read_data() override { return kernel_entry(data_); }
    void write_data(uint8_t value) override {
        data_ = kernel_entry(value);
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        stamps.push_back(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec);
    }
    uint8_t read_status() override { return kernel_entry(0x78); }
    uint8_t read_control() override { return kernel_entry(0x0C); }
    void write_control(uint8_t value) override { kernel_entry(value); }
    int clear_interrupts() override { return kernel_entry(0); }
    void wait() override {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return woken_; });
        woken_ = false;
    }
    void wake() override {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
        changed_.notify_all();
    }
    void release() override {}

private:
    static uint8_t kernel_entry(uint8_t v) {
        syscall(SYS_getppid);
        return v;
    }
    uint8_t data_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool woken_ = false;
};

#endif
