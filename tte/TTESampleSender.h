// Sample sender: one VL thread per sample row of the card, each writing the
// row's frame once per row period.
#ifndef TTE_TTESAMPLESENDER_H
#define TTE_TTESAMPLESENDER_H

#include "protocol/protocol.h"
#include "tte/TTEGlobals.h"
#include "tte/TTEVlSender.h"

class TTESampleSender : public TTEVlSender {
    Q_OBJECT

public:
    TTESampleSender(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present);
    // Ends and joins any VL thread still running.
    ~TTESampleSender() override;

    // The card's tables, read when a new set of VL threads is built.
    bool InitTTE(const TTECardTables* tables);

    // New data, called on the flow-control thread. Remembered apart from the
    // command word, so a start, pause or stop right after it cannot cancel it.
    void SetSampleData();

    // Body of one VL thread.
    void sendSampleMessage(const StructSending_SampleMsg& tt_msg, PCI_DMA_Driver* pPCIDriver);

public slots:
    void StartListening();
    void StartSendSampleData();
    void PauseSendSampleData();
    void StopSendSampleData();

private:
    void startVlThreads();
    int sendRow(const StructSending_SampleMsg& tt_msg, PCI_DMA_Driver* pPCIDriver,
                const StructTTEScheduleElement& route);
};

#endif
