// Listeners of the subscriber's eight readers. Each input listener turns every
// sample of its topic into one application message on the application-to-card
// queue; the heartbeat listener only counts.
#ifndef DDS_SUBLISTENER_H
#define DDS_SUBLISTENER_H

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QQueue>
#include <QSemaphore>

#include <atomic>
#include <cstdint>
#include <mutex>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include "dds/HeartBeat.h"
#include "protocol/TTECmdData.h"
#include "protocol/TTEMessage.h"
#include "protocol/TTEOrderData.h"
#include "protocol/TTESampleData.h"
#include "protocol/TTESchedule.h"
#include "protocol/TTETTData.h"
#include "protocol/TTEVideoData.h"

// What every listener shares: its counters, the application-to-card queue and
// the append. Callbacks here only copy, append and wake; they never create or
// delete DDS entities.
class SubListenerBase : public eprosima::fastdds::dds::DataReaderListener {
public:
    // Writers' total count of the last +1/-1 match change. Read from any thread.
    std::atomic<int> matched_{0};
    // Samples handled. Read from any thread.
    std::atomic<uint32_t> samples_{0};
    // The owning subscriber; nothing reads it.
    QObject* parentPointer = nullptr;

    void SetRecvFromAppParam(QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem);

    void on_subscription_matched(eprosima::fastdds::dds::DataReader* reader,
                                 const eprosima::fastdds::dds::SubscriptionMatchedStatus& info) override;

protected:
    // Appends header(type, len) + body under the queue mutex, then wakes the
    // consumer. The body is built beforehand so the lock covers only the append.
    // Any thread.
    void appendMessage(uint32_t msgType, uint32_t msgLen, const QByteArray& body);

    // Takes until the reader is empty: Fast DDS may notify once for several
    // samples, and one take per notification would strand the rest. Every
    // sample with data counts, whatever its instance state, so the samples of a
    // writer that has already gone are not lost. The take lock keeps one
    // reader's samples in their order on the queue even if two Fast DDS threads
    // notify at once; lock order: take lock, then the queue mutex. Reader is
    // a DataReader, or a stand-in with the same take_next_sample.
    template <typename Reader, typename Sample, typename Handle>
    void takeAll(Reader* reader, Sample& sample, Handle&& handle) {
        std::lock_guard<std::mutex> lock(m_takeMutex);
        eprosima::fastdds::dds::SampleInfo info;
        while (reader->take_next_sample(&sample, &info) ==
               eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
            if (!info.valid_data) continue;  // a state change without a sample
            samples_.fetch_add(1, std::memory_order_relaxed);
            handle();
        }
    }

    // Match notices on standard output; listeners that stay silent pass null.
    const char* m_matchName = nullptr;

private:
    QQueue<QByteArray>* m_RcvFromAppQueue = nullptr;
    QMutex* m_RecvFromAppMutex = nullptr;
    QSemaphore* m_pSemRcvFromApp = nullptr;
    std::mutex m_takeMutex;
};

// Listener of the service's own "HeartBeatTopic" reader.
class SubListener : public SubListenerBase {
public:
    SubListener() { m_matchName = "Subscriber"; }
    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;

    HeartBeat hello_;
};

// "TT_CMD": command messages (type 1).
class SubListenerTTECmd : public SubListenerBase {
public:
    SubListenerTTECmd() { m_matchName = "SubListenerTTECmd"; }
    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;
    // Also called on the host's thread.
    void add_cmd_data(TTECmdData& tte_tt_cmd);

    TTECmdData m_tte_tt_cmd;
};

// "TT_ORDER": order messages (type 6).
class SubListenerTTEOrder : public SubListenerBase {
public:
    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;
    // Also called on the host's thread.
    void add_order_data(TTEOrderData& tte_tt_order);

    TTEOrderData m_tte_tt_order;
};

// "TT_SAMPLE": sample lists (type 2); only the element count is carried.
class SubListenerTTESample : public SubListenerBase {
public:
    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;

    TTESampleData tte_sample_data;
};

// "TT_SCHEDULE": schedule lists (type 3).
class SubListenerTTESchedule : public SubListenerBase {
public:
    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;

    TTESchedule tte_schedule;
};

// "TT_TT": TT lists (type 4); only the element count is carried.
class SubListenerTTETT : public SubListenerBase {
public:
    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;

    TTETTData tte_tt_data;
};

// "TT_VIDEO": video messages (type 5).
class SubListenerTTEVideo : public SubListenerBase {
public:
    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;

    TTEVideoData tte_video_data;
};

// "TTE_MSG": messages for a card (type 7).
class SubListenerTTEMessage : public SubListenerBase {
public:
    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;
    // Also called on the host's thread. False when a field does not fit the
    // 16 bits of the application message: nothing is appended then.
    bool add_message_data(TTEMessage& tte_msg);

    TTEMessage m_tte_msg;
};

#endif
