// libFuzzer target for lptbusd's protocol: arbitrary bytes as a client's
// request line, and as an object lptbusctl reads from the daemon. Traps
// when a request is taken with a field out of its bounds, when a refusal
// has no message or breaks a line, or when the text for people does not
// begin with its player. The
// sanitizers catch reads and writes out of bounds and overflowing
// arithmetic; an exception that escapes ends the run too.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "lptbusd/protocol.h"

using namespace lptbus::daemon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string line(reinterpret_cast<const char *>(data), size);
    ClientRequest r;
    std::string error;
    if (parse_request(line, default_max_request_line, &r, &error)) {
        if (!error.empty()) __builtin_trap();
        if (line.size() > default_max_request_line) __builtin_trap();
        if (r.kind == ClientRequest::send) {
            const Request &c = r.command;
            if (c.raw_bits.empty()) {
                if (c.player < 1 || c.player > 3 || c.word.empty() || c.params.size() > 2) __builtin_trap();
                for (int v : c.params)
                    if (v < 0 || v > 255) __builtin_trap();
            } else if (c.raw_bits.size() > 200 || c.raw_bits.find_first_not_of("01") != std::string::npos) {
                __builtin_trap();
            }
            if (c.timeout_ms < 0 || c.timeout_ms > 60000) __builtin_trap();
        }
        // What the daemon answers is one line of JSON.
        std::string out = error_object("x", r.id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (out.find('\n') != std::string::npos) __builtin_trap();
    } else if (error.empty() || error.find('\n') != std::string::npos) {
        __builtin_trap();
    }
    // As lptbusctl reads a player of a status or change object.
    nlohmann::json o = nlohmann::json::parse(line, nullptr, false);
    if (!o.is_discarded()) {
        std::string text = player_line(o);
        if (text.rfind("player ", 0) != 0) __builtin_trap();
    }
    return 0;
}
