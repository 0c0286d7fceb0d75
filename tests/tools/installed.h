// Tests that need a program from outside the project (sigrok-cli, the MPD
// clients) or a Python module (python3-mpd's): where it is not installed
// the test is skipped, saying so, and under CI (CI=true), which installs
// all that the tests need (tests/install-packages.sh), it fails instead,
// as tests/skip.sh does for the scripts.
#ifndef LPTBUS_TESTS_INSTALLED_H
#define LPTBUS_TESTS_INSTALLED_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace lptbus_test {

// Whether `program` (a path, or a name looked up in PATH) can be run.
inline bool installed(const std::string &program) {
    if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (access(((dir.empty() ? "." : dir) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Whether the Python interpreter `python` (a path) imports `module`.
inline bool python_imports(const std::string &python, const std::string &module) {
    if (!installed(python)) return false;
    std::string command = "'" + python + "' -c 'import " + module + "' >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

inline bool under_ci() {
    const char *ci = getenv("CI");
    return ci && strcmp(ci, "true") == 0;
}

}  // namespace lptbus_test

// Ends the test (or its SetUp) unless `present`: skipped outside CI,
// failed under it. `what` names what is missing, `why` says what needs it.
#define LPTBUS_NEEDS(present, what, why)                                                             \
    do {                                                                                             \
        if (!(present)) {                                                                            \
            if (lptbus_test::under_ci())                                                             \
                FAIL() << (what) << " is not installed, under CI (tests/install-packages.sh): " << (why); \
            else                                                                                     \
                GTEST_SKIP() << (what) << " is not installed (tests/install-packages.sh): " << (why);   \
        }                                                                                            \
    } while (0)

// The same for a program.
#define LPTBUS_NEEDS_PROGRAM(program, why) LPTBUS_NEEDS(lptbus_test::installed(program), program, why)

#endif
