// The hardware guide's troubleshooting table quotes the tools' messages:
// each must be one the tools can print. A message is checked piece by
// piece against the texts built into the programs: the pieces between its
// placeholders (<prog>, <device>, ...) and numbers, without the separators
// that join the parts of a message as it is printed.
#include <gtest/gtest.h>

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

// The literal pieces of a message: what lies between its placeholders
// (<prog>, <device>, ...) and numbers.
std::vector<std::string> literal_pieces(const std::string &message) {
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < message.size(); ++i) {
        size_t close = message.find('>', i);
        bool placeholder = message[i] == '<' && close != std::string::npos &&
                           message.find_first_not_of("abcdefghijklmnopqrstuvwxyz", i + 1) == close;
        bool digit = isdigit((unsigned char)message[i]);
        if (placeholder || digit) {
            if (!pieces.back().empty()) pieces.emplace_back();
            if (placeholder) i = close;
        } else {
            pieces.back() += message[i];
        }
    }
    return pieces;
}

}  // namespace

TEST(HardwareGuide, EveryQuotedMessageIsOneTheToolsPrint) {
    std::vector<std::string> messages = quoted_messages(read_file(GUIDE_PATH));
    ASSERT_FALSE(messages.empty()) << "no table under ## Troubleshooting in " << GUIDE_PATH;
    std::string programs;
    for (const char *p : {BUSCMD_PATH, BUSMON_PATH, BUSTIME_PATH}) programs += read_file(p);
    for (const auto &message : messages) {
        EXPECT_EQ(message.rfind("<prog>: ", 0), 0u) << message;
        for (std::string text : literal_pieces(message)) {
            text.erase(0, text.find_first_not_of(": "));
            text.erase(text.find_last_not_of(" (") + 1);
            if (text.empty()) continue;
            EXPECT_NE(programs.find(text), std::string::npos) << "\"" << text << "\" of: " << message;
        }
    }
}
