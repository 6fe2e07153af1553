// What the two receivers share: the card they poll every millisecond and the
// card-to-application queue they are handed.
#ifndef TTE_TTEPOLLRECEIVER_H
#define TTE_TTEPOLLRECEIVER_H

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QQueue>
#include <QSemaphore>

#include <atomic>

#include "tte/TTEPolling.h"

class PCI_DMA_Driver;
class QTimer;

class TTEPollReceiver : public QObject {
    Q_OBJECT

public:
    bool InitTTE() { return true; }
    // Kept for the card-to-application path; the parse worker appends the records.
    void set_send_to_app_param(QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem);

    // Whether the poll timer runs, and how many polls it made. Any thread.
    bool isPolling() const { return m_polling.load(); }
    unsigned long pollCount() const { return m_polls.load(); }

    // Stops the poll timer for good. On the receiver's own thread; its
    // thread runs it as it ends, so the timer can be released elsewhere.
    void stopPolling();

    PCI_DMA_Driver* const m_PCIDriver;
    std::atomic<int>* const m_tte_present;
    QTimer* m_timer = nullptr;  // unused: the poll timer is made on the receiver's thread
    int interval_milisecond = 1;
    QQueue<QByteArray>* m_SendToAppQueue = nullptr;
    QMutex* m_SendToAppMutex = nullptr;
    QSemaphore* m_pSemSendTo = nullptr;

protected:
    TTEPollReceiver(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present)
        : QObject(nullptr), m_PCIDriver(pCIDriver), m_tte_present(tte_present) {}

    // Starts polling the card with `poll`. On the receiver's own thread.
    void startPolling(tte_polling::PollFn poll);

private:
    QTimer* m_pollTimer = nullptr;  // receiver's thread only
    std::atomic<bool> m_polling{false};
    std::atomic<unsigned long> m_polls{0};
};

#endif
