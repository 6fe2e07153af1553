// Best-effort receiver: polls the card's best-effort input port every millisecond.
#ifndef TTE_TTEBERECEIVER_H
#define TTE_TTEBERECEIVER_H

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QQueue>
#include <QSemaphore>

#include <atomic>

class PCI_DMA_Driver;
class QTimer;

class TTEBEReceiver : public QObject {
    Q_OBJECT

public:
    TTEBEReceiver(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present);

    bool InitTTE() { return true; }
    // Kept for the card-to-application path; the parse worker appends the records.
    void set_send_to_app_param(QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem);

    // Whether the poll timer runs, and how many polls it made. Any thread.
    bool isPolling() const { return m_polling.load(); }
    unsigned long pollCount() const { return m_polls.load(); }

    // Stops the poll timer for good. On the receiver's own thread; its
    // thread runs it as it ends, so the timer can be released elsewhere.
    void stopPolling();

public slots:
    void StartListening();

public:
    PCI_DMA_Driver* const m_PCIDriver;
    std::atomic<int>* const m_tte_present;
    QTimer* m_timer = nullptr;  // unused: the poll timer is made on the receiver's thread
    int interval_milisecond = 1;
    QQueue<QByteArray>* m_SendToAppQueue = nullptr;
    QMutex* m_SendToAppMutex = nullptr;
    QSemaphore* m_pSemSendTo = nullptr;

private:
    QTimer* m_pollTimer = nullptr;  // receiver's thread only
    std::atomic<bool> m_polling{false};
    std::atomic<unsigned long> m_polls{0};
};

#endif
