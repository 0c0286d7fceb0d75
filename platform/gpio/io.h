// Two GPIO lines as the kernel's character device offers them (the v2
// interface of <linux/gpio.h>): OUT, an output that drives the bus, and IN,
// an input that reads it back and reports each of its edges with a
// timestamp. The back end sees them through the small interface Io, so that
// it can run against a fake.
#ifndef LPTBUS_PLATFORM_GPIO_IO_H
#define LPTBUS_PLATFORM_GPIO_IO_H

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/gpio/lines.h"
#include "platform/host/wake.h"

namespace lptbus {
namespace gpio {

// One edge of IN, as the kernel reports it.
struct Event {
    int64_t t;          // when it happened: CLOCK_MONOTONIC, ns
    bool active;        // the bus line's level from then on
    uint32_t seqno;     // counts the line's edges, from 1
};

// Both lines, requested for this program alone. The levels are the bus
// line's (active or idle): each side's polarity is applied below.
class Io {
public:
    virtual ~Io() = default;

    virtual void set_output(bool active) = 0;  // GPIO_V2_LINE_SET_VALUES_IOCTL
    virtual bool input_active() = 0;           // GPIO_V2_LINE_GET_VALUES_IOCTL

    // Takes up to `max` events that have arrived, oldest first, without
    // waiting: read() of struct gpio_v2_line_event.
    virtual int take_events(Event *events, int max) = 0;

    // Blocks until an event has arrived that was not taken, wake() has
    // been called since the last return, or CLOCK_MONOTONIC (the clock of
    // the events' timestamps, host::RealClock) has reached `deadline` (ns;
    // -1: no deadline). A wake() that comes before wait()
    // is not lost.
    virtual void wait(int64_t deadline) = 0;
    virtual void wake() = 0;

    // Sets OUT idle, then releases both lines and the chip.
    virtual void release() = 0;
};

// Every GPIO chip in `dir` (/dev/gpiochipN, by number) with the names of
// its lines, for choose_chip.
std::vector<ChipLines> list_chips(const char *dir);

// The lines of a GPIO chip device.
class DeviceIo : public Io {
public:
    DeviceIo() = default;
    ~DeviceIo() override;
    DeviceIo(const DeviceIo &) = delete;
    DeviceIo &operator=(const DeviceIo &) = delete;

    // Opens the chip, finds both lines and requests them under the name
    // `consumer`: IN as an input with both edges reported, OUT as an output
    // set idle. On failure returns false with the cause in `error`, one line
    // that names the chip or the line ("/dev/gpiochip0: no such GPIO chip",
    // "/dev/gpiochip0: line 17 (GPIO17) is in use by ...", ...); nothing
    // stays open and nothing was driven.
    bool open(const Selection &selection, const char *consumer, std::string *error);

    // The lines' offsets on the chip, known once open.
    unsigned out_offset() const { return out_offset_; }
    unsigned in_offset() const { return in_offset_; }

    // Calls that failed once the lines were requested, and the errno of
    // the last one.
    long failures() const { return failures_; }
    int last_error() const { return last_error_; }

    void set_output(bool active) override;
    bool input_active() override;
    int take_events(Event *events, int max) override;
    void wait(int64_t deadline) override;
    void wake() override;
    void release() override;

private:
    void failed();
    void close_all();

    int chip_fd_ = -1;
    int out_fd_ = -1;
    int in_fd_ = -1;
    host::WakeFd wake_;
    unsigned out_offset_ = 0;
    unsigned in_offset_ = 0;
    long failures_ = 0;
    int last_error_ = 0;
};

}  // namespace gpio
}  // namespace lptbus

#endif
