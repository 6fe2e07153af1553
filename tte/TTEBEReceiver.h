// Best-effort receiver: polls the card's best-effort input port every millisecond.
#ifndef TTE_TTEBERECEIVER_H
#define TTE_TTEBERECEIVER_H

#include "tte/TTEPollReceiver.h"

class TTEBEReceiver : public TTEPollReceiver {
    Q_OBJECT

public:
    TTEBEReceiver(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present);

public slots:
    void StartListening();
};

#endif
