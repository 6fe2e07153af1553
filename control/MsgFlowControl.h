// The flow control: the single consumer of the application-to-card queue, and
// the owner of the tables that the orders load from the workbooks.
//
// It is a worker object: the service moves it to a QThread of its own whose
// started() signal runs startLienter(); its own run() is never used.
#ifndef CONTROL_MSGFLOWCONTROL_H
#define CONTROL_MSGFLOWCONTROL_H

#include <QByteArray>
#include <QMap>
#include <QMutex>
#include <QQueue>
#include <QSemaphore>
#include <QString>
#include <QThread>
#include <QVector>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "control/AppQueueGate.h"
#include "protocol/protocol.h"

class TTEDriver;
class BaseFlowState;

class MsgFlowControl : public QThread {
    Q_OBJECT
public:
    explicit MsgFlowControl(std::vector<std::shared_ptr<TTEDriver> >* pCard);
    ~MsgFlowControl() override;

    // Called by the service before the flow-control thread starts.
    void SetRecvFromAppParam(QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem);
    void set_send_to_app_param(QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem);
    // Ends the consumer loop after the entry in hand; called from the owner thread.
    void stop();

public slots:
    // The consumer loop; returns only after stop().
    void startLienter();
    void ProcessMsg();
    void changeState(int newState);

private:
    void installState(BaseFlowState* state, int stateCode);
    // Moves the next entry out of the queue: the oldest order when one is
    // queued, else the oldest entry. False when the queue is empty.
    bool takeNext(QByteArray& entry, std::vector<AppQueueGate::Waiter*>& resume);

public:
    QQueue<QByteArray>* m_RcvFromAppQueue = nullptr;
    QMutex* m_RecvFromAppMutex = nullptr;
    QSemaphore* m_pSemRcvFromApp = nullptr;
    QQueue<QByteArray>* m_SendToAppQueue = nullptr;
    QMutex* m_SendToAppMutex = nullptr;
    QSemaphore* m_pSemSendTo = nullptr;
    QMap<QString, StructTTEScheduleElement> m_mapRouteTable;
    QMap<QString, QVector<StructTTETTElement> > m_mapTTData;
    QMap<unsigned int, QVector<StructTTESampleElement> > m_mapSampleData;
    // Read by the heartbeat thread.
    std::atomic<int> m_state{1};  // 1 monitor, 2 interactive
    std::atomic<int> m_work_mode{0};
    // Replaced only by changeState on the flow-control thread.
    BaseFlowState* currentState = nullptr;
    std::vector<std::shared_ptr<TTEDriver> >* m_pDriver;
    QMap<QString, std::shared_ptr<TTEDriver> > m_mapVlDriver;
    // Lock of the four tables above, shared with the current state: held only
    // to swap a rebuilt table in (flow-control thread) or to read one from
    // another thread (the exported send call's route lookup).
    std::mutex m_tablesMutex;
    // Written by stop() on the owner thread, read by the loop.
    std::atomic<bool> _stop{false};

private:
    // changeState releases the state it replaces; while that state is inside
    // processMessage the switch waits until the message is done.
    bool m_processing = false;
    int m_pendingState = 0;
    // The queue's bound, shared with the listeners that fill it.
    std::shared_ptr<AppQueueGate> m_gate;
    // The first m_orderFree entries of the queue hold no order: only this
    // thread removes entries and producers only append, so each entry is
    // looked at once on the way to the next order.
    int m_orderFree = 0;
};

#endif
