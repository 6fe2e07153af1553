// What every per-card sending worker carries: the card it works on, where
// that card sits, and the card's tables.
#ifndef TTE_TTECARDWORKER_H
#define TTE_TTECARDWORKER_H

#include <QObject>
#include <QString>

#include <atomic>

#include "tte/TTECardTables.h"

class PCI_DMA_Driver;

class TTECardWorker : public QObject {
    Q_OBJECT

public:
    bool InitTTE(const TTECardTables* tables) {
        m_tables = tables;
        return true;
    }

    PCI_DMA_Driver* const m_PCIDriver;
    std::atomic<int>* const m_tte_present;
    QString m_TTE_PCI_Address;
    QString m_TTE_IP;
    int m_TTE_Port = 0;
    const TTECardTables* m_tables = nullptr;

protected:
    TTECardWorker(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present)
        : QObject(nullptr), m_PCIDriver(pCIDriver), m_tte_present(tte_present) {}
};

#endif
