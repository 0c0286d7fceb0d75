// Drives a queue with lines as a client writes its commands, the way the
// MPD front end calls it: "add a,b,c +0", "move 0:2 -1", "prio 5 1:3",
// "single oneshot", and for what the changer does by itself "end" (the
// song played to its end) and "follow FILE" (a button). Shared by the
// queue's tests and its fuzz target.
#ifndef LPTBUS_TESTS_QUEUE_SCRIPT_H
#define LPTBUS_TESTS_QUEUE_SCRIPT_H

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lptbusd/mpd/queue.h"

namespace queue_script {

using lptbus::mpd::Error;
using lptbus::mpd::PlayState;
using lptbus::mpd::Queue;
using lptbus::mpd::Range;

// Empty parts survive only between commas, so "x,,y" hands the queue an empty path to refuse,
// while runs of blanks count as one. Nothing follows a separator at the very end: "a," gives just
// "a".
inline std::vector<std::string> split(const std::string &text, char by) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by))
        if (!part.empty() || by == ',') parts.push_back(part);
    return parts;
}

// Text of nothing but blanks gives "", which run() takes as a command that does nothing. Only
// blanks are cut, not tabs.
inline std::string trim(const std::string &text) {
    size_t a = text.find_first_not_of(' '), b = text.find_last_not_of(' ');
    return a == std::string::npos ? "" : text.substr(a, b - a + 1);
}

inline bool number(const std::string &word, unsigned &out) {
    // Nine digits are at most 999999999, which fits an unsigned, so stoul cannot throw and range()
    // can add 1 without overflow. Signs are refused too.
    if (word.empty() || word.size() > 9 || word.find_first_not_of("0123456789") != std::string::npos) return false;
    out = unsigned(std::stoul(word));
    return true;
}

// "N", "N:M" or "N:".
inline bool range(const std::string &word, Range &out) {
    size_t colon = word.find(':');
    if (colon == std::string::npos) {
        if (!number(word, out.start)) return false;
        out.end = out.start + 1;
        return true;
    }
    if (!number(word.substr(0, colon), out.start)) return false;
    if (colon + 1 == word.size()) {
        out.end = Range::open_end;
        return true;
    }
    // An empty range such as "3:3" is accepted, "3:2" is not. When this returns false, out may
    // already hold a new start, so callers must not use it.
    return number(word.substr(colon + 1), out.end) && out.end >= out.start;
}

inline std::string ack(const std::optional<Error> &error) {
    if (!error) return "";
    return "ACK [" + std::to_string(int(error->code)) + "] " + error->message;
}

