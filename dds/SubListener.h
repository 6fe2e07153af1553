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
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/rtps/common/Guid.h>

#include "com/LogRepeatLimit.h"
#include "control/AppQueueGate.h"
#include "dds/HeartBeat.h"
#include "protocol/TTECmdData.h"
#include "protocol/TTEMessage.h"
#include "protocol/TTEOrderData.h"
#include "protocol/TTESampleData.h"
#include "protocol/TTESchedule.h"
#include "protocol/TTETTData.h"
#include "protocol/TTEVideoData.h"

// Counts events and writes at most one ERR line a second for them, with what
// was counted meanwhile; events after the last line are written as a count
// once its second has passed (see LogRepeatLimit). Any thread.
class RateLimitedReport : public common::LogRepeatLimit {
public:
    // True when a line is due now; `pending` then holds the events since the
    // last line, this one included. The line goes through LOG_ERR_NOTED_BY.
    bool due(int count, int& pending);
};

// What every listener shares: its counters, the application-to-card queue and
// the append. Callbacks here only copy, append and wake; they never create or
// delete DDS entities.
//
// The queue is bounded (see AppQueueGate): at its high-water mark a listener
// leaves the samples in its reader, whose keep-all history then fills and
// holds the writers back; the flow control resumes it once it has drained.
class SubListenerBase : public eprosima::fastdds::dds::DataReaderListener, public AppQueueGate::Waiter {
public:
    SubListenerBase() = default;
    ~SubListenerBase() override;
    SubListenerBase(const SubListenerBase&) = delete;
    SubListenerBase& operator=(const SubListenerBase&) = delete;

    // Writers' total count of the last +1/-1 match change. Read from any thread.
    std::atomic<int> matched_{0};
    // Samples handled. Read from any thread.
    std::atomic<uint32_t> samples_{0};
    // The owning subscriber; nothing reads it.
    QObject* parentPointer = nullptr;

    void SetRecvFromAppParam(QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem);

    void on_subscription_matched(eprosima::fastdds::dds::DataReader* reader,
                                 const eprosima::fastdds::dds::SubscriptionMatchedStatus& info) override;
    // A sample Fast DDS lost or refused leaves a rate-limited ERR line with
    // the topic and the counts.
    void on_sample_lost(eprosima::fastdds::dds::DataReader* reader,
                        const eprosima::fastdds::dds::SampleLostStatus& status) override;
    void on_sample_rejected(eprosima::fastdds::dds::DataReader* reader,
                            const eprosima::fastdds::dds::SampleRejectedStatus& status) override;
    // A writer whose QoS cannot match this reader (a best-effort writer, say)
    // never reaches the service: a rate-limited ERR line names the topic and
    // the policy.
    void on_requested_incompatible_qos(
        eprosima::fastdds::dds::DataReader* reader,
        const eprosima::fastdds::dds::RequestedIncompatibleQosStatus& status) override;

    // Takes what the reader holds once the queue has room again; flow-control thread.
    void resumeTaking() override;
    // No resume reaches this listener any more (and none is running) once this
    // returns; called before its reader is deleted.
    void leaveQueueGate();

    const char* topicName() const { return m_topicName; }

    // A sample larger than anything the service can use on this topic: counted,
    // with a rate-limited ERR line giving its size and `bound`. Any thread.
    void refuseOversized(uint64_t bytes, uint64_t bound);
    // `count` samples the reader refused for their size before storing them
    // (none larger than `bound` is stored): counted, with the same
    // rate-limited ERR line. Any thread.
    void refuseUnseen(uint64_t count, uint64_t bound);
    // Samples refused for their size so far. Any thread.
    uint64_t oversizedRefused() const { return m_oversized.load(std::memory_order_relaxed); }

    // The host's own posts (orders, commands) meet the same marks as the
    // samples of this listener's topic; a refusal leaves a rate-limited ERR
    // line naming `call`. Any thread.
    bool admitFromHost(const char* call);

