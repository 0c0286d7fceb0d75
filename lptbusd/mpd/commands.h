// The table of MPD commands: one entry per command with its argument
// rules and its handler.
#ifndef LPTBUSD_MPD_COMMANDS_H
#define LPTBUSD_MPD_COMMANDS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lptbusd/mpd/filter.h"
#include "lptbusd/mpd/player.h"
#include "lptbusd/mpd/protocol.h"

namespace lptbus {
namespace mpd {

class Session;

// One command being run: its arguments, where its reply goes, and how it
// ends. A handler that starts an action returns with `later()` handed to
// the player; the session waits for it before it answers.
struct Call {
    Session &session;
    const std::vector<std::string> &args;  // without the command's name
    std::string &out;
    std::optional<Error> error;
    bool pending = false;

    Player &player();
    void fail(Ack code, std::string message) { error = Error{code, std::move(message)}; }
    Done later();
};

using Handler = void (*)(Call &);

struct Command {
    const char *name;
    int min_args, max_args;  // max_args < 0: no limit
    bool needs_permission;   // refused before the password when one is set
                             // (idle is not: python-mpd2's asyncio client
                             // may idle on its own before it sends the
                             // password, and an ACK there breaks it)
    Handler handler;         // nullptr: the session itself handles it
};

// The command of that name, or nullptr.
const Command *find_command(std::string_view name);
const std::vector<Command> &command_table();

// MPD's tag types, as `tagtypes` lists them.
const std::vector<std::string> &all_tag_types();

// Seconds as MPD writes them: "12.345" (elapsed, duration), and rounded to
// whole seconds, "12" (Time).
std::string seconds3(double seconds);
std::string whole(double seconds);

// Writes a song as MPD does: file:, Last-Modified, the enabled tags, Time
// and duration (a queue's song then has its Pos and Id, queue_commands.cpp).
void write_song(const Session &session, std::string &out, const IndexedSong &song);

}  // namespace mpd
}  // namespace lptbus

#endif
