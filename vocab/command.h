// The command vocabulary: player command addresses, the command table, the
// builder that turns a command name and its parameters into a bit string,
// and the listing printed for buscmd's -h option.
#ifndef LPTBUS_VOCAB_COMMAND_H
#define LPTBUS_VOCAB_COMMAND_H

#include <stdint.h>

// Builds the bit string of a command for player 1 to 3: the player's command
// address, the command code, then one number code per parameter. words holds
// count texts: the command name, then its parameters as decimal texts.
//
// Returns a static buffer that the next call overwrites, or an empty text
// (never that buffer) for a player without an address, an unknown name, a
// wrong number of parameters or no words at all. Player -1 prints the
// listing and returns the empty text without reading count or words.
const char *build_command(int16_t player, int16_t count, char *const *words);

// Prints "commands:" and one line per command, with " <parm>" once for each
// of its parameters, to standard output.
void list_commands(void);

#endif
