// The 1 ms poll timer shared by the two receivers.
#ifndef TTE_TTEPOLLING_H
#define TTE_TTEPOLLING_H

#include <QObject>

#include <atomic>
#include <cstdint>

class PCI_DMA_Driver;
class QTimer;

namespace tte_polling {

using PollFn = uint8_t (PCI_DMA_Driver::*)(uint32_t Read_Mode, uint32_t Recv_Mode);

// Creates a 1 ms timer owned by `receiver` on the calling thread (the
// receiver's own), waits 100 ms, starts it and returns it. Each tick polls
// the card once while the present flag is 1; the timer stops for good once
// the card has been closed or could not be opened. `polling` follows the
// timer's state; `polls` counts the polls made.
QTimer* start(QObject* receiver, PCI_DMA_Driver* driver, std::atomic<int>* present, PollFn poll,
              std::atomic<bool>* polling, std::atomic<unsigned long>* polls);

}  // namespace tte_polling

#endif
