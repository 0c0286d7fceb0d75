#include "platform/host/pacer.h"

#include <time.h>

namespace lptbus {
namespace host {

int64_t RealClock::now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void RealClock::sleep_until(int64_t t) {
    if (t <= 0) return;
    struct timespec ts = {time_t(t / 1000000000), long(t % 1000000000)};
    // A signal ends the sleep: the caller looks at the clock again, and
    // the signal is taken at the next operation.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

Pacer::Pacer(Clock &clock) : clock_(clock), due_(clock.now()), next_check_(due_ + check_period) {}

void Pacer::check() {
    int64_t now = clock_.now();
    bool close = now < close_until_;
    if (now - due_ > max_lag) {
        due_ = now;
    } else if (close) {
        while (now < due_) now = clock_.now();
    } else if (due_ - now >= lead) {
        clock_.sleep_until(due_);
    }
    next_check_ = due_ + (close ? close_step : check_period);
}

void Pacer::catch_up(Wait how) {
    int64_t now = clock_.now();
    if (now - due_ > max_lag) {
        due_ = now;
        next_check_ = due_ + check_period;
    }
    while (now < due_) {
        // Sleeps, however early they end, never carry the flow past the
        // schedule's time; the last stretch of a precise wait is a spin.
        if (how == relaxed) clock_.sleep_until(due_);
        else if (due_ - now > spin_window) clock_.sleep_until(due_ - spin_window);
        now = clock_.now();
    }
}

int64_t Pacer::finish(int64_t cost) {
    int64_t late = clock_.now() - due_;
    int64_t held_up = late - last_late_;
    last_late_ = late;
    pass(cost);
    return held_up;
}

void Pacer::restart() {
    int64_t now = clock_.now();
    if (due_ < now) {
        due_ = now;
        next_check_ = due_ + check_period;
    }
    last_late_ = 0;
}

void Pacer::resume_after_interrupt(int64_t t) {
    due_ = t;
    close_until_ = t + close_after_interrupt;
    next_check_ = due_;
    last_late_ = 0;
}

KeyPoll::KeyPoll(Pacer &pacer, int (*look)()) : pacer_(pacer), look_(look), next_look_(pacer.schedule()) {}

int KeyPoll::waiting() {
    if (pacer_.schedule() >= next_look_) {
        pacer_.catch_up(Pacer::relaxed);
        seen_ = look_();
        next_look_ = pacer_.schedule() + key_look_period;
    }
    return seen_;
}

void MissedSlots::note(int64_t held_up) {
    if (held_up <= missed_slot_ns) return;
    count_.fetch_add(1);
    int64_t worst = worst_.load();
    while (held_up > worst && !worst_.compare_exchange_weak(worst, held_up)) {
    }
}

}  // namespace host
}  // namespace lptbus