    // A sample of this topic whose payload the type support could not read:
    // Fast DDS has dropped it. Counted, with a rate-limited ERR line. Any thread.
    void reportUnreadable();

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
        rememberReader(reader);
        // Fast DDS calls a listener while it holds its reader's lock, and a
        // take from the flow control's resume needs that lock: a notice that
        // finds another take under way leaves the work to it and never waits.
        m_takePending.store(true);
        while (m_takePending.load()) {
            std::unique_lock<std::mutex> lock(m_takeMutex, std::try_to_lock);
            if (!lock.owns_lock()) return;
            m_takePending.store(false);
            takeSome(reader, sample, handle);
        }
    }

    // No data ends the take even when the reader's unread count is above 0:
    // that count includes samples that came ahead of a missing one, which the
    // reader hands out (and notifies again) once the missing one is repaired.
    // A payload the type support cannot read never shows here: Fast DDS drops
    // it inside the take and goes on with the next sample; the type support
    // reports it (reportUnreadable).
    template <typename Reader, typename Sample, typename Handle>
    void takeSome(Reader* reader, Sample& sample, Handle& handle) {
        eprosima::fastdds::dds::SampleInfo info;
        using eprosima::fastrtps::types::ReturnCode_t;
        while (admitted(true)) {
            if (reader->take_next_sample(&sample, &info) != ReturnCode_t::RETCODE_OK) break;
            noteTaken(info);
            if (!info.valid_data) continue;  // a state change without a sample
            samples_.fetch_add(1, std::memory_order_relaxed);
            handle();
        }
    }

    // Every sample taken, with data or not; under the take lock.
    virtual void noteTaken(const eprosima::fastdds::dds::SampleInfo&) {}
    // Unreadable samples reported and not yet matched with the sequence
    // numbers they left out (SubListenerTTEMessage).
    std::atomic<uint64_t> m_unreadableUnmatched{0};

    // True while the queue has room for one more entry of this listener's
    // lane; when it has none and `wait`, the listener is resumed later.
    bool admitted(bool wait);

    // Match notices on standard output; listeners that stay silent pass null.
    const char* m_matchName = nullptr;
    const char* m_topicName = "";
    // Orders have headroom beyond the queue's marks; the heartbeat listener
    // appends nothing and is never held back.
    AppQueueGate::Lane m_lane = AppQueueGate::Messages;
    bool m_gated = true;

private:
    void rememberReader(eprosima::fastdds::dds::DataReader* reader) { m_reader.store(reader); }
    template <typename Other>
    void rememberReader(Other*) {}

    std::shared_ptr<AppQueueGate> m_gate;
    std::atomic<eprosima::fastdds::dds::DataReader*> m_reader{nullptr};
    std::atomic<uint64_t> m_oversized{0};
    common::LogRepeatLimit m_oversizedLimit;
    common::LogRepeatLimit m_incompatibleLimit;
    RateLimitedReport m_lostReport;
    RateLimitedReport m_rejectedReport;
    RateLimitedReport m_unreadableReport;
    RateLimitedReport m_hostRefusedReport;
    QQueue<QByteArray>* m_RcvFromAppQueue = nullptr;
    QMutex* m_RecvFromAppMutex = nullptr;
    QSemaphore* m_pSemRcvFromApp = nullptr;
    std::mutex m_takeMutex;
    // A notice came while another take held m_takeMutex.
    std::atomic<bool> m_takePending{false};
};

// Listener of the service's own "HeartBeatTopic" reader.
class SubListener : public SubListenerBase {
public:
    SubListener() {
        m_matchName = "Subscriber";
        m_topicName = "HeartBeatTopic";
        m_gated = false;
    }
    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;

    HeartBeat hello_;
};

// "TT_CMD": command messages (type 1).
class SubListenerTTECmd : public SubListenerBase {
public:
    SubListenerTTECmd() {
        m_matchName = "SubListenerTTECmd";
        m_topicName = "TT_CMD";
    }
    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;
    // Also called on the host's thread.
    void add_cmd_data(TTECmdData& tte_tt_cmd);

