/*
 * Answers commands only with whether the card is present, logging each call and each absence under
 * separate repeat limits.
 */
#include "tte/TTECMDSender.h"

#include "com/LogRepeatLimit.h"
#include "com/log.h"
#include "pci/PCI_DMA_Driver.h"

TTECMDSender::TTECMDSender(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present)
    : TTECardWorker(pCIDriver, tte_present) {}

void TTECMDSender::StartListening() {
    LOG_MSG("============== TTECMDSender thread launched! ");
}

bool TTECMDSender::SendCmdData(const StructTTECmdData& /*msg*/) {
    LOG_MSG_LIMITED_BY(m_commandLines, "TTECMDSender thread launched! ");
    if (m_PCIDriver == nullptr) {
        LOG_ERR_LIMITED_BY(m_absentLines, "SendCmdData m_PCIDriver is NULL ! ");
        return false;
    }
    // Only a presence value of exactly 1 counts; any other value reaches the error line and false.
    if (m_PCIDriver->m_TTEPCI_present->load() == 1) return true;
    LOG_ERR_LIMITED_BY(m_absentLines, "SendCmdData m_PCIDriver DRIVER is NOT present ! ");
    return false;
}
