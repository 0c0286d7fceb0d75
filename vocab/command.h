// The command vocabulary: player command addresses, the command table, the
// builder that turns a command name and its parameters into a bit string,
// its reverse that reads a command frame back into words, and the listing
// printed for buscmd's -h option.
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

// Reads a command frame's bit string the other way: "player N: name"
// followed by " %d" for each parameter, N counting from 1 as for
// build_command, so "player 2: fade_down 150" is what build_command makes of
// player 2, "fade_down" and "150". Returns a static buffer that the next
// call overwrites, or an empty text (never that buffer) unless the line is
// a command address, a known command code and exactly that command's number
// of parameter bytes, all of them '0' and '1' characters. The line is only
// read, never past its terminator.
const char *decode_command(const char *line);

// Prints "commands:" and one line per command, with " <parm>" once for each
// of its parameters, to standard output.
void list_commands(void);

#endif
