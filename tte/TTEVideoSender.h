// Where video data routed to the card end up: logged, nothing is sent.
#ifndef TTE_TTEVIDEOSENDER_H
#define TTE_TTEVIDEOSENDER_H

#include "com/LogRepeatLimit.h"
#include "protocol/protocol.h"
#include "tte/TTECardWorker.h"

class TTEVideoSender : public TTECardWorker {
    Q_OBJECT

public:
    // The card's tables given to InitTTE are not used.
    TTEVideoSender(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present);

    // Called on the flow-control thread. Its line repeats per message: a few
    // are written, then one a second with the count of those left out.
    void SendVideoData(const StructTTEVideoData& msg);

public slots:
    void StartListening();

private:
    common::LogRepeatLimit m_videoLines;
};

#endif
