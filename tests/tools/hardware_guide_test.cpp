// The hardware guide's troubleshooting table quotes the tools' messages:
// each must be one the tools can print. The string literals of the tools'
// and platforms' sources are the messages' templates: printf formats
// ("%s: %s: %ld missed slots ...\n") and the literal parts of messages put
// together piece by piece ("no line " + name + " for " + side + ...); the
// programs' files are no help, since the compiler keeps short or
// length-known literals without their ends. A quoted message is taken
// whole: its variable parts (<prog>, <device>, ..., and numbers, which a
// program may print from a variable) split it into literal parts, and each
// literal part must stand in the programs whole, from a text's start or a
// conversion to a text's end, a newline or a conversion; never as a
// fragment of some other text.
#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The quoted messages of the table under "## Troubleshooting": the first
// cell of each row, in backquotes.
std::vector<std::string> quoted_messages(const std::string &guide) {
    std::vector<std::string> messages;
    size_t start = guide.find("## Troubleshooting");
    std::istringstream rows(guide.substr(start == std::string::npos ? guide.size() : start));
    std::string row;
    while (std::getline(rows, row)) {
        size_t end = row.find("` |");
        if (row.rfind("| `", 0) == 0 && end != std::string::npos) messages.push_back(row.substr(3, end - 3));
    }
    return messages;
}

// The string literals of a C++ source, adjacent ones joined as the
// compiler joins them, escapes undone: the texts the program prints.
std::vector<std::string> literals_of(const std::string &src) {
    std::vector<std::string> texts;
    bool joining = false;  // only blanks and comments since the last literal
    for (size_t i = 0; i < src.size();) {
        if (src.compare(i, 2, "//") == 0) {
            i = src.find('\n', i);
            if (i == std::string::npos) break;
        } else if (src.compare(i, 2, "/*") == 0) {
            i = src.find("*/", i);
            if (i == std::string::npos) break;
            i += 2;
        } else if (src[i] == '\'') {
            // A character literal: '"' is no string.
            for (++i; i < src.size() && src[i] != '\''; ++i)
                if (src[i] == '\\') ++i;
            ++i;
            joining = false;
        } else if (src[i] == '"') {
            std::string text;
            for (++i; i < src.size() && src[i] != '"'; ++i) {
                if (src[i] != '\\') {
                    text += src[i];
                    continue;
                }
                char c = src[++i];
                text += c == 'n' ? '\n' : c == 't' ? '\t' : c;
            }
            ++i;
            if (joining) texts.back() += text;
            else texts.push_back(text);
            joining = true;
        } else {
            if (!isspace((unsigned char)src[i])) joining = false;
            ++i;
        }
    }
    return texts;
}

// The length of the printf conversion that ends at `end` (exclusive) in
// `s`, or 0.
size_t conversion_before(const std::string &s, size_t end) {
    if (end == 0 || !strchr("sdiufxcp", s[end - 1])) return 0;
    size_t i = end - 1;
    while (i > 0 && strchr("0123456789.-+ #lhzjt", s[i - 1])) --i;
    return i > 0 && s[i - 1] == '%' ? end - (i - 1) : 0;
}
bool conversion_at(const std::string &s, size_t at) {
    if (at >= s.size() || s[at] != '%') return false;
    size_t i = at + 1;
    while (i < s.size() && strchr("0123456789.-+ #lhzjt", s[i])) ++i;
    return i < s.size() && strchr("sdiufxcp", s[i]);
}

// Whether `part` stands whole in one of the texts.
bool stands_whole(const std::vector<std::string> &texts, const std::string &part) {
    for (const std::string &t : texts) {
        for (size_t at = t.find(part); at != std::string::npos; at = t.find(part, at + 1)) {
            size_t end = at + part.size();
            bool starts = at == 0 || conversion_before(t, at) > 0;
            bool ends = end == t.size() || t[end] == '\n' || conversion_at(t, end);
            if (starts && ends) return true;
        }
    }
    return false;
}

// A quoted message as literal parts and variable parts, in order.
struct Token {
    std::string text;
    bool variable;  // a placeholder
    bool number;    // digits: literal in one program, printed in another
};
std::vector<Token> tokens_of(const std::string &message) {
    std::vector<Token> tokens;
    for (size_t i = 0; i < message.size();) {
        size_t close = message.find('>', i);
        if (message[i] == '<' && close != std::string::npos &&
            message.find_first_not_of("abcdefghijklmnopqrstuvwxyz", i + 1) == close) {
            tokens.push_back({message.substr(i, close + 1 - i), true, false});
            i = close + 1;
        } else if (isdigit((unsigned char)message[i])) {
            size_t end = message.find_first_not_of("0123456789", i);
            if (end == std::string::npos) end = message.size();
            tokens.push_back({message.substr(i, end - i), false, true});
            i = end;
        } else {
            if (tokens.empty() || tokens.back().variable || tokens.back().number) tokens.push_back({"", false, false});
            tokens.back().text += message[i++];
        }
    }
    return tokens;
}

