// --help and --version in the usual GNU form.
//
//   --help      the program's help text on standard output, status 0
//   --version   "NAME (lptbus) VERSION" on standard output, status 0
//
// A write that fails ("--help >/dev/full") is "NAME: write error: CAUSE" on
// standard error and status 1. A usage error is "NAME: MESSAGE" followed by
// "Try 'NAME --help' for more information." on standard error.
#ifndef LPTBUS_CLI_STANDARD_OPTIONS_H
#define LPTBUS_CLI_STANDARD_OPTIONS_H

#include <string>

namespace lptbus {
namespace cli {

struct Program {
    const char *name;  // as installed: "buschangers"
    // What --help prints: a "Usage:" line, what the program does, its
    // options (--help and --version among them); every line ends in '\n'.
    const char *help;
};

[[noreturn]] void show_help(const Program &program);
[[noreturn]] void show_version(const Program &program);
[[noreturn]] void usage_error(const Program &program, const std::string &message, int status);

// Answers the first --help or --version among the arguments before "--"
// and exits; returns when there is none. A program that links the
// platform, which opens LPTBUS_PORT before main, calls it from a
// constructor that runs first, so that neither depends on the settings:
//
//   __attribute__((constructor(101))) void early(int argc, char **argv) {
//       lptbus::cli::answer_help_or_version(program, argc, argv);
//   }
void answer_help_or_version(const Program &program, int argc, char **argv);

// For a program that takes no arguments but --help and --version: those
// are answered, anything else is a usage error with `status`.
void only_help_and_version(const Program &program, int argc, char **argv, int status);

}  // namespace cli
}  // namespace lptbus

#endif
