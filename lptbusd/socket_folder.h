// Whether the folder of lptbusd's socket keeps others out: the daemon
// makes its socket only in such a folder, and lptbusctl talks only
// through one, so that nobody else can put a socket of their own in its
// place (and feed the client a forged status) or take the daemon's away.
#ifndef LPTBUS_LPTBUSD_SOCKET_FOLDER_H
#define LPTBUS_LPTBUSD_SOCKET_FOLDER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace lptbus {
namespace daemon {

// The folder that holds `socket_path` ("." for a bare name).
std::string socket_folder(const std::string &socket_path);

// True when `folder` is a folder itself (not a symbolic link to one),
// owned by one of `owners` and writable by nobody else (no write bit for
// its group or others), and every folder above it (symbolic links
// resolved) is owned by root or one of `owners` and either writable by
// nobody else or sticky, as /tmp is (there nobody can move or remove what
// is not theirs). Otherwise false, with `why` in one line: the folder and
// what is wrong with it ("/tmp/x: writable by others (mode 0777)"). A
// folder that does not exist is not safe ("/run/x: No such file or
// directory").
bool folder_is_safe(const std::string &folder, const std::vector<uid_t> &owners, std::string *why);

}  // namespace daemon
}  // namespace lptbus

#endif
