// A scratch folder of the test's own, removed with all it holds when the
// test ends.
#ifndef LPTBUS_TESTS_STORE_SCRATCH_H
#define LPTBUS_TESTS_STORE_SCRATCH_H

#include <stdlib.h>

#include <filesystem>
#include <string>

class Scratch {
public:
    Scratch() {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lptbus-store-XXXXXX";
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

#endif
