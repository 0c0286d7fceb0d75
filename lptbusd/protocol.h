// lptbusd's own protocol: JSON lines on a Unix socket, one object per
// line each way (docs/lptbusd.md). This is its parser and the objects it
// writes; lptbusd's socket front end and lptbusctl use it, and
// tests/fuzz/protocol_fuzz.cpp feeds it anything.
#ifndef LPTBUS_LPTBUSD_PROTOCOL_H
#define LPTBUS_LPTBUSD_PROTOCOL_H

#include <stdint.h>

#include <nlohmann/json.hpp>
#include <string>

#include "lptbusd/core.h"

namespace lptbus {
namespace daemon {

// The system service's socket; a user's is $XDG_RUNTIME_DIR/lptbus/lptbusd.sock.
constexpr const char *system_socket_path = "/run/lptbus/lptbusd.sock";

constexpr int proto_major = 1;
constexpr int proto_minor = 1;  // 1: scan, inventory, and watch's scans

// The longest request line taken by default, newline excluded (lptbusd's
// --max-request).
constexpr size_t default_max_request_line = 4096;

// One request of a client.
struct ClientRequest {
    enum Kind { status, send, watch, scan, inventory } kind = status;
    nlohmann::json id;  // echoed in the reply; null when not given
    Request command;    // kind send
    bool watch_enable = true;   // kind watch
    bool watch_frames = true;
    bool watch_changes = true;
    bool watch_scans = false;
    int player = 1;             // kinds scan and inventory
    bool rescan = false;        // kind scan: everything again
    int slot = 0;               // kind scan: one slot, 0 all
};

// Reads one request line (without its newline). False with a one-line
// `error` (for the error object) on anything else; `request->id` is set
// whenever the line held an object with an id.
bool parse_request(const std::string &line, size_t max_line, ClientRequest *request, std::string *error);

// The objects lptbusd writes, each one line of JSON without the newline.
nlohmann::json greeting();
nlohmann::json error_object(const std::string &message, const nlohmann::json &id = nullptr);
nlohmann::json player_object(const state::Player &player, int number, int64_t now_ms, int64_t now_wall_us);
nlohmann::json status_object(const state::Model &model, const nlohmann::json &id = nullptr);
nlohmann::json frame_object(const HeardFrame &frame);
nlohmann::json change_object(const state::Model &model, int player, uint32_t changes);
nlohmann::json result_object(const Result &result, const nlohmann::json &id = nullptr);
nlohmann::json watch_object(const ClientRequest &request);
// The inventory of a player (the answer to inventory), a scan's number
// (the answer to scan), and the scan events.
nlohmann::json inventory_object(int player, const Inventory &inventory, const nlohmann::json &id = nullptr);
nlohmann::json scan_object(int player, unsigned job, const nlohmann::json &id = nullptr);
nlohmann::json scan_progress_object(int player, const ScanProgress &progress);
nlohmann::json scan_end_object(int player, const Inventory &inventory);

// The names of the state::Change flags, as change objects list them.
std::vector<std::string> change_names(uint32_t changes);

// A line of text for people from a player object of a status or change
// ("player 1: playing disc 2 track 3 01:12 of 04:05, repeat all").
std::string player_line(const nlohmann::json &player);
// "12:05" from seconds (rounded down); "1:02:03" past an hour.
std::string clock_text(int64_t seconds);

}  // namespace daemon
}  // namespace lptbus

#endif
