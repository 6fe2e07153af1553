#include "control/MsgFlowControl.h"

#include <QList>
#include <QMutexLocker>

#include "com/SharedQueueLock.h"
#include "com/log.h"
#include "control/FlowInteractiveState.h"
#include "control/FlowMonitorState.h"
#include "control/WorkbookReaders.h"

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
    m_gate = pQueue != nullptr ? AppQueueGate::forQueue(pQueue) : nullptr;
    m_orderFree = 0;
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

namespace {

bool isOrder(const QByteArray& entry) {
    return entry.size() >= 4 && static_cast<quint8>(entry.at(0)) == 0 &&
           static_cast<quint8>(entry.at(1)) == 0 && static_cast<quint8>(entry.at(2)) == 0 &&
           static_cast<quint8>(entry.at(3)) == MSG_TYPE_TTE_ORDER;
}

}  // namespace

bool MsgFlowControl::takeNext(QByteArray& entry, std::vector<AppQueueGate::Waiter*>& resume) {
    SharedQueueLock lock(m_RecvFromAppMutex);
    QQueue<QByteArray>& queue = *m_RcvFromAppQueue;
    if (m_orderFree > queue.size()) m_orderFree = 0;  // emptied behind our back
    while (m_orderFree < queue.size() && !isOrder(queue.at(m_orderFree))) ++m_orderFree;
    if (queue.isEmpty()) return false;
    // Orders pass the messages queued before them: a stop must not wait for
    // a backlog that the card takes minutes to send. Orders among themselves
    // and everything else among itself keep their order.
    const int pick = m_orderFree < queue.size() ? m_orderFree : 0;
    entry = queue.takeAt(pick);
    if (pick < m_orderFree) --m_orderFree;
    m_gate->inHand.store(1, std::memory_order_relaxed);
    m_gate->takenLocked(entry.size(), queue.size(), resume);
    return true;
}

void MsgFlowControl::startLienter() {
    LOG_MSG("recive running. Thread Launched.");
    if (m_RcvFromAppQueue == nullptr || m_RecvFromAppMutex == nullptr || m_pSemRcvFromApp == nullptr) {
        LOG_ERR("flow control started without its application queue");
        return;
    }
    // One entry at a time, so a stop is seen between two entries and an
    // order never waits for more than the entry in hand; a workbook load in
    // hand gives up at its next row.
    const workbooks::GiveUpLoadsWhen giveUp(_stop);
    for (;;) {
        if (_stop.load()) break;
        // Each producer appends before it releases its permit, so every entry
        // behind a permit dropped here is already in the queue.
        const int surplus = m_pSemRcvFromApp->available();
        if (surplus > 0) m_pSemRcvFromApp->tryAcquire(surplus);

        QByteArray entry;
        std::vector<AppQueueGate::Waiter*> resume;
        if (!takeNext(entry, resume)) {
            // A stop whose permit was dropped above is seen here.
            if (_stop.load()) break;
            m_pSemRcvFromApp->acquire(1);
            continue;
        }
        m_gate->resume(resume);

        m_processing = true;
        currentState->processMessage(entry);
        m_processing = false;
        m_gate->inHand.store(0, std::memory_order_relaxed);
        if (m_pendingState != 0) {
            const int next = m_pendingState;
            m_pendingState = 0;
            changeState(next);
        }
    }
    int left = 0;
    int orders = 0;
    {
        SharedQueueLock lock(m_RecvFromAppMutex);
        left = m_RcvFromAppQueue->size();
        for (const QByteArray& entry : *m_RcvFromAppQueue) orders += isOrder(entry) ? 1 : 0;
    }
    // They stay queued and the next start of the service empties the queue:
    // messages an application was told were written never reach a card.
    if (left > orders) LOG_ERR("flow control stopped: %d entries not handled at stop", left - orders);
    // An order left (the schedule load that start-up posts, a mode) has
    // nothing to act on once the service stops: no loss.
    if (orders > 0) LOG_MSG("flow control stopped: %d orders not handled at stop", orders);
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