    TTECmdData m_tte_tt_cmd;
};

// "TT_ORDER": order messages (type 6).
class SubListenerTTEOrder : public SubListenerBase {
public:
    SubListenerTTEOrder() {
        m_topicName = "TT_ORDER";
        m_lane = AppQueueGate::Orders;
    }
    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;
    // Also called on the host's thread.
    void add_order_data(TTEOrderData& tte_tt_order);

    TTEOrderData m_tte_tt_order;
};

// "TT_SAMPLE": sample lists (type 2); only the element count is carried.
class SubListenerTTESample : public SubListenerBase {
public:
    SubListenerTTESample() { m_topicName = "TT_SAMPLE"; }
    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;

    TTESampleData tte_sample_data;
};

// "TT_SCHEDULE": schedule lists (type 3).
class SubListenerTTESchedule : public SubListenerBase {
public:
    SubListenerTTESchedule() { m_topicName = "TT_SCHEDULE"; }
    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;

    TTESchedule tte_schedule;
};

// "TT_TT": TT lists (type 4); only the element count is carried.
class SubListenerTTETT : public SubListenerBase {
public:
    SubListenerTTETT() { m_topicName = "TT_TT"; }
    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;

    TTETTData tte_tt_data;
};

// "TT_VIDEO": video messages (type 5).
class SubListenerTTEVideo : public SubListenerBase {
public:
    SubListenerTTEVideo() { m_topicName = "TT_VIDEO"; }
    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;

    TTEVideoData tte_video_data;
};

// "TTE_MSG": messages for a card (type 7).
class SubListenerTTEMessage : public SubListenerBase {
public:
    // The longest payload any card can send: a port-type-3 message loses its
    // 42 bytes of Ethernet, IPv4 and UDP headers and gains an 8-byte address
    // prefix in the card's 1,520-byte frame. Anything longer is refused here
    // rather than waiting in the queue for the card to refuse it.
    static constexpr uint32_t kLargestCardMessage = 1520 + 42 - 8;
    // The longest VL id a message may carry (bytes).
    static constexpr uint32_t kLargestVlid = 255;
    // Payload bytes of the largest sample the service can use on "TTE_MSG".
    static uint32_t largestSampleBytes();

    SubListenerTTEMessage() { m_topicName = "TTE_MSG"; }
    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;
    // Also called on the host's thread. False when a field does not fit the
    // 16 bits of the application message, when the payload is empty or longer
    // than any card can send, or when the queue is at its
    // high-water mark (the host cannot be held back like a DDS writer): nothing
    // is appended then.
    bool add_message_data(TTEMessage& tte_msg);
    // Messages refused for an empty payload so far. Any thread.
    uint64_t emptyRefused() const { return m_emptyRefused.load(std::memory_order_relaxed); }

    TTEMessage m_tte_msg;

protected:
    // The reader refuses a sample larger than largestSampleBytes() as it
    // arrives and says nothing; a reliable reader hands out each writer's
    // samples in the order of their sequence numbers, so the numbers a
    // writer's sample skips since its last one are the samples refused so.
    // They are counted as this sample is taken (an oversized last sample of a
    // writer is counted once that writer's next sample comes).
    void noteTaken(const eprosima::fastdds::dds::SampleInfo& info) override;

private:
    bool queueMessage(TTEMessage& tte_msg);
    // The sequence number each writer's next sample should carry.
    std::map<eprosima::fastrtps::rtps::GUID_t, uint64_t> m_nextFromWriter;
    RateLimitedReport m_refusedReport;
    std::atomic<uint64_t> m_emptyRefused{0};
    common::LogRepeatLimit m_emptyLimit;
    std::atomic<uint64_t> m_narrowRefused{0};
    common::LogRepeatLimit m_narrowLimit;
};

#endif
