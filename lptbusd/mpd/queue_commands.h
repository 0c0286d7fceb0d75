// The handlers of MPD's queue, playback and stored playlist commands, for
// the command table (commands.cpp). They edit the player's queue
// (queue.h) and its user's stored playlists (playlists.h), read songs'
// tags from its library by path, and hand what the changer has to do to
// the player (Player::queue_edited, Player::queue_played).
#ifndef LPTBUSD_MPD_QUEUE_COMMANDS_H
#define LPTBUSD_MPD_QUEUE_COMMANDS_H

#include "lptbusd/mpd/commands.h"

namespace lptbus {
namespace mpd {

// The queue, as it is read.
void queue_status(Call &c);
void queue_currentsong(Call &c);
void queue_playlistinfo(Call &c);
void queue_playlistid(Call &c);
void queue_playlist(Call &c);
void queue_plchanges(Call &c);
void queue_plchangesposid(Call &c);
void queue_playlistfind(Call &c);
void queue_playlistsearch(Call &c);

// Its edits.
void queue_add(Call &c);
void queue_addid(Call &c);
void queue_findadd(Call &c);
void queue_searchadd(Call &c);
void queue_delete(Call &c);
void queue_deleteid(Call &c);
void queue_move(Call &c);
void queue_moveid(Call &c);
void queue_swap(Call &c);
void queue_swapid(Call &c);
void queue_shuffle(Call &c);
void queue_clear(Call &c);
void queue_prio(Call &c);
void queue_prioid(Call &c);
void queue_load(Call &c);

// Playback and the options.
void queue_play(Call &c);
void queue_playid(Call &c);
void queue_pause(Call &c);
void queue_stop(Call &c);
void queue_next(Call &c);
void queue_previous(Call &c);
void queue_seek(Call &c);
void queue_seekid(Call &c);
void queue_seekcur(Call &c);
void queue_repeat(Call &c);
void queue_random(Call &c);
void queue_single(Call &c);
void queue_consume(Call &c);

// Stored playlists: the discs' own and the user's.
void playlists_list(Call &c);
void playlists_listplaylist(Call &c);
void playlists_listplaylistinfo(Call &c);
void playlists_save(Call &c);
void playlists_rm(Call &c);
void playlists_rename(Call &c);
void playlists_add(Call &c);
void playlists_delete(Call &c);
void playlists_move(Call &c);
void playlists_clear(Call &c);
void playlists_findadd(Call &c);
void playlists_searchadd(Call &c);

// Every stored playlist's `playlist:` and `Last-Modified:` lines, the
// discs' first (listplaylists, and lsinfo at the root).
void write_stored_playlists(Call &c);

}  // namespace mpd
}  // namespace lptbus

#endif
