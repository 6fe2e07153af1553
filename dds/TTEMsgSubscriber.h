// The DDS input side: one participant with the seven input topics and the
// service's own heartbeat topic, one reader and listener per topic. The
// listeners do the work; this object creates, holds and releases the entities.
#ifndef DDS_TTEMSGSUBSCRIBER_H
#define DDS_TTEMSGSUBSCRIBER_H

#include <QByteArray>
#include <QMutex>
#include <QQueue>
#include <QSemaphore>
#include <QThread>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include "dds/SubListener.h"

// Only the QObject side is used: the service moves the object to a thread of
// its own; run() is never started and no reader reports to the object itself.
class TTEMsgSubscriber : public QThread, public eprosima::fastdds::dds::DataReaderListener {
    Q_OBJECT
public:
    TTEMsgSubscriber();
    // Must run after the subscriber's thread has ended. Deletes the readers
    // first, so no Fast DDS thread can still call a listener member.
    ~TTEMsgSubscriber() override;

    TTEMsgSubscriber(const TTEMsgSubscriber&) = delete;
    TTEMsgSubscriber& operator=(const TTEMsgSubscriber&) = delete;

    // Creates the participant, subscriber, eight topics and eight readers; true
    // when all readers exist. use_env takes every QoS from the XML profiles.
    // Whatever was created before a failure stays until destruction. Once a
    // reader exists its listener appends to the queue, started thread or not.
    bool init(bool use_env, QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem);

    // The participant's QoS without XML profiles, for a kernel whose
    // net.core.rmem_max is receiveBufferMax bytes: UDP alone with a large
    // socket buffer where the kernel grants it, Fast DDS's own transports
    // (shared memory and UDP) otherwise. The default reads this kernel's.
    static eprosima::fastdds::dds::DomainParticipantQos participantQosFor(uint64_t receiveBufferMax);
    static eprosima::fastdds::dds::DomainParticipantQos defaultParticipantQos();

    // The reader of a topic, or null.
    eprosima::fastdds::dds::DataReader* readerOf(const std::string& topicName) const;

    // The listeners keep appending after stop(); only destruction ends that.
    void stop();

    SubListener listener_;
    SubListenerTTESchedule listener_tte_schedule;
    SubListenerTTETT listener_tte_tt;
    SubListenerTTECmd listener_tte_cmd;
    SubListenerTTESample listener_tte_sample;
    SubListenerTTEVideo listener_tte_video;
    SubListenerTTEOrder listener_tte_order;
    SubListenerTTEMessage listener_tte_msg;

    // Written by startLienter and stop, on different threads; nothing reads it.
    std::atomic<bool> _stop;

public slots:
    void startLienter();

    // Oversized samples refused on "TTE_MSG", however they were refused.
    uint64_t oversizedMessages() const { return listener_tte_msg.oversizedRefused(); }

private:
    eprosima::fastdds::dds::DomainParticipant* participant_;
    eprosima::fastdds::dds::Subscriber* subscriber_;
    eprosima::fastdds::dds::Topic* topic_;
    eprosima::fastdds::dds::Topic* topic_tt_schedule;
    eprosima::fastdds::dds::Topic* topic_tt_tt;
    eprosima::fastdds::dds::Topic* topic_tt_cmd;
    eprosima::fastdds::dds::Topic* topic_tt_video;
    eprosima::fastdds::dds::Topic* topic_tt_sample;
    eprosima::fastdds::dds::Topic* topic_tt_order;
    eprosima::fastdds::dds::Topic* topic_tt_msg;
    // The reader created last; m_readers holds all of them for the destructor.
    eprosima::fastdds::dds::DataReader* reader_;
    std::array<eprosima::fastdds::dds::DataReader*, 8> m_readers;

    eprosima::fastdds::dds::TypeSupport type_;
    eprosima::fastdds::dds::TypeSupport type_tte_schedule;
    eprosima::fastdds::dds::TypeSupport type_tte_tt;
    eprosima::fastdds::dds::TypeSupport type_tte_sample;
    eprosima::fastdds::dds::TypeSupport type_tte_cmd;
    eprosima::fastdds::dds::TypeSupport type_tte_video;
    eprosima::fastdds::dds::TypeSupport type_tte_order;
    eprosima::fastdds::dds::TypeSupport type_tte_message;

    QQueue<QByteArray>* m_RcvFromAppQueue;
    QMutex* m_RecvFromAppMutex;
    QSemaphore* m_pSemRcvFromApp;
};

#endif
