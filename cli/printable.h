// Text from outside (a setting, an argument) as a message shows it: a
// control byte, DEL or a byte outside ASCII reaches no terminal raw.
#ifndef LPTBUS_CLI_PRINTABLE_H
#define LPTBUS_CLI_PRINTABLE_H

#include <string>

namespace lptbus {
namespace cli {

// `text` with every byte below 0x20 or from 0x7f up written as \xNN, the
// form the script reader's messages use. Text that holds no such byte,
// such as a message already escaped, comes back as it is.
std::string printable(const std::string &text);

}  // namespace cli
}  // namespace lptbus

#endif
