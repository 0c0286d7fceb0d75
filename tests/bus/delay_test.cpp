#include <sys/wait.h>
#include <unistd.h>

#include "fixture.h"

using DelayTest = SimTest;

// Each delay-loop iteration is one data-register read, 1.6 us on the
// simulated port, so the iterations show in virtual time.
TEST_F(DelayTest, IterationCountsFollowTheFactor) {
    struct Case { int32_t factor, us, iterations; } cases[] = {
        {1600, 600, 375}, {1600, 2400, 1500}, {1600, 200000, 125000},
        {1700, 600, 352}, {1600, 0, 0},       {1600, -600, 0},
        {1000, 1000000, 1000000},
    };
    for (const Case &c : cases) {
        delay_factor = c.factor;
        int64_t start = machine->now();
        delay_us(c.us);
        EXPECT_EQ(machine->now() - start, int64_t(c.iterations) * 1600)
            << "factor " << c.factor << ", " << c.us << " us";
    }
}

TEST_F(DelayTest, CalibrationPrintsTheFactorOfThisMachine) {
    // 1000000 reads of 1.6 us take 1600 ms of virtual time.
    testing::internal::CaptureStdout();
    pid_t pid = fork();
    if (pid == 0) calibrate_delay();
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "calibrating...\nfactor = 1600 (1600 msec, 1000000 loops)\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
