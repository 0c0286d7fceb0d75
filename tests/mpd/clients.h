// What the tests of lptbusd with Debian's MPD clients share: where the
// clients are, a wait with a limit, and ncmpc driven in tmux.
#ifndef LPTBUS_TESTS_MPD_CLIENTS_H
#define LPTBUS_TESTS_MPD_CLIENTS_H

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "run.h"

namespace lptbus_test {

inline const std::string mpc = "/usr/bin/mpc";
inline const std::string python = "/usr/bin/python3";  // Debian's, which has python3-mpd
inline const std::string tmux = "/usr/bin/tmux";

inline bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Waits up to `seconds` for `ready`, looking every 50 ms.
inline bool wait_until(double seconds, const std::function<bool()> &ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

// ncmpc in tmux on a terminal of its own, with no configuration of the
// user's; the tmux server ends with it.
struct Ncmpc {
    std::string tmux_socket;
    bool started = false;

    ProcessResult tm(std::vector<std::string> args) {
        args.insert(args.begin(), {"-S", tmux_socket});
        return run_program_within(10, tmux, args);
    }
    // ncmpc on a 100 x 30 terminal, its home `dir`.
    bool start(const std::string &dir, const std::string &host_args) {
        tmux_socket = dir + ".tmux";
        ProcessResult r = tm({"new-session", "-d", "-x", "100", "-y", "30",
                              "env HOME=" + dir + " XDG_CONFIG_HOME=" + dir + " TERM=xterm ncmpc " + host_args});
        started = r.status == 0;
        return started;
    }
    ~Ncmpc() {
        if (started)
            tm({"kill-server"});
    }
    std::string screen() { return tm({"capture-pane", "-p"}).out; }
    void keys(std::vector<std::string> keys) {
        keys.insert(keys.begin(), "send-keys");
        tm(keys);
    }
    // Waits up to 5 s for the screen to show `what`.
    bool shows(const std::string &what) {
        return wait_until(5, [&] { return screen().find(what) != std::string::npos; });
    }
};

}  // namespace lptbus_test

#endif
