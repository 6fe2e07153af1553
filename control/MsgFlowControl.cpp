#include "control/MsgFlowControl.h"

#include <QList>
#include <QMutexLocker>

#include "com/log.h"
#include "control/FlowInteractiveState.h"
#include "control/FlowMonitorState.h"

MsgFlowControl::MsgFlowControl(std::vector<std::shared_ptr<TTEDriver> >* pCard)
    : QThread(nullptr), m_pDriver(pCard) {
    installState(new FlowMonitorState(nullptr, &m_mapRouteTable, &m_mapVlDriver, &m_mapTTData,
                                      &m_mapSampleData, m_pDriver),
                 1);
}

MsgFlowControl::~MsgFlowControl() {
    delete currentState;
    currentState = nullptr;
}

void MsgFlowControl::SetRecvFromAppParam(QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem) {
    m_RcvFromAppQueue = pQueue;
    m_RecvFromAppMutex = pMutex;
    m_pSemRcvFromApp = psem;
}

void MsgFlowControl::set_send_to_app_param(QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem) {
    m_SendToAppQueue = pQueue;
    m_SendToAppMutex = pMutex;
    m_pSemSendTo = psem;
}

void MsgFlowControl::stop() {
    // Written before the permit is released, so the loop sees it after its acquire.
    _stop.store(true);
    if (m_pSemRcvFromApp != nullptr) m_pSemRcvFromApp->release(1);
}

void MsgFlowControl::startLienter() {
    LOG_MSG("recive running. Thread Launched.");
    if (m_RcvFromAppQueue == nullptr || m_RecvFromAppMutex == nullptr || m_pSemRcvFromApp == nullptr) {
        LOG_ERR("flow control started without its application queue");
        return;
    }
    for (;;) {
        m_pSemRcvFromApp->acquire(1);
        if (_stop.load()) return;

        // One wake-up takes everything queued; producers wait only for this swap.
        QList<QByteArray> batch;
        {
            QMutexLocker lock(m_RecvFromAppMutex);
            batch.swap(*m_RcvFromAppQueue);
        }
        for (const QByteArray& entry : qAsConst(batch)) {
            m_processing = true;
            currentState->processMessage(entry);
            m_processing = false;
            if (m_pendingState != 0) {
                const int next = m_pendingState;
                m_pendingState = 0;
                changeState(next);
            }
        }
    }
}

void MsgFlowControl::ProcessMsg() {}

void MsgFlowControl::changeState(int newState) {
    if (newState != 1 && newState != 2) return;
    if (m_processing) {
        m_pendingState = newState;
        return;
    }
    if (currentState != nullptr) {
        disconnect(currentState, &BaseFlowState::stateChanged, this, &MsgFlowControl::changeState);
        delete currentState;
        currentState = nullptr;
    }
    if (newState == 1) {
        installState(new FlowMonitorState(nullptr, &m_mapRouteTable, &m_mapVlDriver, &m_mapTTData,
                                          &m_mapSampleData, m_pDriver),
                     1);
        LOG_MSG("switch to FlowMonitorState");
    } else {
        installState(new FlowInteractiveState(nullptr, &m_mapRouteTable, &m_mapVlDriver, &m_mapTTData,
                                              &m_mapSampleData, m_pDriver),
                     2);
        LOG_MSG("switch to FlowInteractiveState");
    }
}

void MsgFlowControl::installState(BaseFlowState* state, int stateCode) {
    currentState = state;
    currentState->m_tablesMutex = &m_tablesMutex;
    connect(currentState, &BaseFlowState::stateChanged, this, &MsgFlowControl::changeState);
    m_state.store(stateCode);
}
