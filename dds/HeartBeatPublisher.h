// Tells the applications once a second that the service is alive and in what
// state the cards and the service are: a heartbeat, the state of up to eight
// cards and the state of the service, each on a topic of its own and the two
// states also to the host's callbacks. Nothing is published before some
// reader has matched one of the three writers.
#ifndef DDS_HEARTBEATPUBLISHER_H
#define DDS_HEARTBEATPUBLISHER_H

#include <QByteArray>
#include <QMutex>
#include <QQueue>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include "control/AppQueueGate.h"
#include "dds/HeartBeat.h"
#include "dds/callbacks.h"
#include "protocol/TTECardState.h"
#include "protocol/TTEServiceState.h"

class QTimer;
class MsgFlowControl;
class TTEDriver;

// Only the QObject side is used: the service moves the object to a thread of
// its own whose started() runs startLienter; run() is never started, and the
// writers report to listener_, not to this object.
//
// The cycle timer is made by startLienter on that thread, so cycles need only
// that thread's event loop; it is released on that thread as the thread
// finishes. Destroy the publisher only after its thread has ended.
class HeartBeatPublisher : public QThread, public eprosima::fastdds::dds::DataWriterListener {
    Q_OBJECT
public:
    class PubListener : public eprosima::fastdds::dds::DataWriterListener {
    public:
        void on_publication_matched(eprosima::fastdds::dds::DataWriter* writer,
                                    const eprosima::fastdds::dds::PublicationMatchedStatus& info) override;

        // Written on Fast DDS's threads, read by the cycle.
        std::atomic<int> matched_{0};
        std::atomic<bool> firstConnected_{false};
    };

    HeartBeatPublisher(std::vector<std::shared_ptr<TTEDriver> >* pCard, MsgFlowControl* pControl);
    ~HeartBeatPublisher() override;

    HeartBeatPublisher(const HeartBeatPublisher&) = delete;
    HeartBeatPublisher& operator=(const HeartBeatPublisher&) = delete;

    // Creates "Participant_pub" with its three topics and writers; true when
    // all three writers exist. Entities made before a failure stay until
    // destruction. Owner thread, before the publisher's thread starts.
    bool init(bool use_env, QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem);
    // The application-to-card queue; only its length is read. Before start.
    void SetRecvFromAppParam(QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem);

    // Any thread; null switches the call off from the next cycle on.
    void RegisterCardStateCallback(CardStateCallback callback);
    void RegisterServiceStateCallback(ServiceStateCallback callback);

    // Any thread. Cycles go on until the owner quits the publisher's thread.
    void stop();

    void ReadCardState();
    void ReadServiceState();

signals:
    void sigStop();

public slots:
    // Entry slot on the publisher's thread: starts the cycle timer there.
    void startLienter();
    // One cycle: heartbeat, card state, service state, 10 ms apart.
    void IntervalTimeout();
    void slotStop();

public:
    std::atomic<bool> stop_{false};
    MsgFlowControl* m_pControl;
    // The three samples belong to the cycle: touch them only on the
    // publisher's thread, or while it does not run.
    HeartBeat hello_;
    TTECardState cdState;
    TTEServiceState ssState;

    eprosima::fastdds::dds::DomainParticipant* participant_ = nullptr;
    eprosima::fastdds::dds::Publisher* publisher_ = nullptr;
    eprosima::fastdds::dds::Topic* topic_ = nullptr;
    eprosima::fastdds::dds::Topic* topic_card_state = nullptr;
    eprosima::fastdds::dds::Topic* topic_service_state = nullptr;
    eprosima::fastdds::dds::DataWriter* writer_ = nullptr;
    eprosima::fastdds::dds::DataWriter* writer_card_state = nullptr;
    eprosima::fastdds::dds::DataWriter* writer_service_state = nullptr;
    PubListener listener_;
    eprosima::fastdds::dds::TypeSupport type_;
    eprosima::fastdds::dds::TypeSupport type_card_state;
    eprosima::fastdds::dds::TypeSupport type_service_state;

    QQueue<QByteArray>* m_RcvFromAppQueue = nullptr;
    QMutex* m_RecvFromAppMutex = nullptr;
    QSemaphore* m_pSemRcvFromApp = nullptr;
    // Tells how many entries the flow control holds outside the queue.
    std::shared_ptr<AppQueueGate> m_RcvFromAppGate;
    QQueue<QByteArray>* m_SendToAppQueue = nullptr;
    QMutex* m_SendToAppMutex = nullptr;
    QSemaphore* m_pSemSendTo = nullptr;

    // Made and released on the publisher's thread; atomic so the destructor
    // can tell whether anything is left.
    std::atomic<QTimer*> m_timer{nullptr};
    // The timer period; read when the timer is made.
    int interval_milisecond = 1000;
    std::vector<std::shared_ptr<TTEDriver> >* m_pDriver;
    std::atomic<CardStateCallback> m_cs_callback{nullptr};
    std::atomic<ServiceStateCallback> m_ss_callback{nullptr};
};

#endif
