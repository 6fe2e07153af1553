// Critical-traffic receiver: polls the card's CT input ports every millisecond.
#ifndef TTE_TTERECEIVER_H
#define TTE_TTERECEIVER_H

#include "tte/TTEPollReceiver.h"

class TTEReceiver : public TTEPollReceiver {
    Q_OBJECT

public:
    TTEReceiver(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present);

public slots:
    void StartListening();
};

#endif
