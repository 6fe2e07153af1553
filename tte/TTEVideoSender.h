// Where video data routed to the card end up: logged, nothing is sent.
#ifndef TTE_TTEVIDEOSENDER_H
#define TTE_TTEVIDEOSENDER_H

#include "protocol/protocol.h"
#include "tte/TTECardWorker.h"

class TTEVideoSender : public TTECardWorker {
    Q_OBJECT

public:
    // The card's tables given to InitTTE are not used.
    TTEVideoSender(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present);

    // Called on the flow-control thread.
    void SendVideoData(const StructTTEVideoData& msg);

public slots:
    void StartListening();
};

#endif
