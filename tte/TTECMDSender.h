// Where commands routed to the card end up: the card's presence is checked and
// logged; nothing is sent to the card.
#ifndef TTE_TTECMDSENDER_H
#define TTE_TTECMDSENDER_H

#include <QObject>
#include <QString>

#include <atomic>

#include "protocol/protocol.h"
#include "tte/TTECardTables.h"

class PCI_DMA_Driver;

class TTECMDSender : public QObject {
    Q_OBJECT

public:
    TTECMDSender(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present);

    bool InitTTE(const TTECardTables* tables);
    // True when the card is present. Called on the flow-control thread.
    bool SendCmdData(const StructTTECmdData& msg);

public slots:
    void StartListening();

public:
    PCI_DMA_Driver* const m_PCIDriver;
    std::atomic<int>* const m_tte_present;
    QString m_TTE_PCI_Address;
    QString m_TTE_IP;
    int m_TTE_Port = 0;
    const TTECardTables* m_tables = nullptr;  // the card's tables; not used
};

#endif
