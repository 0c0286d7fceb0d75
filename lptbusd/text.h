// Texts of frames and players, the same in lptbusd and lptbusctl.
#ifndef LPTBUS_LPTBUSD_TEXT_H
#define LPTBUS_LPTBUSD_TEXT_H

#include <string>

namespace lptbus {
namespace daemon {

// A frame's bits decoded by the vocabulary ("player 1: play_dt 2 3",
// "player 1: playing disc 2 trk 3 len 04:05"), with players counted from
// 1 for commands and replies alike; empty when the vocabulary does not
// know the frame.
std::string frame_text(const std::string &bits);

}  // namespace daemon
}  // namespace lptbus

#endif
