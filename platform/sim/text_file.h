// What the simulated port's setting files have in common (the script of
// LPTBUS_SIM_SCRIPT, the magazine of LPTBUS_SIM_MAGAZINE): a text file read
// line by line, whose first bad line is reported as "<file>:<line>: ...".
#ifndef LPTBUS_PLATFORM_SIM_TEXT_FILE_H
#define LPTBUS_PLATFORM_SIM_TEXT_FILE_H

#include <stddef.h>

#include <string>
#include <utility>

namespace lptbus {
namespace sim {

// A word of a line as a message shows it: control bytes, non-ASCII bytes
// and backslashes escaped, cut after 40 bytes.
std::string shown_word(const char *text, size_t size);

// Reads a text file fed in pieces of any size, a line at a time.
class LineReader {
public:
    // No line may be longer than this, in bytes.
    static constexpr size_t max_line = 1 << 20;

    explicit LineReader(std::string name) : name_(std::move(name)) {}
    virtual ~LineReader() = default;
    // False, with error() set, at the first bad line.
    bool feed(const char *data, size_t size);
    // Reads the last line if it has no newline, then what the whole file
    // says (finished()).
    bool finish();
    const std::string &error() const { return error_; }

protected:
    // One line, without its newline; it holds no NUL byte.
    virtual bool end_line(const std::string &line) = 0;
    // Called once the last line has been read.
    virtual bool finished() { return true; }
    // The error of the line being read: "<file>:<line>: why".
    bool fail(const std::string &why);
    // An error of the whole file: "<file>: why".
    bool fail_file(const std::string &why);
    long line_number() const { return number_; }

private:
    std::string name_;
    std::string line_;
    long number_ = 1;  // of the line being read
    std::string error_;
};

// Reads the file at `path` into `reader`. Only a regular file or a pipe
// is read. Returns false with a one-line `error`: the reader's, or
// "<file>: cannot read <what> (<cause>)".
bool read_text_file(const char *path, const char *what, LineReader &reader, std::string *error);

}  // namespace sim
}  // namespace lptbus

#endif
