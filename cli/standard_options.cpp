/*
 * Answers --help and --version and refuses other arguments, ending the process in each case. The
 * strict check runs the lenient scan first, so a --help before "--" wins even over a bad argument
 * ahead of it. Both answers share one finish, which flushes the output before choosing the exit
 * status.
 */
#include "cli/standard_options.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli/printable.h"
#include "version/version.h"

namespace lptbus {
namespace cli {
namespace {

[[noreturn]] void finish_output(const Program &program) {
    if (ferror(stdout) || fflush(stdout) == EOF) {
        // The stream's error flag carries no cause, so a zero errno is reported as EIO.
        int err = errno ? errno : EIO;
        fprintf(stderr, "%s: write error: %s\n", program.name, strerror(err));
        exit(1);
    }
    exit(0);
}

}  // namespace

void show_help(const Program &program) {
    // A value left by an earlier call must not pass for the cause of a failed write.
    errno = 0;
    fputs(program.help, stdout);
    finish_output(program);
}

void show_version(const Program &program) {
    errno = 0;
    printf("%s (lptbus) %s\n", program.name, LPTBUS_VERSION);
    finish_output(program);
}

void usage_error(const Program &program, const std::string &message, int status) {
    fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program.name, printable(message).c_str(),
            program.name);
    exit(status);
}

void answer_help_or_version(const Program &program, int argc, char **argv) {
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        if (strcmp(argv[i], "--") == 0) return;
        if (strcmp(argv[i], "--help") == 0) show_help(program);
        if (strcmp(argv[i], "--version") == 0) show_version(program);
    }
}

void only_help_and_version(const Program &program, int argc, char **argv, int status) {
    answer_help_or_version(program, argc, argv);
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const char *arg = argv[i];
        if (strcmp(arg, "--") == 0) {
            // A lone "--" is accepted; "-- x" is refused, naming x.
            if (i + 1 < argc) usage_error(program, std::string("extra operand '") + argv[i + 1] + "'", status);
            return;
        }
        if (strncmp(arg, "--", 2) == 0) usage_error(program, std::string("unrecognized option '") + arg + "'", status);
        // A lone "-" falls through as an operand; "-xy" is reported as 'x'.
        if (arg[0] == '-' && arg[1] != 0) usage_error(program, std::string("invalid option -- '") + arg[1] + "'", status);
        usage_error(program, std::string("extra operand '") + arg + "'", status);
    }
}

}  // namespace cli
}  // namespace lptbus
