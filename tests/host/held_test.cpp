// The mark by which lptbusd tells the tools that it holds a port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/host/held.h"

namespace host = lptbus::host;

TEST(HeldByDaemon, MarkedWhileTheHolderLivesAndFreeOnceItIsKilled) {
    // The process id keeps runs at the same time from sharing a mark.
    std::string device = "/dev/lptbus-test-" + std::to_string(getpid());
    EXPECT_FALSE(host::held_by_daemon(device));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        char ok = host::mark_held_by_daemon(device) ? 'y' : 'n';
        // This byte tells the parent that the marking is over, so its checks below cannot run too
        // early.
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    EXPECT_TRUE(host::held_by_daemon(device));
    // A longer name that begins with the held one must not match.
    EXPECT_FALSE(host::held_by_daemon(device + "x"));
    EXPECT_EQ(host::held_by_daemon_error(device), device + " is held by lptbusd: use lptbusctl");
    // SIGKILL cannot be caught, so the holder gets no chance to remove its mark.
    kill(holder, SIGKILL);
    // Until this returns the holder may still be alive, and the last check could find the mark.
    waitpid(holder, nullptr, 0);
    EXPECT_FALSE(host::held_by_daemon(device));
    close(ready[0]);
    close(ready[1]);
}
