// What the tests of the back ends with a handler thread
// (platform/host/threaded.h) share.
#ifndef LPTBUS_TESTS_HOST_THREADED_PORT_H
#define LPTBUS_TESTS_HOST_THREADED_PORT_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus/break.h"
#include "bus/delay.h"
#include "bus/platform.h"
#include "bus/receive.h"
#include "platform/host/port.h"
#include "platform/sim/sim.h"

namespace threaded {

// Waits for a condition the port's thread brings about. The deadline only
// keeps a broken back end from hanging the run.
template <class Pred>
bool eventually(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

inline std::string received() {
    std::string s;
    for (int32_t i = 0; receive_buffer_at(i); ++i) s += receive_buffer_at(i);
    return s;
}

// A line handler that counts its calls and acknowledges each unless told not to.
inline std::atomic<int> handler_calls{0};
inline std::atomic<bool> acknowledge{true};
inline void counting_handler() {
    ++handler_calls;
    if (acknowledge) plat_end_of_interrupt();
}

// The nominal times of the writes to the line of send_frame(bits), from
// the first, in us.
inline std::vector<int64_t> nominal_edges(const char *bits) {
    std::vector<int64_t> t = {0, 2400};
    int64_t now = 2400 + 600;
    for (const char *c = bits; *c; ++c) {
        t.push_back(now);
        now += *c == '1' ? 1200 : 600;
        t.push_back(now);
        now += 600;
    }
    t.push_back(now);  // the closing write, once the last gap is over
    return t;
}

// A back end of type P on fakes, as the platform of the test.
template <class P>
class Fixture : public ::testing::Test {
protected:
    // Starts `made` and makes it the back end, with the delay loop, the
    // Ctrl-Break count, the receiver and the counting handler as new.
    void use(std::unique_ptr<P> made) {
        port = std::move(made);
        std::string error;
        ASSERT_TRUE(port->start(&error)) << error;
        lptbus::use_port(port.get());
        delay_reset();
        ctrl_break_reset();
        receiver_setup(command_receiver);
        handler_calls = 0;
        acknowledge = true;
    }
    void TearDown() override {
        if (port) port->shutdown();
        lptbus::sim::reset();
        port.reset();
    }
    // Returns once the handler thread has dealt with everything that came
    // before: enabling interrupts waits for that.
    void settle() {
        plat_disable_interrupts();
        plat_enable_interrupts();
    }

    std::unique_ptr<P> port;
};

// Runs `child` in a child process, which ends with status 4 if `child`
// returns. Gives what it wrote to the descriptor it is given, and its
// wait status in `status`.
inline std::string log_of_child(const std::function<void(int log_fd)> &child, int *status) {
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fd[0]);
        child(pipe_fd[1]);
        _exit(4);
    }
    close(pipe_fd[1]);
    std::string log;
    char buf[256];
    ssize_t n;
    while ((n = read(pipe_fd[0], buf, sizeof buf)) > 0) log.append(buf, size_t(n));
    close(pipe_fd[0]);
    *status = 0;
    waitpid(pid, status, 0);
    return log;
}

// `port` once started, or null when it cannot start.
template <class P>
P *started(P *port) {
    std::string error;
    return port->start(&error) ? port : nullptr;
}

// For SIGTERM, SIGINT and SIGHUP in turn, in a child process: the port
// `open` makes (logging to the descriptor it is given, or null) becomes the
// back end, the line is driven active and the signal raised. The child must
// die by the signal, having logged `want`.
inline void expect_deaths_by_signal_to_log(const std::string &want,
                                           const std::function<lptbus::Port *(int log_fd)> &open) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        int status;
        std::string log = log_of_child(
            [&](int log_fd) {
                lptbus::Port *port = open(log_fd);
                if (port == nullptr) _exit(3);
                lptbus::use_port(port);
                plat_write_data(0x80);
                raise(sig);
                // The signal is taken at the next port operation.
                for (int i = 0; i < 1000; ++i) plat_read_data();
            },
            &status);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "signal " << sig << ", status " << status;
        EXPECT_EQ(log, want) << "signal " << sig;
    }
}

// Whether wait status `status` is the end of a program that crashed with
// `sig`. Under AddressSanitizer, which reports a SIGSEGV, SIGBUS or SIGFPE
// and then exits with status 1, that exit counts too.
inline bool crashed_with(int status, int sig) {
    if (WIFSIGNALED(status)) return WTERMSIG(status) == sig;
#if defined(__SANITIZE_ADDRESS__)
    if (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE) return WIFEXITED(status) && WEXITSTATUS(status) == 1;
#endif
    return false;
}

// For crash signals in turn, in a child process: the port `open` makes
// becomes the back end, the line is driven active and the program crashes,
// by a signal sent to itself or by a real fault. The child must die of it
// having logged `want`: the line is left idle from the signal's handler,
// with no operation after the crash.
inline void expect_crashes_to_log(const std::string &want, const std::function<lptbus::Port *(int log_fd)> &open) {
    const struct {
        int sig;
        bool fault;  // a real invalid access rather than a signal sent
    } cases[] = {{SIGSEGV, true}, {SIGSEGV, false}, {SIGBUS, false}, {SIGABRT, false}, {SIGILL, false}};
    for (const auto &c : cases) {
        int status;
        std::string log = log_of_child(
            [&](int log_fd) {
                lptbus::Port *port = open(log_fd);
                if (port == nullptr) _exit(3);
                lptbus::use_port(port);
                plat_write_data(0x80);
                if (c.fault) {
                    *static_cast<volatile int *>(nullptr) = 1;
                } else {
                    raise(c.sig);
                }
                _exit(5);
            },
            &status);
        EXPECT_TRUE(crashed_with(status, c.sig)) << "signal " << c.sig << ", status " << status;
        EXPECT_EQ(log, want) << "signal " << c.sig << (c.fault ? " (a fault)" : "");
    }
}

}  // namespace threaded

#endif
