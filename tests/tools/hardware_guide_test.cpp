// The hardware guide's troubleshooting table quotes the tools' messages:
// each must be one the tools can print. A message is checked piece by
// piece against the texts built into the programs: the pieces between its
// placeholders (<prog>, <device>, ...) and numbers, without the separators
// that join the parts of a message as it is printed.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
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

// The quoted messages of the table under "## Troubleshooting".
std::vector<std::string> quoted_messages(const std::string &guide) {
    std::vector<std::string> messages;
    size_t start = guide.find("## Troubleshooting");
    std::istringstream rows(guide.substr(start == std::string::npos ? guide.size() : start));
    std::string row;
    std::regex first_cell("^\\| `([^`]+)` \\|");
    while (std::getline(rows, row)) {
        std::smatch m;
        if (std::regex_search(row, m, first_cell)) messages.push_back(m[1]);
    }
    return messages;
}

}  // namespace

TEST(HardwareGuide, EveryQuotedMessageIsOneTheToolsPrint) {
    std::vector<std::string> messages = quoted_messages(read_file(GUIDE_PATH));
    ASSERT_FALSE(messages.empty()) << "no table under ## Troubleshooting in " << GUIDE_PATH;
    std::string programs;
    for (const char *p : {BUSCMD_PATH, BUSMON_PATH, BUSTIME_PATH}) programs += read_file(p);
    std::regex placeholder("<[a-z]+>|[0-9]+");
    for (const auto &message : messages) {
        EXPECT_EQ(message.rfind("<prog>: ", 0), 0u) << message;
        std::sregex_token_iterator piece(message.begin(), message.end(), placeholder, -1), end;
        for (; piece != end; ++piece) {
            std::string text = *piece;
            text.erase(0, text.find_first_not_of(": "));
            text.erase(text.find_last_not_of(" (") + 1);
            if (text.empty()) continue;
            EXPECT_NE(programs.find(text), std::string::npos) << "\"" << text << "\" of: " << message;
        }
    }
}
