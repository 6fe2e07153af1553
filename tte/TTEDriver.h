// Per-card driver: the card's record (identity, state, modes, present flag,
// tables) and the switchboard between the flow control and the card's
// register-access object and six workers.
#ifndef TTE_TTEDRIVER_H
#define TTE_TTEDRIVER_H

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QQueue>
#include <QSemaphore>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "protocol/protocol.h"
#include "tte/TTECardTables.h"

class QTimer;
class TTEWorkerThread;
class PCI_DMA_Driver;
class TTETTSender;
class TTESampleSender;
class TTECMDSender;
class TTEVideoSender;
class TTEReceiver;
class TTEBEReceiver;

class TTEDriver : public QObject {
    Q_OBJECT

public:
    explicit TTEDriver(int index);
    // Runs stop() if nobody did, then releases the card's objects and threads.
    ~TTEDriver() override;

    TTEDriver(const TTEDriver&) = delete;
    TTEDriver& operator=(const TTEDriver&) = delete;

    // Set-up on the owner thread, before the card driver thread starts.
    void InitTTEAddress(QString tte_PCI_Address, QString tte_IP, int tte_Port);
    void set_send_to_app_param(QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem);

    // Mode setters: stored, and handed to the card's access object once it
    // exists (InitTTE applies the last stored values). Any thread.
    void set_mode(int mode);
    void set_redum_mode(int mode);

    // Card number (index + 1) while the card is present, else 0. Any thread.
    unsigned long get_pci_device_id();

    // Tell the senders that the card's TT table / sample rows changed; call
    // after setTTTable / setSampleRows. Flow-control thread.
    void SetTTData();
    void SetSampleData();

    // Sender commands with the card states they set. Flow-control thread.
    void StartSendTTData();
    void PauseSendTTData();
    void StopSendTTData();
    void StartSendSampleData();
    void PauseSendSampleData();
    void StopSendSampleData();

    // Commands and video end here; nothing reaches the card. vlid is unused.
    bool SendCommand(QString vlid, const StructTTECmdData& msg);
    void SendVideo(QString vlid, const StructTTEVideoData& msg);

    // Shut-down, on the owner thread: ends both senders and their VL threads,
    // closes the card, joins its parse worker, quits and waits for the seven
    // worker threads. Afterwards no thread of this card runs; the objects stay
    // valid (calls on them do nothing harmful) until the destructor. Repeated
    // calls do nothing.
    void stop();

    // The card's tables: each setter replaces one table whole; readers get an
    // immutable snapshot. Sizes are what the heartbeat reports. Any thread.
    void setRouteTable(TTERouteTable table) { m_tables.setRouteTable(std::move(table)); }
    void setExtSchedule(TTEExtScheduleTable table) { m_tables.setExtSchedule(std::move(table)); }
    void setTTTable(TTETTTable table) { m_tables.setTTTable(std::move(table)); }
    void setSampleRows(TTESampleRows rows) { m_tables.setSampleRows(std::move(rows)); }
    std::shared_ptr<const TTERouteTable> routeTable() const { return m_tables.routeTable(); }
    std::shared_ptr<const TTEExtScheduleTable> extSchedule() const { return m_tables.extSchedule(); }
    std::shared_ptr<const TTETTTable> ttTable() const { return m_tables.ttTable(); }
    std::shared_ptr<const TTESampleRows> sampleRows() const { return m_tables.sampleRows(); }
    int routeTableSize() const { return m_tables.routeTableSize(); }
    int ttTableSize() const { return m_tables.ttTableSize(); }
    int sampleRowCount() const { return m_tables.sampleRowCount(); }

    // Number of VL threads of the TT / sample sender; empty while the sender
    // does not exist yet. Any thread.
    std::optional<int> ttVlThreadCount() const;
    std::optional<int> sampleVlThreadCount() const;

public slots:
    // Creates the card's access object and six workers, each on a QThread of
    // its own, in bring-up order. Card driver thread.
    bool InitTTE();
    void startLienter();

private:
    void IntervalTimeout() {}
    template <typename T>
    void startWorker(T* object, void (T::*entry)(), const char* member, int slot,
                     std::function<void()> onFinish = {});
    template <typename T, typename... Args>
    T* create(const char* failureLine, Args&&... args);

public:
    // Set by InitTTE on the card driver thread; read by other threads.
    std::atomic<TTEReceiver*> m_TTEReceiver{nullptr};
    std::atomic<TTEBEReceiver*> m_TTEBEReceiver{nullptr};
    QTimer* m_timer = nullptr;  // never started
    int interval_milisecond = 1000;
    QQueue<QByteArray>* m_SendToAppQueue = nullptr;
    QMutex* m_SendToAppMutex = nullptr;
    QSemaphore* m_pSemSendTo = nullptr;
    std::atomic<PCI_DMA_Driver*> m_PCIDriver{nullptr};
    const int m_TTEIndex;
    std::atomic<TTETTSender*> m_TTETTSender{nullptr};
    std::atomic<TTESampleSender*> m_TTESampleSender{nullptr};
    std::atomic<TTECMDSender*> m_TTECMDSender{nullptr};
    std::atomic<TTEVideoSender*> m_TTEVideoSender{nullptr};
    QString m_TTE_PCI_Address;  // card number as text; set before the card driver thread starts
    QString m_TTE_IP;
    int m_TTE_Port = 0;
    std::atomic<int> m_TTE_WorkMode{TTE_CARD_MODE_MONITOR};
    std::atomic<int> m_TTE_DmaMode{2};
    std::atomic<int> m_TTE_RedumMode{0};
    std::atomic<int> m_TTE_State{TTE_CARD_STATE_ON};
    QMutex m_ttePresentMutex;  // held by the access object around its writes of the present flag
    std::atomic<int> m_TTEPCI_present{0};
    std::atomic<unsigned long> m_pci_device_id{0};

private:
    TTECardTables m_tables;

    // Lock order: m_lifeMutex, then m_modeMutex, then the access object's own
    // locks. m_lifeMutex keeps InitTTE and stop() apart; m_modeMutex keeps a
    // mode stored by the flow control from slipping past InitTTE.
    std::mutex m_lifeMutex;
    std::mutex m_modeMutex;
    bool m_stopped = false;  // guarded by m_lifeMutex
    bool m_inited = false;   // guarded by m_lifeMutex
    // Worker threads in start order; guarded by m_lifeMutex.
    std::unique_ptr<TTEWorkerThread> m_threads[7];
};

#endif
