// The bounds of the service's two queues. Above a high-water mark the
// producers are held back instead of the queue growing: the DDS listeners stop
// taking samples (the readers' keep-all history fills and the reliable
// protocol holds the writers back), and the cards' parse workers wait (the
// cards keep what they hold). Nothing is dropped inside the service.
#ifndef COM_QUEUEBOUNDS_H
#define COM_QUEUEBOUNDS_H

#include <cstddef>
#include <cstdint>

namespace queue_bounds {

// Application-to-card queue: the listeners stop taking at either mark and
// take again once the flow control has drained below both low-water marks.
// The band between the marks is narrow: a held-back writer waits only until
// the card has sent 16 entries or 16 KiB, a few tens of milliseconds at a
// card of 330 frames/s, within a writer's default max_blocking_time of
// 100 ms. (A band of half the queue kept a writer blocked for about 70 s
// there, and one of a sixteenth for about 10 s.)
constexpr int kAppQueueHighWaterEntries = 64 * 1024;
constexpr int64_t kAppQueueHighWaterBytes = int64_t{64} * 1024 * 1024;
constexpr int kAppQueueResumeBandDivisor = 4096;
constexpr int kAppQueueLowWaterEntries =
    kAppQueueHighWaterEntries - kAppQueueHighWaterEntries / kAppQueueResumeBandDivisor;
constexpr int64_t kAppQueueLowWaterBytes =
    kAppQueueHighWaterBytes - kAppQueueHighWaterBytes / kAppQueueResumeBandDivisor;
// Orders may go this far beyond the marks, so that an order still reaches a
// queue full of messages; past it the order reader is held back too.
constexpr int kAppQueueOrderHeadroomEntries = 1024;

// Card-to-application queue: a card's parse worker waits while the queue
// holds this many records (about 28 MiB of the largest frames).
constexpr int kCardToAppHighWaterRecords = 16 * 1024;

// What is in force; tests lower the marks, the service never changes them.
struct AppQueueMarks {
    int highEntries;
    int64_t highBytes;
    int lowEntries;
    int64_t lowBytes;
    int orderHeadroom;
};
AppQueueMarks appQueueMarks();
int cardToAppHighWater();

// Test hooks: 0 puts back the default.
void setAppQueueHighWaterForTests(int entries, int64_t bytes);
void setCardToAppHighWaterForTests(int records);

}  // namespace queue_bounds

#endif
