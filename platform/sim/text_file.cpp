/*
 * Reads a text file in blocks and hands it to a LineReader one whole line at a time.
 * read_text_file() opens the file and passes each block to feed(), which gathers a line across
 * blocks and gives it to the subclass's end_line(). After the last block finish() delivers an
 * unterminated last line and then calls finished(). The first failure stops the reading, and its
 * message ends up in the caller's error string.
 */
#include "platform/sim/text_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/printable.h"

namespace lptbus {
namespace sim {

// How much of a bad word a message shows.
constexpr size_t shown_max = 40;

// Backslashes are doubled first, so that an escape in the message is never
// one the file wrote itself.
std::string shown_word(const char *text, size_t size) {
    std::string word;
    // The limit counts bytes of the file, not of the message: forty backslashes are all shown, as
    // eighty characters before cli::printable().
    for (size_t i = 0; i < size && i < shown_max; ++i) {
        if (text[i] == '\\') word += '\\';
        word += text[i];
    }
    return cli::printable(word) + (size > shown_max ? "..." : "");
}

bool LineReader::fail(const std::string &why) {
    error_ = name_ + ":" + std::to_string(number_) + ": " + why;
    return false;
}

bool LineReader::fail_file(const std::string &why) {
    error_ = name_ + ": " + why;
    return false;
}

bool LineReader::feed(const char *data, size_t size) {
    while (size > 0) {
        const char *newline = static_cast<const char *>(memchr(data, '\n', size));
        size_t piece = newline ? size_t(newline - data) : size;
        if (memchr(data, '\0', piece)) return fail("contains a NUL byte");
        // line_ never exceeds max_line, so the subtraction cannot wrap. With 1,048,570 bytes held,
        // a piece of 6 still fits and one of 7 fails.
        if (piece > max_line - line_.size()) return fail("line longer than " + std::to_string(max_line) + " bytes");
        line_.append(data, piece);
        if (newline == nullptr) break;
        if (!end_line(line_)) return false;
        line_.clear();
        ++number_;
        data += piece + 1;
        size -= piece + 1;
    }
    return true;
}

bool LineReader::finish() {
    // A file that ends in a newline leaves line_ empty here, so no extra empty line is reported.
    if (!line_.empty() && !end_line(line_)) return false;
    line_.clear();
    return finished();
}

bool read_text_file(const char *path, const char *what, LineReader &reader, std::string *error) {
    auto cannot_read = [&](const char *why) {
        *error = std::string(path) + ": cannot read " + what + " (" + why + ")";
        return false;
    };
    // A directory or a device is refused before it is opened.
    struct stat st;
    if (stat(path, &st) != 0) return cannot_read(strerror(errno));
    if (S_ISDIR(st.st_mode)) return cannot_read(strerror(EISDIR));
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return cannot_read("not a regular file or a pipe");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return cannot_read(strerror(errno));
    // Static, so calls must not overlap: a reader may not start another read_text_file() from
    // end_line().
    static char buffer[64 * 1024];
    const char *read_error = nullptr;
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // The cause is taken now, because close() may change errno.
        if (n < 0) read_error = strerror(errno);
        if (n <= 0) break;
        if (!(ok = reader.feed(buffer, size_t(n)))) break;
    }
    close(fd);
    if (read_error) return cannot_read(read_error);
    if (ok) ok = reader.finish();
    if (!ok) *error = reader.error();
    return ok;
}

}  // namespace sim
}  // namespace lptbus
