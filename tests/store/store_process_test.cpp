// lptbusd's state folder as real processes: a writer killed with SIGKILL at
// random moments always leaves the old file or the new one, whole.
#include <gtest/gtest.h>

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
    unsigned changed = 0;
    for (int kill_number = 0; kill_number < 40; ++kill_number) {
        Started writer = start_program(STORE_WRITER_PATH, {dir});
        // Up to 60 ms: from before the folder is opened to many writes.
        struct timespec pause = {0, long(random_delay() % 60000) * 1000};
        nanosleep(&pause, nullptr);
        ProcessResult ended = finish_program(writer, SIGKILL);
        ASSERT_EQ(ended.status, 128 + SIGKILL) << "the writer ended by itself: " << ended.err;
        std::string text = read_file(dir + "/data");
        if (text.empty()) {
            ASSERT_EQ(last, 0u) << "kill " << kill_number << ": the file went away";
            continue;
        }
        unsigned long generation = 0;
        ASSERT_TRUE(store_content::check(text, generation))
            << "kill " << kill_number << ": a torn file of " << text.size() << " bytes";
        ASSERT_GE(generation, last) << "kill " << kill_number << ": an older generation came back";
        if (generation != last) ++changed;
        last = generation;
        // At most the one temporary of the writer killed.
        unsigned temporaries = 0;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            if (e.path().filename() != "data") ++temporaries;
        ASSERT_LE(temporaries, 1u) << "kill " << kill_number;
    }
    // The kills fell during writes, not only before the first.
    EXPECT_GT(changed, 5u) << "too few writes completed between the kills";
    // The next process to open the folder removes the temporary left.
    std::string error;
    auto store = lptbus::Store::open(lptbus::StateLocation{dir, false}, &error);
    ASSERT_TRUE(store) << error;
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"data"});
}
