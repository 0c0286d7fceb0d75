// The MPD protocol's text layer: splitting a request line into words with
// MPD's quoting, its error codes, and the pieces of a reply.
#ifndef LPTBUSD_MPD_PROTOCOL_H
#define LPTBUSD_MPD_PROTOCOL_H

#include <string>
#include <string_view>
#include <vector>

namespace lptbus {
namespace mpd {

// The version announced in the greeting: mpc warns below 0.21.
inline constexpr const char *protocol_version = "0.23.0";

// MPD's own error codes. Clients map them onto enums of their own, so no
// other code is ever sent.
enum class Ack {
    not_list = 1,
    arg = 2,
    password = 3,
    permission = 4,
    unknown = 5,
    no_exist = 50,
    playlist_max = 51,
    system = 52,
    playlist_load = 53,
    update_already = 54,
    player_sync = 55,
    exist = 56,
};

// A failed command: its code and its message.
struct Error {
    Ack code = Ack::system;
    std::string message;
};

// A request line split into words: the command name, then its arguments.
// MPD's rules: words are separated by spaces or tabs; the command name is
// letters, digits and underscores beginning with a letter; an argument is
// either a run of printable characters other than quotes, or a string in
// double quotes in which a backslash takes the next character as it is.
// A closing quote must be followed by a space, a tab or the end of the line.
struct Tokens {
    std::vector<std::string> words;  // empty for a blank line
    bool ok = true;
    std::string error;  // why the line is refused, when !ok
};
Tokens tokenize(std::string_view line);

// `value` in double quotes with `"` and `\` escaped, as an argument.
std::string quote(std::string_view value);

// "ACK [code@index] {command} message\n".
std::string ack_line(const Error &error, unsigned index, std::string_view command);

// A line of a reply, "key: value\n". Line breaks in the value would start
// a line of their own, so they become spaces.
void add_pair(std::string &out, std::string_view key, std::string_view value);

// Decimal parsing of an argument: the whole word, in range. MPD takes a
// boolean as 0 or 1 only.
bool parse_uint(std::string_view word, unsigned long max, unsigned long &out);
bool parse_int(std::string_view word, long min, long max, long &out);
bool parse_bool(std::string_view word, bool &out);

}  // namespace mpd
}  // namespace lptbus

#endif
