#include "tte/TTECMDSender.h"

#include "com/log.h"
#include "pci/PCI_DMA_Driver.h"

TTECMDSender::TTECMDSender(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present)
    : QObject(nullptr), m_PCIDriver(pCIDriver), m_tte_present(tte_present) {}

bool TTECMDSender::InitTTE(const TTECardTables* tables) {
    m_tables = tables;
    return true;
}

void TTECMDSender::StartListening() {
    LOG_MSG("============== TTECMDSender thread launched! ");
}

bool TTECMDSender::SendCmdData(const StructTTECmdData& /*msg*/) {
    LOG_MSG("TTECMDSender thread launched! ");
    if (m_PCIDriver == nullptr) {
        LOG_ERR("SendCmdData m_PCIDriver is NULL ! ");
        return false;
    }
    if (m_PCIDriver->m_TTEPCI_present->load() == 1) return true;
    LOG_ERR("SendCmdData m_PCIDriver DRIVER is NOT present ! ");
    return false;
}
