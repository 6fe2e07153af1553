// TT sender: one VL thread per key of the card's TT table, each writing the
// key's frames to the card once per period, in rotation.
#ifndef TTE_TTETTSENDER_H
#define TTE_TTETTSENDER_H

#include <QByteArray>
#include <QString>

#include "protocol/protocol.h"
#include "tte/TTEVlSender.h"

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

class TTETTSender : public TTEVlSender {
    Q_OBJECT

public:
    TTETTSender(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present);
    // Ends and joins any VL thread still running.
    ~TTETTSender() override;

    // The card's tables, read when a new set of VL threads is built.
    bool InitTTE(const TTECardTables* tables);

    // Commands, called on the flow-control thread; they only write words that
    // the control loop acts on. New data is remembered apart from the command
    // word, so a start, pause or stop right after it cannot cancel it.
    void SetTTData();
    void PauseSendTTData();

public slots:
    void StartListening();
    void StartSendTTData();
    void StopSendTTData();

private:
    void startVlThreads();
};

#endif
