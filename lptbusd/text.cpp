/*
 * Reads two clocks as whole numbers, and turns a frame's bits into text by trying the command
 * decoder first and the reply decoder second.
 */
#include "lptbusd/text.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "lptbusd/core.h"

#include "vocab/command.h"
#include "vocab/reply.h"

namespace lptbus {
namespace daemon {

// Counts from an unspecified start, so only the difference between two readings means anything.
int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t wall_us() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string frame_text(const std::string &bits) {
    const char *command = decode_command(bits.c_str());
    if (command[0]) return command;
    const char *reply = decode_reply(bits.c_str());
    if (!reply[0]) return std::string();
    // The reply decoder counts players from 0, as buscmd prints them.
    const char *prefix = "player ";
    size_t n = strlen(prefix);
    if (strncmp(reply, prefix, n) != 0) return reply;
    char *end = nullptr;
    long player = strtol(reply + n, &end, 10);
    // No number follows the prefix: the reply is returned unchanged.
    if (end == reply + n) return reply;
    // end points just past the number, so "player 0: x" becomes "player 1: x".
    return prefix + std::to_string(player + 1) + end;
}

}  // namespace daemon
}  // namespace lptbus