// The literal parts of a message once each of its numbers is taken as
// literal (its bit in `printed` clear) or as printed from a variable.
std::vector<std::string> literal_parts(const std::vector<Token> &tokens, unsigned printed) {
    std::vector<std::string> parts(1);
    int n = 0;
    for (const Token &t : tokens) {
        bool variable = t.variable || (t.number && (printed >> n++ & 1));
        if (variable) parts.emplace_back();
        else parts.back() += t.text;
    }
    std::vector<std::string> out;
    for (const std::string &p : parts)
        if (!p.empty()) out.push_back(p);
    return out;
}

// The parts of the message that do not stand whole in the texts, for the
// reading of its numbers that leaves fewest; none when it is a message of
// the programs. Where a program joins the parts of a message with a
// separator of its own (": ", ", " between a device and its cause), a
// part's leading separator may stand apart from the rest.
std::vector<std::string> missing_parts(const std::vector<std::string> &texts, const std::string &message) {
    std::vector<Token> tokens = tokens_of(message);
    int numbers = 0;
    for (const Token &t : tokens) numbers += t.number;
    std::vector<std::string> best;
    bool first = true;
    for (unsigned printed = 0; printed < (1u << numbers); ++printed) {
        std::vector<std::string> missing;
        for (const std::string &part : literal_parts(tokens, printed)) {
            if (stands_whole(texts, part)) continue;
            bool apart = false;
            for (const char *separator : {": ", ", ", " "}) {
                size_t n = strlen(separator);
                if (part.size() > n && part.compare(0, n, separator) == 0 && stands_whole(texts, part.substr(n)))
                    apart = true;
            }
            if (!apart) missing.push_back(part);
        }
        if (first || missing.size() < best.size()) best = missing;
        first = false;
    }
    return best;
}

// The texts of the tools and of every platform they may run on.
std::vector<std::string> program_texts() {
    std::vector<std::string> texts;
    for (const char *dir : {"bus", "buscmd", "busmon", "bustime", "platform"}) {
        for (const auto &entry : std::filesystem::recursive_directory_iterator(std::string(SOURCE_DIR) + "/" + dir)) {
            std::string extension = entry.path().extension().string();
            if (extension != ".cpp" && extension != ".h") continue;
            std::vector<std::string> t = literals_of(read_file(entry.path().string()));
            texts.insert(texts.end(), t.begin(), t.end());
        }
    }
    return texts;
}

}  // namespace

TEST(HardwareGuide, EveryQuotedMessageIsOneTheToolsPrint) {
    std::vector<std::string> messages = quoted_messages(read_file(GUIDE_PATH));
    ASSERT_FALSE(messages.empty()) << "no table under ## Troubleshooting in " << GUIDE_PATH;
    std::vector<std::string> texts = program_texts();
    for (const auto &message : messages) {
        EXPECT_EQ(message.rfind("<prog>: ", 0), 0u) << message;
        for (const std::string &part : missing_parts(texts, message))
            ADD_FAILURE() << "\"" << part << "\" stands in no text of the tools whole, in: " << message;
    }
}

// The check itself: fragments of real messages, or real messages with a
// word changed, are not messages the tools print.
TEST(HardwareGuide, FragmentsAndAlteredMessagesAreNotMessages) {
    std::vector<std::string> texts = program_texts();
    for (const char *message : {
             "<prog>: <device>: no such device (is the ppdev module loaded?)",
             "<prog>: <device>: <n> missed slots (held up more than 50 us while sending or timing a frame; worst <w> us)",
             "<prog>: write error: <cause>",
         })
        EXPECT_TRUE(missing_parts(texts, message).empty()) << message;
    for (const char *message : {
             "<prog>: <device>: no such device (is the module loaded?)",
             "<prog>: <device>: <n> missed slots (held up more than 50 us while timing a frame; worst <w> us)",
             "<prog>: <device>: to <n> for <side>",
             "<prog>: <device>: such device",
         })
        EXPECT_FALSE(missing_parts(texts, message).empty()) << message;
}
