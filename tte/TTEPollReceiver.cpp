/*
 * Keeps the application-queue handles and starts or stops the shared poll timer, which is created
 * on the thread that calls startPolling.
 */
#include "tte/TTEPollReceiver.h"

#include <QTimer>

void TTEPollReceiver::set_send_to_app_param(QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem) {
    m_SendToAppQueue = pQueue;
    m_SendToAppMutex = pMutex;
    m_pSemSendTo = psem;
}

void TTEPollReceiver::startPolling(tte_polling::PollFn poll) {
    m_pollTimer = tte_polling::start(this, m_PCIDriver, m_tte_present, poll, &m_polling, &m_polls);
}

void TTEPollReceiver::stopPolling() {
    // Null if polling never started.
    if (m_pollTimer != nullptr) m_pollTimer->stop();
    m_polling.store(false);
}
