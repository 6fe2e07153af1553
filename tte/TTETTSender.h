// TT sender: one VL thread per key of the card's TT table, each writing the
// key's frames to the card once per period, in rotation.
#ifndef TTE_TTETTSENDER_H
#define TTE_TTETTSENDER_H

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "tte/TTECardTables.h"
#include "tte/TTEStateWord.h"

class PCI_DMA_Driver;

// Best-effort traffic (the empty key and keys beginning with "0xf" in any
// case) goes to this port.
constexpr uint32_t TTE_BE_PORT = 256;

// True for the empty key and keys whose first three characters read "0xf".
bool isBestEffortKey(const QString& key);

// Adds one to the 16-bit little-endian counter in bytes 19-20 of a frame
// longer than 20 bytes (65535 wraps to 0); shorter frames stay as they are.
void incrementFrameCount(QByteArray& byteArray);

// Body of one VL thread: follows the shared state word the record points to
// and, while it says send, writes the record's frames through pPCIDriver.
// `word` is that same word with its wake-up; the thread's sleeps end as soon
// as the word changes.
void sendMessage(const StructSending_TTMsg& tt_msg, PCI_DMA_Driver* pPCIDriver, const TTEStateWord* word);

class TTETTSender : public QObject {
    Q_OBJECT

public:
    TTETTSender(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present);
    // Ends and joins any VL thread still running.
    ~TTETTSender() override;

    TTETTSender(const TTETTSender&) = delete;
    TTETTSender& operator=(const TTETTSender&) = delete;

    // The card's tables, read when a new set of VL threads is built.
    bool InitTTE(const TTECardTables* tables);

    // Commands, called on the flow-control thread; they only write words that
    // the control loop acts on. New data is remembered apart from the command
    // word, so a start, pause or stop right after it cannot cancel it.
    void SetTTData();
    void PauseSendTTData();

    // Ends the control loop and every VL thread; the control loop returns
    // within milliseconds. Any thread; the owner then quits the sender's thread.
    void shutdown();

    // Number of running VL threads, as the heartbeat reports it. Any thread.
    int vlThreadCount() const { return m_vlThreadCount.load(); }

public slots:
    void StartListening();
    void StartSendTTData();
    void StopSendTTData();

private:
    void startVlThreads();
    void endVlThreads();
    void setThreadWord(int value);
    void sleepStep(std::chrono::milliseconds step, unsigned long seenWakes);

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

    // Shared state word as the VL threads read it. Any thread.
    int threadSendState() const { return m_thead_send_state.load(); }

private:
    std::atomic<bool> m_newData{false};
    std::atomic<bool> m_shutdown{false};
    std::atomic<int> m_vlThreadCount{0};
};

#endif
