// The MPD front end of lptbusd: a server per player that answers, each
// mapping MPD's commands onto the changer (changer_player.h).
//
// Settings, from the environment (lptbusd(8) and docs/mpd.md tell them all):
//   LPTBUS_MPD=off                  no MPD server at all
//   LPTBUS_MPD_1, _2, _3            player N's address: HOST:PORT, [V6]:PORT,
//                                   a Unix socket's path, or off
//                                   (default 127.0.0.1:6600, 6601, 6602)
//   LPTBUS_MPD_PASSWORD             the password clients must give
//   LPTBUS_MPD_PASSWORD_DELAY       the wait before a wrong password's answer
//   LPTBUS_MPD_CATALOGUE            the catalogue file (docs/mpd.md)
//   LPTBUS_MPD_MAX_*                the bounds on clients (session.h, server.h)
#ifndef LPTBUSD_MPD_FRONT_END_H
#define LPTBUSD_MPD_FRONT_END_H

#include <string>

#include "lptbusd/core.h"

namespace lptbus {
namespace mpd {

bool start_mpd_front_end(daemon::Core &core, std::string *error);
// Reads the catalogue anew (SIGHUP), also one missing or refused at start;
// a catalogue that fails keeps the old one, with a line on standard error.
void reload_mpd_catalogue();
// Closes the servers (and removes their Unix sockets).
void stop_mpd_front_end();

}  // namespace mpd
}  // namespace lptbus

#endif
