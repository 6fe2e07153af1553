#include "tte/TTEVideoSender.h"

#include "com/log.h"

TTEVideoSender::TTEVideoSender(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present)
    : QObject(nullptr), m_PCIDriver(pCIDriver), m_tte_present(tte_present) {}

bool TTEVideoSender::InitTTE(const TTECardTables* tables) {
    m_tables = tables;
    return true;
}

void TTEVideoSender::StartListening() {
    LOG_MSG("============== TTEVideoSender thread launched! ");
}

void TTEVideoSender::SendVideoData(const StructTTEVideoData& /*msg*/) {
    LOG_MSG("===== &&&&&&&&&&&&&&&&&&&& ========= TTEVideoSender thread launched! ");
}
