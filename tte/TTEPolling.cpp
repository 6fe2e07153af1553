#include "tte/TTEPolling.h"

#include <QThread>
#include <QTimer>

#include "pci/PCI_DMA_Driver.h"

namespace tte_polling {

QTimer* start(QObject* receiver, PCI_DMA_Driver* driver, std::atomic<int>* present, PollFn poll,
              std::atomic<bool>* polling, std::atomic<unsigned long>* polls) {
    auto* timer = new QTimer(receiver);
    QObject::connect(
        timer, &QTimer::timeout, timer,
        [=] {
            if (present != nullptr && present->load() == 1 && driver != nullptr) {
                const uint32_t recvMode = driver->Es_Sta_Info.tx_method.load() == es::TX_METHOD_SINGLE
                                              ? es::READ_MODE_SINGLE
                                              : es::READ_MODE_MULTI;
                (driver->*poll)(static_cast<uint32_t>(driver->readMode.load()), recvMode);
                polls->fetch_add(1);
            }
            // A card still being opened is waited for; a closed card, or one
            // that could not be opened, is never polled again.
            if (driver != nullptr && driver->closed_for_good()) {
                timer->stop();
                polling->store(false);
            }
        },
        Qt::DirectConnection);
    QThread::msleep(100);
    timer->start(1);
    polling->store(timer->isActive());
    return timer;
}

}  // namespace tte_polling
