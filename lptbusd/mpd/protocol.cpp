/*
 * Turns a request line into words and builds the lines of a reply. tokenize() walks the line once
 * with a single index and stops at the first error, and the parse functions then check single
 * words. quote() is the inverse of the quoted form that tokenize() reads, while ack_line() and
 * add_pair() each append exactly one line whatever text they are given.
 */
#include "lptbusd/mpd/protocol.h"

#include <limits>

namespace lptbus {
namespace mpd {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// What may stand in an unquoted argument: printable, not a quote.
bool is_unquoted_char(char c) {
    // Where char is signed, the bytes of UTF-8 text beyond ASCII are negative; as unsigned they
    // lie above 0x20 and pass.
    unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f && c != '"' && c != '\'';
}

}  // namespace

Tokens tokenize(std::string_view line) {
    Tokens t;
    size_t i = 0, n = line.size();
    auto skip = [&] {
        while (i < n && is_space(line[i]))
            ++i;
    };
    // The words read so far stay in the result, so a caller can still name the command in its
    // error.
    auto fail = [&](const char *why) {
        t.ok = false;
        t.error = why;
        return t;
    };
    skip();
    if (i == n)
        return t;
    if (!is_letter(line[i]))
        return fail("Letter expected");
    size_t start = i;
    while (i < n && is_name_char(line[i]))
        ++i;
    if (i < n && !is_space(line[i]))
        return fail("Invalid character in command name");
    t.words.emplace_back(line.substr(start, i - start));
    for (;;) {
        skip();
        if (i == n)
            return t;
        std::string word;
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash takes the next character as it is, so \" does not close the string
                // and \n gives a plain n. As the last character of the line it leaves the string
                // unclosed, which is reported below.
                if (c == '\\') {
                    if (i == n)
                        break;
                    c = line[i++];
                }
                word += c;
            }
            if (!closed)
                return fail("Missing closing '\"'");
            if (i < n && !is_space(line[i]))
                return fail("Space expected after closing '\"'");
        } else {
            while (i < n && !is_space(line[i])) {
                if (!is_unquoted_char(line[i]))
                    return fail("Invalid unquoted character");
                word += line[i++];
            }
        }
        t.words.push_back(std::move(word));
    }
}

std::string quote(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string ack_line(const Error &error, unsigned index, std::string_view command) {
    std::string out = "ACK [" + std::to_string(static_cast<int>(error.code)) + "@" + std::to_string(index) + "] {";
    out.append(command);
    out += "} ";
    for (char c : error.message)
        out += (c == '\n' || c == '\r') ? ' ' : c;
    out += '\n';
    return out;
}

void add_pair(std::string &out, std::string_view key, std::string_view value) {
    out.append(key);
    out += ": ";
    // A line break in a value would end the line: a space instead.
    if (value.find_first_of("\n\r") == std::string_view::npos) {
        out.append(value);
    } else {
        for (char c : value)
            out += (c == '\n' || c == '\r') ? ' ' : c;
    }
    out += '\n';
}

// At most 19 digits are taken, leading zeros included: 9999999999999999999 still fits in 64 bits,
// so the sum cannot overflow there and is compared with max at the end. `out` is written on
// success alone.
bool parse_uint(std::string_view word, unsigned long max, unsigned long &out) {
    if (word.empty() || word.size() > 19)
        return false;
    unsigned long v = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > max)
        return false;
    out = v;
    return true;
}

// The magnitude is held to the largest long, so negating it cannot overflow; the smallest long
// itself is therefore refused. "-0" gives 0, and "--5" fails because the second sign is not a
// digit.
bool parse_int(std::string_view word, long min, long max, long &out) {
    bool negative = !word.empty() && word[0] == '-';
    unsigned long magnitude;
    if (!parse_uint(negative ? word.substr(1) : word, static_cast<unsigned long>(std::numeric_limits<long>::max()),
                    magnitude))
        return false;
    long v = negative ? -static_cast<long>(magnitude) : static_cast<long>(magnitude);
    if (v < min || v > max)
        return false;
    out = v;
    return true;
}

bool parse_bool(std::string_view word, bool &out) {
    if (word == "0" || word == "1") {
        out = word == "1";
        return true;
    }
    return false;
}

}  // namespace mpd
}  // namespace lptbus
