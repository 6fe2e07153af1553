// Where video data routed to the card end up: logged, nothing is sent.
#ifndef TTE_TTEVIDEOSENDER_H
#define TTE_TTEVIDEOSENDER_H

#include <QObject>
#include <QString>

#include <atomic>

#include "protocol/protocol.h"
#include "tte/TTECardTables.h"

class PCI_DMA_Driver;

class TTEVideoSender : public QObject {
    Q_OBJECT

public:
    TTEVideoSender(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present);

    bool InitTTE(const TTECardTables* tables);
    // Called on the flow-control thread.
    void SendVideoData(const StructTTEVideoData& msg);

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
