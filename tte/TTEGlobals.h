// Switches shared by the whole service.
#ifndef TTE_TTEGLOBALS_H
#define TTE_TTEGLOBALS_H

#include <atomic>

// Sample repeat switch: 0 pauses a card's sample sender after the first frame
// it writes, 1 repeats the rows every period. Written by the load-HG order,
// read by every sample VL thread. 0 at start.
extern std::atomic<unsigned int> HG_SEND_TIMES;

#endif
