// The handlers of MPD's library commands, for the command table
// (commands.cpp): browsing (lsinfo, listall, listallinfo), querying (find,
// search, list, count), stats, and update and rescan; and the selection
// that findadd and searchadd share with find and search. They read the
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

// MPD's range argument: "START:END", "START:" or "N"; "-1" for all. An
// open end is SIZE_MAX. False, answered with MPD's error, when it is not.
bool parse_window(Call &c, const std::string &word, size_t &start, size_t &end);
// The songs of find's and search's arguments args[begin, end): a filter, then
// `sort [-]TAG` and `window START:END`, in the order they ask. False,
// answered, on a mistake.
struct IndexedSong;
bool library_select(Call &c, bool fold, size_t begin, size_t end, std::vector<const IndexedSong *> &songs);

}  // namespace mpd
}  // namespace lptbus

#endif
