// Where commands routed to the card end up: the card's presence is checked and
// logged; nothing is sent to the card.
#ifndef TTE_TTECMDSENDER_H
#define TTE_TTECMDSENDER_H

#include "com/LogRepeatLimit.h"
#include "protocol/protocol.h"
#include "tte/TTECardWorker.h"

class TTECMDSender : public TTECardWorker {
    Q_OBJECT

public:
    // The card's tables given to InitTTE are not used.
    TTECMDSender(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present);

    // True when the card is present. Called on the flow-control thread. Its
    // lines repeat per command: a few are written, then one a second with the
    // count of those left out.
    bool SendCmdData(const StructTTECmdData& msg);

public slots:
    void StartListening();

private:
    common::LogRepeatLimit m_commandLines;
    common::LogRepeatLimit m_absentLines;
};

#endif
