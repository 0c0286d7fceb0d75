// busdecode: reads frames as bit strings, one a line (busmon's output, or
// the frame rows of the logic-analyzer decoder), and prints each decoded:
// replies as buscmd prints them, commands as "player N: name parameters".
// It only reads text; it never touches the bus or the port.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cli/printable.h"
#include "cli/standard_options.h"
#include "vocab/command.h"
#include "vocab/reply.h"

namespace {

// A line longer than this is no frame: it is passed through raw, in pieces.
const size_t longest_line = 1024;

bool debug_mode = false;

const char *const help_text =
    "usage: busdecode [-d] [file...]\n"
    "Prints bus frames, given as bit strings one a line, decoded.\n"
    "Reads standard input when no file (or -) is named.\n"
    "   -d          print each line as \"bits -> text\"\n"
    "   -h, --help  show this help\n"
    "   --version   show the version\n";

const lptbus::cli::Program program = {"busdecode", help_text};

void usage(FILE *to) { fputs(help_text, to); }

[[noreturn]] void write_failed() {
    fprintf(stderr, "busdecode: write error: %s\n", strerror(errno));
    exit(1);
}

// Output goes out a line at a time, so that a pipe from busmon is live.
void end_line(const char *text) {
    fputs(text, stdout);
    if (putchar('\n') == EOF || fflush(stdout) == EOF) write_failed();
}

void put_raw(const char *text, size_t length) {
    if (fwrite(text, 1, length, stdout) != length) write_failed();
}

bool is_bit_string(const char *line, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (line[i] != '0' && line[i] != '1') return false;
    return true;
}

// One whole line, without its newline; line[length] is its terminator.
void print_line(const char *line, size_t length) {
    const char *text = "";
    if (is_bit_string(line, length)) {
        text = decode_reply(line);
        if (!text[0]) text = decode_command(line);
    }
    if (debug_mode) {
        put_raw(line, length);
        put_raw(" -> ", 4);
        end_line(text);
    } else if (text[0]) {
        end_line(text);
    } else {
        put_raw(line, length);
        end_line("");
    }
}

// Returns false on a read error, with errno telling why.
bool decode_stream(FILE *in) {
    static char line[longest_line + 1];
    size_t length = 0;
    bool over_long = false;
    int c;
    while ((c = getc(in)) != EOF) {
        if (c == '\n') {
            if (over_long) end_line(debug_mode ? " -> " : "");
            else print_line(line, length);
            length = 0;
            line[0] = 0;
            over_long = false;
        } else if (over_long) {
            if (putchar(c) == EOF) write_failed();
        } else if (length == longest_line) {
            put_raw(line, length);
            if (putchar(c) == EOF) write_failed();
            over_long = true;
        } else {
            line[length++] = char(c);
            line[length] = 0;
        }
    }
    if (ferror(in)) return false;
    // A last line without its newline still counts.
    if (over_long) end_line(debug_mode ? " -> " : "");
    else if (length > 0) print_line(line, length);
    return true;
}

// Opened above descriptor 2, so that a closed standard stream never ends
// up naming the file.
FILE *open_input(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (fd <= 2) {
        int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        int saved = errno;
        close(fd);
        errno = saved;
        if (high < 0) return nullptr;
        fd = high;
    }
    FILE *f = fdopen(fd, "r");
    if (!f) close(fd);
    return f;
}

// Decodes one named file or, for "-", standard input. Returns false after
// reporting a file that cannot be read.
bool decode_file(const char *path) {
    bool is_stdin = strcmp(path, "-") == 0;
    FILE *in = is_stdin ? stdin : open_input(path);
    bool ok = in != nullptr && decode_stream(in);
    if (!ok) fprintf(stderr, "busdecode: %s: %s\n", is_stdin ? "standard input" : path, strerror(errno));
    if (in && !is_stdin) fclose(in);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != 0; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        } else if (strcmp(argv[i], "-d") == 0) {
            debug_mode = true;
        } else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            lptbus::cli::show_help(program);
        } else if (strcmp(argv[i], "--version") == 0) {
            lptbus::cli::show_version(program);
        } else {
            fprintf(stderr, "busdecode: unknown option (%s)\n", lptbus::cli::printable(argv[i]).c_str());
            usage(stderr);
            return 1;
        }
    }

    int status = 0;
    if (i == argc) {
        if (!decode_file("-")) status = 2;
    }
    for (; i < argc; ++i)
        if (!decode_file(argv[i])) status = 2;
    return status;
}
