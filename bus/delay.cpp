#include "bus/delay.h"

#include <stdio.h>
#include <stdlib.h>

#include "bus/platform.h"

int32_t delay_factor = built_in_delay_factor;

void delay_reset(void) { delay_factor = built_in_delay_factor; }

void delay_us(int32_t us) {
    // Only the low 32 bits of the product count.
    int32_t iterations = (int32_t)((uint32_t)us * 1000u) / delay_factor;
    for (int32_t i = 0; i < iterations; ++i) (void)plat_read_data();
}

// Milliseconds since the epoch in wrapping 32-bit arithmetic: only the
// difference of two readings is used, and it stays exact below 2^31 ms.
static uint32_t wrapped_msecs(const struct time_of_day *t) {
    return (uint32_t)t->seconds * 1000u + (uint32_t)t->msecs;
}

void calibrate_delay(void) {
    const int32_t loop_count = 1000000;
    const float scale = 1000.0f;
    struct time_of_day t1, t2;

    delay_factor = 1000;
    printf("calibrating...\n");
    plat_time_of_day(&t1);
    delay_us(loop_count);
    plat_time_of_day(&t2);
    int32_t elapsed = (int32_t)(wrapped_msecs(&t2) - wrapped_msecs(&t1));

    float factor = (float)elapsed;
    factor = factor * scale;
    factor = factor / (float)loop_count;
    factor = factor * scale;
    // Truncated toward zero; a clock that jumped by more than the factor
    // can hold is held at the limit rather than overflowing the conversion.
    if (factor >= 2147483647.0f) delay_factor = INT32_MAX;
    else if (factor <= -2147483648.0f) delay_factor = INT32_MIN;
    else delay_factor = (int32_t)factor;

    printf("factor = %g (%ld msec, %ld loops)\n", (double)delay_factor, (long)elapsed, (long)loop_count);
    fflush(stdout);
    exit(0);
}