// Runs one command: "" when it succeeds, else "ACK [code] message", or
// "bad command" for a line the script does not know.
inline std::string run(Queue &q, const std::string &line) {
    std::vector<std::string> w = split(trim(line), ' ');
    if (w.empty()) return "";
    const std::string &c = w[0];
    const size_t n = w.size();
    auto arg = [&](size_t i) -> const std::string & {
        // The static string gives a missing word something to refer to after the lambda returns;
        // number() then refuses it as empty.
        static const std::string none;
        return i < n ? w[i] : none;
    };
    unsigned a = 0, b = 0;
    Range r;
    // This also overwrites the shared a, so a command that uses flag cannot keep another number
    // there.
    auto flag = [&](bool &out) {
        if (!number(arg(1), a) || a > 1) return false;
        out = a == 1;
        return true;
    };
    bool on = false;
    if (c == "add" && (n == 2 || n == 3)) {
        std::optional<unsigned> at;
        if (n == 3) {
            // The position is worked out against the queue before anything is added, so a bad word
            // leaves the queue as it was.
            if (auto e = q.insert_position(w[2], a)) return ack(e);
            at = a;
        }
        return ack(q.add(split(w[1], ','), at));
    }
    if (c == "delete" && n == 2 && range(w[1], r)) return ack(q.remove(r));
    if (c == "deleteid" && n == 2 && number(w[1], a)) return ack(q.remove_id(a));
    if (c == "move" && n == 3 && range(w[1], r)) {
        if (auto e = q.move_destination(w[2], r, b)) return ack(e);
        return ack(q.move(r, b));
    }
    if (c == "moveid" && n == 3 && number(w[1], a)) {
        // A relative destination is worked out from the range being moved, so the id is first
        // turned into a position. The move itself goes by id again.
        std::optional<unsigned> p = q.position_of(a);
        if (!p) return ack(Error{lptbus::mpd::Ack::no_exist, "No such song"});
        if (auto e = q.move_destination(w[2], Range::one(*p), b)) return ack(e);
        return ack(q.move_id(a, b));
    }
    if (c == "swap" && n == 3 && number(w[1], a) && number(w[2], b)) return ack(q.swap(a, b));
    if (c == "swapid" && n == 3 && number(w[1], a) && number(w[2], b)) return ack(q.swap_id(a, b));
    if (c == "shuffle" && n <= 2 && (n == 1 || range(w[1], r))) return ack(q.shuffle(r));
    if (c == "clear" && n == 1) return q.clear(), "";
    // The limit of 255 must be tested before the cast, which would turn 256 into priority 0.
    if (c == "prio" && n == 3 && number(w[1], a) && a <= 255 && range(w[2], r))
        return ack(q.prioritise(r, uint8_t(a)));
    if (c == "prioid" && n == 3 && number(w[1], a) && a <= 255 && number(w[2], b))
        return ack(q.prioritise_id(b, uint8_t(a)));
    if (c == "play" && n <= 2 && (n == 1 || number(w[1], a)))
        return ack(q.play(n == 2 ? std::optional<unsigned>(a) : std::nullopt));
    if (c == "playid" && n <= 2 && (n == 1 || number(w[1], a)))
        return ack(q.play_id(n == 2 ? std::optional<unsigned>(a) : std::nullopt));
    if (c == "pause" && n <= 2 && (n == 1 || flag(on)))
        return q.pause(n == 2 ? std::optional<bool>(on) : std::nullopt), "";
    if (c == "stop" && n == 1) return q.stop(), "";
    if (c == "next" && n == 1) return ack(q.next());
    if (c == "previous" && n == 1) return ack(q.previous());
    if (c == "seek" && n == 2 && number(w[1], a)) return ack(q.seek(a));
    if (c == "seekid" && n == 2 && number(w[1], a)) return ack(q.seek_id(a));
    if (c == "seekcur" && n == 1) return ack(q.seek_current());
    if (c == "repeat" && n == 2 && flag(on)) return q.set_repeat(on), "";
    if (c == "random" && n == 2 && flag(on)) return q.set_random(on), "";
    if (c == "consume" && n == 2 && flag(on)) return q.set_consume(on), "";
    // Left unset on purpose of the next line: mode is read only when parse_single_mode has
    // accepted the word.
    lptbus::mpd::SingleMode mode;
    if (c == "single" && n == 2 && lptbus::mpd::parse_single_mode(w[1], mode)) return q.set_single(mode), "";
    if (c == "end" && n == 1) return q.song_ended(), "";
    if (c == "follow" && n == 2) return ack(q.follow(w[1]));
    return "bad command";
}

// Runs "cmd; cmd; ...": the result of the last, or the first failure of
// one before it, marked with its line.
inline std::string run_all(Queue &q, const std::string &script) {
    std::vector<std::string> lines = split(script, ';');
    std::string result;
    for (size_t i = 0; i < lines.size(); ++i) {
        result = run(q, lines[i]);
        // Only a failure before the last command is marked. "add a,b,c; play 3; next" gives "at
        // 'play 3': ACK [2] Bad song index" and never runs next, while the last command's ACK
        // comes back bare for tests to compare.
        if (!result.empty() && i + 1 < lines.size()) return "at '" + trim(lines[i]) + "': " + result;
    }
    return result;
}

inline const char *state_name(PlayState state) {
    return state == PlayState::play ? "play" : state == PlayState::pause ? "pause" : "stop";
}

// "a *b c play": the songs by position, the current one starred, then the
// state.
inline std::string describe(const Queue &q) {
    std::string text;
    std::optional<unsigned> current = q.current();
    for (unsigned i = 0; i < q.length(); ++i) {
        // An empty optional equals no position, so without a current song nothing is starred. A
        // stopped queue can still have one: "a *b c stop".
        if (current == i) text += '*';
        text += q.at(i).file + " ";
    }
    return text + state_name(q.state());
}

inline std::string ids(const Queue &q) {
    std::string text;
    for (const auto &item : q.items()) text += (text.empty() ? "" : " ") + std::to_string(item.id);
    return text;
}

}  // namespace queue_script

#endif
