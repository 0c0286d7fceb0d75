/*
 * Keeps the Ctrl-Break count behind acquire loads and release stores, so a polling loop sees the
 * handler's increment.
 */
#include "bus/break.h"

#include "bus/shared.h"

static int16_t ctrl_break_count;

int16_t ctrl_break_seen(void) { return shared_load(&ctrl_break_count); }

void ctrl_break_reset(void) { shared_store(&ctrl_break_count, (int16_t)0); }

int on_ctrl_break(void) {
    shared_store(&ctrl_break_count, (int16_t)(shared_load(&ctrl_break_count) + 1));
    return 1;
}
