// Hands what the cards produce back to the applications: drains the
// card-to-application queue every 50 ms, sends the frames as raw-data
// datagrams to the multicast group, passes each to the host's data callback,
// and writes log records on "TTELog".
#ifndef DDS_TTEMSGPUBLISHER_H
#define DDS_TTEMSGPUBLISHER_H

// First: it settles how asio is configured for this build.
#include "udp.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QQueue>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include "bytes.h"
#include "com/LogRepeatLimit.h"
#include "dds/callbacks.h"
#include "protocol/TTELog.h"

// Only the QObject side is used: the service moves the object to a thread of
// its own whose started() runs startLienter; run() is never started, and the
// writers report to listener_, not to this object.
class TTEMsgPublisher : public QThread, public eprosima::fastdds::dds::DataWriterListener {
    Q_OBJECT
public:
    class PubListener : public eprosima::fastdds::dds::DataWriterListener {
    public:
        void on_publication_matched(eprosima::fastdds::dds::DataWriter* writer,
                                    const eprosima::fastdds::dds::PublicationMatchedStatus& info) override;

        // Written on Fast DDS's threads.
        std::atomic<int> matched_{0};
        std::atomic<bool> firstConnected_{false};
    };

    TTEMsgPublisher();
    // Must run after the publisher's thread has ended.
    ~TTEMsgPublisher() override;

    TTEMsgPublisher(const TTEMsgPublisher&) = delete;
    TTEMsgPublisher& operator=(const TTEMsgPublisher&) = delete;

    // Creates "Participant_pub" with its three topics and writers; true when
    // all three writers exist. Whatever was created before a failure stays
    // until destruction; the loop runs either way.
    bool init(bool use_env, QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem);
    void init_net(const std::string& localip, const std::string& groupip, uint16_t groupport);
    // Any thread; null removes the callback.
    void RegisterDataCallback(DataCallback callback);

    // Encodes one card-to-application record into raw_bytes and calls the data
    // callback, or writes a log record to "TTELog" (then false).
    bool publish(const QByteArray& data, bytes& raw_bytes);

    // Any thread. Seen by the loop at its next tick, also when it comes before
    // the loop has started.
    void stop();

    // Drains completed so far; lets a caller wait for whole cycles.
    uint64_t cycleCount() const { return m_cycles.load(); }

    std::atomic<bool> stop_{false};

public slots:
    void startLienter();

private:
    // One cycle; the number of records taken and left unhandled by a stop.
    int drainOnce();
    void closeDatagram(bytes& current, std::vector<bytes>& finished);

    std::atomic<DataCallback> m_data_callback{nullptr};
    udp m_udp;
    std::string m_localip = "0.0.0.0";
    std::string m_groupip = "229.0.0.1";
    uint16_t m_groupport = 8888;
    TTELog logMsg;

    eprosima::fastdds::dds::DomainParticipant* participant_ = nullptr;
    eprosima::fastdds::dds::Publisher* publisher_ = nullptr;
    eprosima::fastdds::dds::Topic* raw_msg_topic_ = nullptr;
    eprosima::fastdds::dds::Topic* log_topic_ = nullptr;
    eprosima::fastdds::dds::DataWriter* writer_ = nullptr;
    eprosima::fastdds::dds::DataWriter* log_writer_ = nullptr;
    eprosima::fastdds::dds::Topic* raw_msg_topic2_ = nullptr;
    eprosima::fastdds::dds::DataWriter* writer2_ = nullptr;
    PubListener listener_;
    eprosima::fastdds::dds::TypeSupport type_;
    eprosima::fastdds::dds::TypeSupport raw_msg_type_;
    eprosima::fastdds::dds::TypeSupport log_type_;

    QQueue<QByteArray>* m_SendToAppQueue = nullptr;
    QMutex* m_SendToAppMutex = nullptr;
    QSemaphore* m_pSemSendTo = nullptr;

    std::atomic<uint64_t> m_cycles{0};
    // The polling loop runs; it stops the endpoint itself when it ends.
    std::atomic<bool> m_looping{false};
    // Datagrams the endpoint accepted; publisher's thread only.
    uint64_t m_handedDatagrams = 0;

    // Lines that can repeat per record or per cycle, one limit per kind.
    common::LogRepeatLimit m_emptyRecordLines;
    common::LogRepeatLimit m_oversizeLines;
    common::LogRepeatLimit m_callbackLines;
    common::LogRepeatLimit m_batchRefusedLines;
    common::LogRepeatLimit m_logWriteLines;
};

#endif
