// lptbusd's state folder as real processes: a writer killed with SIGKILL at
// random moments always leaves the old file or the new one, whole.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <filesystem>
#include <random>

#include "lptbusd/store.h"
#include "run.h"
#include "scratch.h"
#include "store_content.h"

TEST(StateFolderProcess, KilledWritersLeaveWholeFiles) {
    Scratch scratch;
    const std::string dir = scratch / "state";
    std::mt19937 random_delay{20240501};
    unsigned long last = 0;
    for (int kill_number = 0; kill_number < 40; ++kill_number) {
        Started writer = start_program(STORE_WRITER_PATH, {dir});
        // Once it has written (whatever the machine's load), at a random
        // moment within the next 20 ms of writes.
        struct pollfd written = {writer.out, POLLIN, 0};
        bool writing = poll(&written, 1, 10000) == 1;
        struct timespec pause = {0, long(random_delay() % 20000) * 1000};
        nanosleep(&pause, nullptr);
        ProcessResult ended = finish_program(writer, SIGKILL);
        ASSERT_TRUE(writing) << "kill " << kill_number << ": no write within 10 s: " << ended.err;
        ASSERT_EQ(ended.status, 128 + SIGKILL) << "the writer ended by itself: " << ended.err;
        std::string text = read_file(dir + "/data");
        unsigned long generation = 0;
        ASSERT_TRUE(store_content::check(text, generation))
            << "kill " << kill_number << ": a torn file of " << text.size() << " bytes";
        // Each writer wrote at least once before it was killed.
        ASSERT_GT(generation, last) << "kill " << kill_number << ": an older generation came back";
        last = generation;
        // At most the one temporary of the writer killed.
        unsigned temporaries = 0;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            if (e.path().filename() != "data") ++temporaries;
        ASSERT_LE(temporaries, 1u) << "kill " << kill_number;
    }
    // The next process to open the folder removes the temporary left.
    std::string error;
    auto store = lptbus::Store::open(lptbus::StateLocation{dir, false, {}}, &error);
    ASSERT_TRUE(store) << error;
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"data"});
}
