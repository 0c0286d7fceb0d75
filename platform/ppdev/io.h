// The printer port as the kernel's ppdev driver offers it, behind a small
// interface so that the back end can run against a fake port.
#ifndef LPTBUS_PLATFORM_PPDEV_IO_H
#define LPTBUS_PLATFORM_PPDEV_IO_H

#include <stdint.h>

#include <atomic>
#include <string>

#include "platform/host/wake.h"

namespace lptbus {
namespace ppdev {

// One claimed port. Every call is one ioctl (or one poll) on the device.
class Io {
public:
    virtual ~Io() = default;

    virtual uint8_t read_data() = 0;              // PPRDATA
    virtual void write_data(uint8_t value) = 0;   // PPWDATA
    virtual uint8_t read_status() = 0;            // PPRSTATUS: the whole byte
    virtual uint8_t read_control() = 0;           // PPRCONTROL: the low four bits
    virtual void write_control(uint8_t value) = 0;  // PPWCONTROL: the low four bits

    // PPCLRIRQ: the number of interrupts counted since the last call,
    // which starts the count again from zero.
    virtual int clear_interrupts() = 0;

    // Blocks until an interrupt has been counted and not yet cleared, or
    // wake() has been called since the last return. A wake() that comes
    // before wait() is not lost.
    virtual void wait() = 0;
    virtual void wake() = 0;

    // Releases the port (PPRELEASE) and closes the device.
    virtual void release() = 0;

    // Calls that failed once the port was claimed, and the errno of the
    // last one.
    virtual long failures() const { return 0; }
    virtual int last_error() const { return 0; }
};

// A port device such as /dev/parport0, opened and claimed for this
// program alone.
class DeviceIo : public Io {
public:
    DeviceIo() = default;
    ~DeviceIo() override;
    DeviceIo(const DeviceIo &) = delete;
    DeviceIo &operator=(const DeviceIo &) = delete;

    // Opens `device`, asks for exclusive use (PPEXCL) and claims the port.
    // On failure returns false with the cause in `error`, one line without
    // the device's name ("no such device", "permission denied (...)",
    // "port busy (...)", ...), and nothing stays open.
    bool open(const char *device, std::string *error);

    // The number of the port (N of parportN), known once open.
    int port_number() const { return number_; }

    long failures() const override { return failures_.load(); }
    int last_error() const override { return last_error_.load(); }

    uint8_t read_data() override;
    void write_data(uint8_t value) override;
    uint8_t read_status() override;
    uint8_t read_control() override;
    void write_control(uint8_t value) override;
    int clear_interrupts() override;
    void wait() override;
    void wake() override;
    void release() override;

private:
    uint8_t read_register(unsigned long request);
    void write_register(unsigned long request, uint8_t value);
    void failed();

    int fd_ = -1;
    host::WakeFd wake_;
    int number_ = -1;
    bool claimed_ = false;
    std::atomic<long> failures_{0};
    std::atomic<int> last_error_{0};
};

// What the kernel reports as the IRQ of port `number`: the IRQ, -1 for a
// port without one, or -2 when the kernel does not say.
int port_irq(int number);

}  // namespace ppdev
}  // namespace lptbus

#endif
