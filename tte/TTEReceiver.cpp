#include "tte/TTEReceiver.h"

#include <QTimer>

#include "com/log.h"
#include "pci/PCI_DMA_Driver.h"
#include "tte/TTEPolling.h"

TTEReceiver::TTEReceiver(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present)
    : QObject(nullptr), m_PCIDriver(pCIDriver), m_tte_present(tte_present) {}

void TTEReceiver::set_send_to_app_param(QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem) {
    m_SendToAppQueue = pQueue;
    m_SendToAppMutex = pMutex;
    m_pSemSendTo = psem;
}

void TTEReceiver::StartListening() {
    LOG_MSG("============== TTEReceiver thread launched! ");
    m_pollTimer = tte_polling::start(this, m_PCIDriver, m_tte_present, &PCI_DMA_Driver::recv_ct_data_hasdata,
                                     &m_polling, &m_polls);
}

void TTEReceiver::stopPolling() {
    if (m_pollTimer != nullptr) m_pollTimer->stop();
    m_polling.store(false);
}
