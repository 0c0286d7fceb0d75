// The handlers of MPD's library commands, for the command table
// (commands.cpp): browsing (lsinfo, listall, listallinfo), querying (find,
// search, list, count), stats, and update and rescan. They read the
// player's library (player.h, library.h).
#ifndef LPTBUSD_MPD_LIBRARY_COMMANDS_H
#define LPTBUSD_MPD_LIBRARY_COMMANDS_H

#include "lptbusd/mpd/commands.h"

namespace lptbus {
namespace mpd {

void library_lsinfo(Call &c);
void library_listall(Call &c);
void library_listallinfo(Call &c);
void library_find(Call &c);
void library_search(Call &c);
void library_list(Call &c);
void library_count(Call &c);
void library_stats(Call &c);
void library_update(Call &c);
void library_rescan(Call &c);

}  // namespace mpd
}  // namespace lptbus

#endif
