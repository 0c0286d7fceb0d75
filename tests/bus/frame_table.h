// The frame that every receiver must decode exactly, sent with any bit unit
// from the shortest to the longest that the poll counts allow.
#ifndef LPTBUS_TESTS_BUS_FRAME_TABLE_H
#define LPTBUS_TESTS_BUS_FRAME_TABLE_H

// 49 bits: both pulse lengths, runs of each, ending in a 1.
const char received_frame_bits[] = "1001000001010000000000010000010100000011010001011";
const int received_frame_units_us[] = {460, 500, 600, 700, 800, 880};

#endif
