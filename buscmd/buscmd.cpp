#include "buscmd/buscmd.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bus/adapter.h"
#include "bus/break.h"
#include "bus/delay.h"
#include "bus/platform.h"
#include "bus/receive.h"
#include "bus/transmit.h"
#include "vocab/command.h"
#include "vocab/reply.h"

int16_t debug_mode;
int16_t calibrate_mode;
int16_t stop_after_reply;
int32_t timeout_ms;
int16_t player_number;
const char *program_name = "buscmd";
int program_name_length = 6;

// A hosted port may have more to tell at the end of a debug run (a real
// port's missed timing slots); where no back end provides it, it is null.
void plat_debug_notes(void) __attribute__((weak));

// The wait between passes of the listen loop that find nothing new.
static const int32_t poll_period_ms = 200;

void buscmd_reset(void) {
    debug_mode = 0;
    calibrate_mode = 0;
    stop_after_reply = 1;
    timeout_ms = 10000;
    player_number = 1;
    program_name = "buscmd";
    program_name_length = 6;
    delay_reset();
    ctrl_break_reset();
    receiver_setup(command_receiver);
}

// The name the program was started by, without its directory (after the
// last backslash or slash) and without its extension (from the last dot),
// whatever its length: a pointer into the path and the name's length.
static void derive_program_name(const char *path) {
    const char *start = path;
    for (const char *p = path; *p; ++p)
        if (*p == '\\' || *p == '/') start = p + 1;
    const char *dot = strrchr(start, '.');
    program_name = start;
    program_name_length = (int)(dot ? dot - start : (long)strlen(start));
}

void print_usage(void) {
    fprintf(stderr,
            "usage: %.*s [options...] command\n"
            "options:\n"
            "   -d        - debug mode\n"
            "   -w        - wait for multiple responses\n"
            "   -c        - calibrate delay\n"
            "   -h        - show all commands\n"
            "   -t msecs  - return after \"msecs\" of bus inactivity\n"
            "   -p nnn    - use player \"nnn\" (default = 1)\n"
            "where \"command\" is of the form \"dddddddd\" (d=0/1)\n",
            program_name_length, program_name);
    exit(1);
}

// strtol with base 0, held to the signed 32-bit range.
static int32_t read_timeout(const char *text) {
    long value = strtol(text, NULL, 0);
    if (value > (long)INT32_MAX) return INT32_MAX;
    if (value < (long)INT32_MIN) return INT32_MIN;
    return (int32_t)value;
}

int parse_command_line(int argc, char **argv, char ***command) {
    if (argc > 0 && argv[0]) derive_program_name(argv[0]);
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char *option = argv[i];
        if (strcmp(option, "-d") == 0) {
            debug_mode = 1;
        } else if (strcmp(option, "-h") == 0) {
            build_command(-1, 0, NULL);
            exit(1);
        } else if (strcmp(option, "-c") == 0) {
            calibrate_mode = 1;
        } else if (strcmp(option, "-w") == 0) {
            stop_after_reply = 0;
        } else if (strcmp(option, "-t") == 0) {
            if (++i >= argc) print_usage();
            timeout_ms = read_timeout(argv[i]);
            if (debug_mode) printf("timeout: %ld msecs\n", (long)timeout_ms);
        } else if (strcmp(option, "-p") == 0) {
            if (++i >= argc) print_usage();
            player_number = (int16_t)atoi(argv[i]);
            if (debug_mode) printf("player: %d\n", player_number);
        } else {
            fprintf(stderr, "%.*s: unknown option (%s)!\n", program_name_length, program_name, option);
            exit(1);
        }
    }
    if (calibrate_mode) calibrate_delay();
    if (i >= argc) print_usage();
    *command = argv + i;
    return argc - i;
}

void send_command(int count, char **command) {
    plat_hook_ctrl_break(on_ctrl_break);
    port_interrupt_off();
    install_bus_irq();

    // A command that starts with a bit is sent as typed; anything else
    // is a command name with its parameters.
    const char *bits = command[0];
    if (bits[0] != '0' && bits[0] != '1') {
        bits = build_command(player_number, (int16_t)count, command);
        if (bits[0] == '\0') {
            remove_bus_irq();
            fprintf(stderr, "%.*s: bad command (%s)! (Use -h for list)\n", program_name_length, program_name,
                    command[0]);
            exit(1);
        }
    }
    if (debug_mode) printf("command: %s\n", bits);

    // Nothing may stretch the frame's levels, and our own frame must not
    // start the receiver.
    plat_disable_interrupts();
    send_frame(bits);
    port_interrupt_on();
    plat_enable_interrupts();
}

static void print_line(const char *line) {
    const char *text = decode_reply(line);
    if (debug_mode) printf("%s -> %s\n", line, text);
    else if (line[0] != '\0') printf("%s\n", text[0] ? text : line);
}

void listen_for_replies(void) {
    static char line_buffer[256];
    int32_t read_pos = 0;
    int n = 0;
    int32_t quiet_ms = 0;
    int16_t ending = 0;
    for (;;) {
        if (!ending && (ctrl_break_seen() || ((debug_mode || timeout_ms == 0) && plat_key_waiting()))) {
            // Nothing that comes after the key is taken, but the frames
            // already received still come out as they would have.
            remove_bus_irq();
            ending = 1;
        }
        // Beyond the buffer's last byte nothing ever arrives.
        char c = receive_buffer_at(read_pos);
        if (c != 0) {
            ++read_pos;
            quiet_ms = 0;
            if (c != '\n' && n <= 254) {
                line_buffer[n++] = c;
                continue;
            }
            line_buffer[n] = '\0';
            int length = n;
            n = 0;
            print_line(line_buffer);
            if (stop_after_reply && length >= 2) break;
        } else if (ending) {
            break;
        } else if (timeout_ms != 0 && quiet_ms > timeout_ms) {
            if (debug_mode) printf("timeout...\n");
            break;
        }
        if (ending) continue;
        delay_us(poll_period_ms * 1000);
        if (quiet_ms <= INT32_MAX - poll_period_ms) quiet_ms += poll_period_ms;
    }
}

int buscmd_main(int argc, char **argv) {
    buscmd_reset();
    char **command;
    int count = parse_command_line(argc, argv, &command);
    send_command(count, command);
    listen_for_replies();
    remove_bus_irq();
    if (debug_mode && plat_debug_notes) plat_debug_notes();
    fflush(stdout);
    return 0;
}
