// libFuzzer target for the MPD queue: an input starting with '{' is a
// queue state file, as lptbusd reads one at start; any other is lines of
// commands (tests/queue/queue_script.h) run on a short queue. Traps when
// the queue breaks an invariant (ids, order, current song), when a state
// it accepted or saved does not load back the same, or when a saved state
// is larger than the bound its reader sets.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "../queue/queue_script.h"

using lptbus::mpd::Queue;

namespace {

void check(const Queue &q) {
    std::string why;
    if (!q.consistent(&why)) abort();
    std::string saved = q.save_state();
    if (saved.size() > q.state_file_limit()) abort();
    Queue copy(q.max_length(), 1);
    if (!copy.load_state(saved, &why)) abort();
    if (queue_script::describe(copy) != queue_script::describe(q) || queue_script::ids(copy) != queue_script::ids(q) ||
        copy.next_song() != q.next_song() || !copy.consistent(&why))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    Queue q(8, 1);
    if (!input.empty() && input[0] == '{') {
        std::string why;
        if (!q.load_state(input, &why)) {
            // Refused: the queue is as it was, empty.
            if (q.length() != 0 || why.empty()) abort();
            return 0;
        }
        check(q);
        // What the player does next with a restored queue.
        for (const char *line : {"play", "end", "next", "add x 0", "random 1", "delete 0", "end", "follow y"}) {
            queue_script::run(q, line);
            check(q);
        }
        return 0;
    }
    size_t start = 0;
    while (start < input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        queue_script::run(q, input.substr(start, end - start));
        std::string why;
        if (!q.consistent(&why)) abort();
        start = end + 1;
    }
    check(q);
    return 0;
}
