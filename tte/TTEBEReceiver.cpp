#include "tte/TTEBEReceiver.h"

#include <QTimer>

#include "com/log.h"
#include "pci/PCI_DMA_Driver.h"
#include "tte/TTEPolling.h"

TTEBEReceiver::TTEBEReceiver(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present)
    : QObject(nullptr), m_PCIDriver(pCIDriver), m_tte_present(tte_present) {}

void TTEBEReceiver::set_send_to_app_param(QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem) {
    m_SendToAppQueue = pQueue;
    m_SendToAppMutex = pMutex;
    m_pSemSendTo = psem;
}

void TTEBEReceiver::StartListening() {
    LOG_MSG("============== TTEBEReceiver thread launched! ");
    m_pollTimer = tte_polling::start(this, m_PCIDriver, m_tte_present,
                                     &PCI_DMA_Driver::recv_be_ext_data_hasdata, &m_polling, &m_polls);
}

void TTEBEReceiver::stopPolling() {
    if (m_pollTimer != nullptr) m_pollTimer->stop();
    m_polling.store(false);
}
