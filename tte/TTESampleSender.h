// Sample sender: one VL thread per sample row of the card, each writing the
// row's frame once per row period.
#ifndef TTE_TTESAMPLESENDER_H
#define TTE_TTESAMPLESENDER_H

#include <QObject>
#include <QString>

#include <atomic>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "tte/TTECardTables.h"
#include "tte/TTEGlobals.h"
#include "tte/TTEStateWord.h"

class PCI_DMA_Driver;

class TTESampleSender : public QObject {
    Q_OBJECT

public:
    TTESampleSender(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present);
    // Ends and joins any VL thread still running.
    ~TTESampleSender() override;

    TTESampleSender(const TTESampleSender&) = delete;
    TTESampleSender& operator=(const TTESampleSender&) = delete;

    // The card's tables, read when a new set of VL threads is built.
    bool InitTTE(const TTECardTables* tables);

    // New data, called on the flow-control thread. Remembered apart from the
    // command word, so a start, pause or stop right after it cannot cancel it.
    void SetSampleData();

    // Ends the control loop and every VL thread within milliseconds. Any
    // thread; the owner then quits the sender's thread.
    void shutdown();

    // Number of running VL threads, as the heartbeat reports it. Any thread.
    int vlThreadCount() const { return m_vlThreadCount.load(); }
    // Shared state word as the VL threads read it. Any thread.
    int threadSendState() const { return m_thead_send_state.load(); }

    // Body of one VL thread.
    void sendSampleMessage(const StructSending_SampleMsg& tt_msg, PCI_DMA_Driver* pPCIDriver);

public slots:
    void StartListening();
    void StartSendSampleData();
    void PauseSendSampleData();
    void StopSendSampleData();

private:
    void startVlThreads();
    void endVlThreads();
    void setThreadWord(int value);
    void sleepStep(std::chrono::milliseconds step, unsigned long seenWakes);
    int sendRow(const StructSending_SampleMsg& tt_msg, PCI_DMA_Driver* pPCIDriver,
                const StructTTEScheduleElement& route);

    std::vector<std::thread> sending_threads;  // control loop's thread only
    TTEStateWord m_thead_send_state{0};

public:
    PCI_DMA_Driver* const m_PCIDriver;
    std::atomic<int>* const m_tte_present;
    QString m_TTE_PCI_Address;
    QString m_TTE_IP;
    int m_TTE_Port = 0;
    TTEStateWord sending_state{0};
    const TTECardTables* m_tables = nullptr;

private:
    std::atomic<bool> m_newData{false};
    std::atomic<bool> m_shutdown{false};
    std::atomic<int> m_vlThreadCount{0};
};

#endif
