// Linked into every test program: the LPTBUS_* settings of whoever runs the
// tests (an exported LPTBUS_PORT=/dev/parport0, say) are cleared before
// anything else starts. The platform library chooses and opens its port
// before main (platform/choice.cpp), so this runs earlier still: a
// constructor of the first priority runs before every one of default
// priority in the program. A test that wants a setting sets it itself.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

extern char **environ;

namespace {

__attribute__((constructor(101))) void clear_lptbus_settings() {
    std::vector<std::string> names;
    for (char **e = environ; *e != nullptr; ++e) {
        if (strncmp(*e, "LPTBUS_", 7) != 0) continue;
        const char *equals = strchr(*e, '=');
        names.emplace_back(*e, equals ? size_t(equals - *e) : strlen(*e));
    }
    for (const std::string &name : names) unsetenv(name.c_str());
}

}  // namespace
