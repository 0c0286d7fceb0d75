// A fresh simulated machine in virtual time for each test.
#ifndef LPTBUS_TESTS_BUS_FIXTURE_H
#define LPTBUS_TESTS_BUS_FIXTURE_H

#include <gtest/gtest.h>

#include "bus/break.h"
#include "bus/delay.h"
#include "bus/receive.h"
#include "platform/sim/sim.h"

namespace sim = lptbus::sim;

class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Options options;
        options.real_clock = false;
        options.epoch_ns = 1700000000LL * 1000000000LL;
        machine = &sim::reset(options);
        delay_reset();
        ctrl_break_reset();
        receiver_setup(command_receiver);
    }
    // The text the receiver has written so far.
    std::string received() {
        std::string s;
        for (int32_t i = 0; receive_buffer_at(i); ++i) s += receive_buffer_at(i);
        return s;
    }
    sim::Sim *machine = nullptr;
};

#endif
