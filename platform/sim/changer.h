// Simulated disc changers on the simulated port's line.
//
// Each changer listens to the line through its own pulse classifier, takes
// the frames addressed to its command address, and answers from its reply
// address after a short think time, waiting for a quiet line before it
// sends. Its behaviour is this project's own model of a changer, described
// in docs/changers.md.
#ifndef LPTBUS_PLATFORM_SIM_CHANGER_H
#define LPTBUS_PLATFORM_SIM_CHANGER_H

#include <stdint.h>

#include <deque>
#include <initializer_list>
#include <string>

#include "platform/sim/magazine.h"
#include "platform/sim/sim.h"

namespace lptbus {
namespace sim {

// The bit unit of the frames a changer hears and sends.
constexpr int64_t changer_unit = 600 * us;

// The changer's receiver: a small state machine fed with the levels of the
// line as they end, each a pulse (line active) or a space (line idle) with
// its length. A frame is a sync pulse, then a gap and a pulse per bit, and
// ends when the line has been idle for longer than a gap can last.
//
// The limits sit between the nominal lengths (sync 4 units, gap 1, pulses
// 1 and 2, the closing idle unlimited), so a frame sent with its unit off by
// a good fifth either way is still read exactly.
class PulseDecoder {
public:
    // Every limit in units: a pulse or space shorter than glitch_max is
    // noise; a '0' pulse lasts up to zero_max, a '1' pulse up to sync_min;
    // a sync lasts sync_min to sync_max; a space longer than gap_max ends
    // the frame.
    static constexpr double glitch_max = 0.4;
    static constexpr double zero_max = 1.5;
    static constexpr double sync_min = 3.0;  // a '1' pulse is never a sync
    static constexpr double sync_max = 6.0;
    static constexpr double gap_max = 2.5;
    static constexpr int max_bits = 100;

    explicit PulseDecoder(int64_t unit = changer_unit);

    // Feeds one level of the line that has ended. A space may also be fed
    // while it still lasts, once it is longer than end_of_frame(); the same
    // space fed again at its end then changes nothing. Returns true when
    // this completes a frame; bits() holds it until the next call.
    bool feed(bool pulse, int64_t length);

    // How long the line must stay idle after the last pulse to end a frame.
    int64_t end_of_frame() const { return limit(gap_max); }
    // True between a sync and the end of its frame.
    bool receiving() const { return state_ != wait_sync; }
    const std::string &bits() const { return bits_; }

private:
    enum State { wait_sync, wait_space, wait_pulse };
    int64_t limit(double units) const { return int64_t(units * double(unit_)); }

    int64_t unit_;
    State state_ = wait_sync;
    std::string bits_;
};

// Adds a changer for each player in `players`, a comma-separated list of
// distinct player numbers 1 to 3 (empty: none), each with the magazine of
// `magazine_file` (see load_magazine) or, without one, the built-in one.
// Returns false with a one-line `error` on anything else, adding nothing.
bool add_changers(Sim &sim, const char *players, std::string *error, const char *magazine_file = nullptr);

// One changer at player 1, 2 or 3.
class Changer : public Device {
public:
    // Times of the model.
    static constexpr int64_t think_time = 20 * ms;     // frame heard -> first answer due
    static constexpr int64_t frame_spacing = 50 * ms;  // between frames of one changer
    static constexpr int64_t quiet_time = 10 * ms;     // idle line needed before sending
    static constexpr int64_t load_time = 1000 * ms;    // goto_disc -> now_at_disc
    static constexpr int64_t second = 1000 * ms;

    explicit Changer(int player, std::shared_ptr<const Magazine> magazine = Magazine::built_in());

    void line_changed(Sim &sim, int64_t t, bool active) override;
    void woken(Sim &sim, int64_t t) override;
    // A frame it has yet to hear is answered a think time after it ends;
    // a frame already waiting goes out once the line has been quiet.
    int64_t reaction_time() const override { return outbox_.empty() ? think_time : quiet_time; }

private:
    enum Play { stopped, playing, paused };
    struct Command {
        int64_t at;     // when the changer acts on it
        int code;       // row of the command table
        int16_t a, b;   // parameters
    };
    struct Frame {
        int64_t due;
        std::string bits;
    };

    void frame_heard(int64_t t, const std::string &bits);
    void act(const Command &c);
    void advance(int64_t t);
    void try_send(int64_t t);
    void rearm();

    // The model's answers, queued in the outbox: the reply code, then a
    // number code per field.
    void answer(int64_t due, const char *code, std::initializer_list<int16_t> fields = {});
    void answer_bits(int64_t due, const std::string &bits);
    void answer_error(int64_t due, const char *code, int16_t disc);
    void answer_playing(int64_t due);
    void answer_track(int64_t due, const char *code);
    void answer_mode(int64_t due);
    const char *disc_track_error(int16_t disc, int16_t track, bool need_track) const;

    void start_playing(int64_t t, int16_t track);
    void pause_at(int64_t t);
    void resume(int64_t t);
    void stop_at(int64_t t);
    void go_to(int64_t t, int16_t disc, int16_t track, Play then);
    int64_t position(int64_t t) const;
    int64_t track_length() const;
    int64_t next_tick() const;

    int player_;
    std::shared_ptr<const Magazine> magazine_;  // the same in every changer of the line
    PulseDecoder decoder_;
    bool line_active_ = false;
    int64_t last_edge_ = 0;
    std::deque<Command> inbox_;
    std::deque<Frame> outbox_;
    int64_t sent_until_ = 0;  // end of the last frame sent

    // The state of the model.
    bool power_ = true;
    bool timecode_ = false;
    int16_t disc_;       // the disc in the drive: the magazine's first at start
    int16_t track_ = 1;  // the current track on it
    Play play_ = stopped;
    int64_t track_origin_ = 0;  // playing: when the track's position was 0
    int64_t paused_at_ = 0;     // paused: the position
    int64_t ticks_sent_ = 0;    // playing: whole seconds of the track reported
    // A disc change under way, from goto_disc to now_at_disc.
    bool changing_ = false;
    int64_t change_done_ = 0;
    int16_t change_disc_ = 0, change_track_ = 0;
    Play change_then_ = stopped;
};

}  // namespace sim
}  // namespace lptbus

#endif
