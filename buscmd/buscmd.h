// buscmd: sends one command frame on the bus and prints the decoded
// replies.
#ifndef LPTBUS_BUSCMD_H
#define LPTBUS_BUSCMD_H

#include <stdint.h>

// Settings, read from the options and fixed afterwards.
extern int16_t debug_mode;
extern int16_t calibrate_mode;
extern int16_t stop_after_reply;
extern int32_t timeout_ms;
extern int16_t player_number;
// The name in messages and the usage text: program_name_length characters
// from program_name, which need not end there.
extern const char *program_name;
extern int program_name_length;

// Puts the settings and the bus state back to what a fresh run starts with.
void buscmd_reset(void);

// Reads the options. Returns the number of arguments left, the command
// first, and sets *command to them. Ends the program on -h, -c, a bad
// option, a missing value or a missing command.
int parse_command_line(int argc, char **argv, char ***command);

[[noreturn]] void print_usage(void);

// Hooks Ctrl-Break and the line handler and sends the command as one
// frame. Ends the program with status 1 on a bad command.
void send_command(int count, char **command);

// Prints every frame received until the first reply, the time-out, a key
// or Ctrl-Break.
void listen_for_replies(void);

int buscmd_main(int argc, char **argv);

#endif
