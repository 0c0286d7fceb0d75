// The inventory lptbusd keeps of a simulated changer's magazine, as a whole
// scan of it leaves it, written into a state folder: a test or a bench
// starts lptbusd with its magazine known, and the scan at start only
// checks it.
#ifndef LPTBUS_TESTS_KEPT_INVENTORY_H
#define LPTBUS_TESTS_KEPT_INVENTORY_H

#include <fstream>
#include <string>

#include "lptbusd/inventory.h"
#include "platform/sim/magazine.h"
#include "vocab/number.h"

// What lptbusd learns of `magazine`: the simulated changers' player_type
// is the capacity, then their revision byte (platform/sim/changer.cpp).
inline lptbus::daemon::Magazine kept_record(const lptbus::sim::Magazine &magazine, int64_t scanned) {
    lptbus::daemon::Magazine m;
    m.slots = magazine.capacity();
    m.player_type = std::string(number_to_bits(magazine.capacity())) + "00000001";
    m.scanned = scanned;
    for (int16_t slot = 1; slot <= magazine.capacity(); ++slot) {
        const lptbus::sim::Disc &d = magazine.slot(slot);
        lptbus::daemon::MagazineDisc disc;
        if (d.tracks() == 0) {
            disc.slot = lptbus::state::Disc::empty;
        } else {
            disc.slot = lptbus::state::Disc::present;
            disc.tracks = d.tracks();
            disc.first_track = 1;
            disc.total_seconds = d.total();
            disc.total_frame = d.frame;
            disc.track_seconds.assign(d.lengths.begin(), d.lengths.end());
            disc.learnt = scanned;
        }
        m.discs[slot] = disc;
    }
    return m;
}

// Writes player `player`'s inventory file into the folder `state_dir`.
inline void keep_inventory(const std::string &state_dir, int player, const lptbus::daemon::Magazine &m) {
    std::ofstream(state_dir + "/" + lptbus::daemon::inventory_file(player)) << lptbus::daemon::inventory_text(player, m);
}

#endif
