/*
 * Listeners that turn samples of the subscribed topics into application messages for the flow
 * control. SubListenerBase holds what they share: the link to the application-to-card queue and
 * its admission gate, and counters and rate-limited reports for lost, rejected, unreadable,
 * oversized and incompatible samples. It also holds appendMessage, which encodes a message, queues
 * it under the lock and then signals the semaphore. Each topic's on_data_available hands takeAll
 * the member sample it reads into and an action that converts that member into a protocol struct
 * and appends it. Card messages are also checked for size, emptiness and 16-bit fields, and the
 * gaps in their sequence numbers are counted per writer.
 */
#include "dds/SubListener.h"

#include <QString>

#include <algorithm>
#include <iostream>
#include <limits>
#include <string>

#include "com/SharedQueueLock.h"
#include "com/log.h"
#include "protocol/protocol.h"
#include "protocol/queue_codec.h"
#include "protocol/topic_payload.h"

using eprosima::fastdds::dds::DataReader;
using eprosima::fastdds::dds::SampleLostStatus;
using eprosima::fastdds::dds::SampleRejectedStatus;
using eprosima::fastdds::dds::SubscriptionMatchedStatus;

namespace {

// Length word of every application message except type 7.
constexpr uint32_t kFixedMsgLen = 4;

// Text up to its first NUL, as the C side of the applications means it.
QString textToNul(const std::string& s) {
    // fromUtf8 on a bare pointer stops at the first NUL, so "ab\0cd" gives "ab".
    return QString::fromUtf8(s.c_str());
}

// The whole text, embedded NULs included.
QString wholeText(const std::string& s) {
    // With the size passed in, "ab\0cd" keeps all five characters.
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

}  // namespace

// ---------------------------------------------------------------------------
// RateLimitedReport

bool RateLimitedReport::due(int count, int& pending) {
    uint64_t events = 0;
    // A negative count is taken as 0. When admitEvents refuses, false is returned and pending is
    // left as it was; otherwise pending gets the number of events it reports.
    if (!admitEvents(static_cast<uint64_t>(std::max(count, 0)), events)) return false;
    pending = static_cast<int>(events);
    return true;
}

// ---------------------------------------------------------------------------
// SubListenerBase

SubListenerBase::~SubListenerBase() {
    // Detaching leaves the gate with no pointer to a destroyed listener.
    if (m_gate) m_gate->detach(this);
}

void SubListenerBase::SetRecvFromAppParam(QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem) {
    // The listener leaves the old queue's gate before switching, so that gate keeps no pointer to
    // a listener now feeding another queue. The new queue's gate is joined at the end, and no gate
    // is joined when pQueue is null.
    if (m_gate) m_gate->detach(this);
    m_RcvFromAppQueue = pQueue;
    m_RecvFromAppMutex = pMutex;
    m_pSemRcvFromApp = psem;
    m_gate = pQueue != nullptr ? AppQueueGate::forQueue(pQueue) : nullptr;
    if (m_gate) m_gate->attach(this);
}

bool SubListenerBase::admitted(bool wait) {
    // With gating off, no gate, or the queue or its mutex not set, everything is admitted.
    // Otherwise the queue's current size is read under its lock together with the gate's decision.
    // With wait set the gate is given this listener, and null otherwise.
    if (!m_gated || !m_gate || m_RcvFromAppQueue == nullptr || m_RecvFromAppMutex == nullptr) return true;
    SharedQueueLock lock(m_RecvFromAppMutex);
    return m_gate->admitLocked(m_RcvFromAppQueue->size(), m_lane, wait ? this : nullptr);
}

bool SubListenerBase::admitFromHost(const char* call) {
    // Host calls never wait. Each refusal counts one event, and a line is logged only when the
    // report is due, carrying how many were refused since the last line.
    if (admitted(false)) return true;
    int pending = 0;
    if (m_hostRefusedReport.due(1, pending))
        LOG_ERR_NOTED_BY(m_hostRefusedReport,
                         "%s refused: the application queue is full (%d refused since the last line)", call,
                         pending);
    return false;
}

void SubListenerBase::leaveQueueGate() {
    if (m_gate) m_gate->detach(this);
}

void SubListenerBase::resumeTaking() {
    // The reader pointer is loaded atomically; while no reader is set, nothing is taken.
    DataReader* reader = m_reader.load();
    if (reader != nullptr) on_data_available(reader);
}

void SubListenerBase::refuseOversized(uint64_t bytes, uint64_t bound) {
    // fetch_add returns the old count, so adding 1 gives the total including this sample.
    // refuseUnseen adds to the same counter.
    const uint64_t count = m_oversized.fetch_add(1, std::memory_order_relaxed) + 1;
    LOG_ERR_LIMITED_BY(m_oversizedLimit,
                       "topic [%s]: sample of %llu bytes refused, larger than the %llu bytes the service can "
                       "use (%llu refused in all)",
                       m_topicName, static_cast<unsigned long long>(bytes),
                       static_cast<unsigned long long>(bound), static_cast<unsigned long long>(count));
}

void SubListenerBase::refuseUnseen(uint64_t count, uint64_t bound) {
    // The whole batch is added at once: 2 samples after 5 earlier refusals logs 7 in all.
    const uint64_t total = m_oversized.fetch_add(count, std::memory_order_relaxed) + count;
    LOG_ERR_LIMITED_BY(m_oversizedLimit,
                       "topic [%s]: %llu samples refused, larger than the %llu bytes the service can use (%llu "
                       "refused in all)",
                       m_topicName, static_cast<unsigned long long>(count), static_cast<unsigned long long>(bound),
                       static_cast<unsigned long long>(total));
}

namespace {

const char* policyName(eprosima::fastdds::dds::QosPolicyId_t id) {
    using namespace eprosima::fastdds::dds;
    // Only the policies listed here are named. Any other id reads as "another policy", and the log
    // line prints its number beside it.
    switch (id) {
        case RELIABILITY_QOS_POLICY_ID:
            return "RELIABILITY";
        case DURABILITY_QOS_POLICY_ID:
            return "DURABILITY";
        case DEADLINE_QOS_POLICY_ID:
            return "DEADLINE";
        case LATENCYBUDGET_QOS_POLICY_ID:
            return "LATENCY_BUDGET";
        case OWNERSHIP_QOS_POLICY_ID:
            return "OWNERSHIP";
        case LIVELINESS_QOS_POLICY_ID:
            return "LIVELINESS";
        case PARTITION_QOS_POLICY_ID:
            return "PARTITION";
        case DESTINATIONORDER_QOS_POLICY_ID:
            return "DESTINATION_ORDER";
        case DATAREPRESENTATION_QOS_POLICY_ID:
            return "DATA_REPRESENTATION";
        case DISABLEPOSITIVEACKS_QOS_POLICY_ID:
            return "DISABLE_POSITIVE_ACKS";
        default:
            return "another policy";
    }
}

}  // namespace

void SubListenerBase::on_requested_incompatible_qos(
    DataReader*, const eprosima::fastdds::dds::RequestedIncompatibleQosStatus& status) {
    // This has its own limit, separate from the other reports. The line names the policy of the
    // last incompatibility and the running total of such writers.
    LOG_ERR_LIMITED_BY(
        m_incompatibleLimit,
        "topic [%s]: a writer does not match the service's reader, incompatible QoS policy %s (id "
        "%u); its samples never reach the service (%d such writers in all)",
        m_topicName, policyName(status.last_policy_id), static_cast<unsigned>(status.last_policy_id),
        static_cast<int>(status.total_count));
}

void SubListenerBase::on_sample_lost(DataReader*, const SampleLostStatus& status) {
    // total_count_change is the number lost since the previous callback, and due folds it into the
    // count printed since the last line.
    int pending = 0;
    if (m_lostReport.due(status.total_count_change, pending))
        LOG_ERR_NOTED_BY(m_lostReport, "topic [%s]: %d samples lost (%d in all)", m_topicName, pending,
                         status.total_count);
}

void SubListenerBase::reportUnreadable() {
    // noteTaken also spends this counter, using it to tell a sequence gap left by an unreadable
    // sample from one left by a refusal.
    m_unreadableUnmatched.fetch_add(1);
    int pending = 0;
    if (m_unreadableReport.due(1, pending))
        LOG_ERR_NOTED_BY(m_unreadableReport, "topic [%s]: %d samples with an unreadable payload dropped",
                         m_topicName, pending);
}

void SubListenerBase::on_sample_rejected(DataReader*, const SampleRejectedStatus& status) {
    int pending = 0;
    // The limiter is asked before the reason is checked, so both kinds of line share one report
    // and its pending count.
    if (!m_rejectedReport.due(status.total_count_change, pending)) return;
    // A full keep-all history refuses samples while the listener is held back;
    // the reliable writer sends them again, so that is back-pressure, not loss.
    if (status.last_reason == eprosima::fastdds::dds::REJECTED_BY_SAMPLES_LIMIT ||
        status.last_reason == eprosima::fastdds::dds::REJECTED_BY_SAMPLES_PER_INSTANCE_LIMIT)
        LOG_MSG_NOTED_BY(
            m_rejectedReport,
            "topic [%s]: reader history full, %d samples refused for now (%d in all); the writer is held "
            "back",
            m_topicName, pending, status.total_count);
    else
        LOG_ERR_NOTED_BY(m_rejectedReport, "topic [%s]: %d samples rejected (%d in all), last reason %d",
                         m_topicName, pending, status.total_count, static_cast<int>(status.last_reason));
}

void SubListenerBase::on_subscription_matched(DataReader*, const SubscriptionMatchedStatus& info) {
    std::string line;
    // matched_ takes total_count on each match and unmatch. When m_matchName is null, nothing is
    // printed.
    if (info.current_count_change == 1) {
        matched_ = info.total_count;
        if (m_matchName) line = std::string(m_matchName) + " matched.\n";
    } else if (info.current_count_change == -1) {
        matched_ = info.total_count;
        if (m_matchName) line = std::string(m_matchName) + " unmatched.\n";
    } else if (m_matchName) {
        line = std::to_string(info.current_count_change) + " " + m_matchName +
               " is not a valid value for SubscriptionMatchedStatus current count change\n";
    }
    // One write per line: several readers may be matched at once on
    // different Fast DDS threads, and piecewise writes would interleave.
    if (!line.empty()) std::cout << line << std::flush;
}

void SubListenerBase::appendMessage(uint32_t msgType, uint32_t msgLen, const QByteArray& body) {
    // All three must be set, because an entry is useful only if the consumer is also told of it
    // through the semaphore.
    if (m_RcvFromAppQueue == nullptr || m_RecvFromAppMutex == nullptr || m_pSemRcvFromApp == nullptr) {
        LOG_ERR("application queue not set, message type %u dropped", msgType);
        return;
    }
    // The message is encoded before the lock is taken, so the lock is held only for the enqueue
    // and the gate update.
    const QByteArray message = encodeAppMessage(msgType, msgLen, body);
    {
        SharedQueueLock lock(m_RecvFromAppMutex);
        m_RcvFromAppQueue->enqueue(message);
        // The gate's account changes under the same lock as the enqueue, so its count moves
        // together with the queue.
        if (m_gate) m_gate->addedLocked(message.size());
    }
    // The semaphore is released once per entry, after the enqueue and outside the lock, so a
    // consumer woken by it finds its entry already queued.
    m_pSemRcvFromApp->release(1);
}

// ---------------------------------------------------------------------------
// Heartbeat: counted only.

void SubListener::on_data_available(DataReader* reader) {
    // The empty action means samples are taken and counted but nothing is queued.
    takeAll(reader, hello_, [] {});
}

// ---------------------------------------------------------------------------
// Commands

void SubListenerTTECmd::on_data_available(DataReader* reader) {
    takeAll(reader, m_tte_tt_cmd, [this] { add_cmd_data(m_tte_tt_cmd); });
}

void SubListenerTTECmd::add_cmd_data(TTECmdData& tte_tt_cmd) {
    // The length word is the fixed 4, not the body size.
    StructTTECmdData cmd;
    cmd.data_len = tte_tt_cmd.data_len();
    cmd.data_type = tte_tt_cmd.data_type();
    cmd.period = tte_tt_cmd.period();
    // Text fields end at their first NUL.
    cmd.vlid = textToNul(tte_tt_cmd.vlid());
    cmd.data_content = textToNul(tte_tt_cmd.data_content());
    appendMessage(MSG_TYPE_TTE_CMD, kFixedMsgLen, encodeCmdBody(cmd));
}

// ---------------------------------------------------------------------------
// Orders

void SubListenerTTEOrder::on_data_available(DataReader* reader) {
    takeAll(reader, m_tte_tt_order, [this] { add_order_data(m_tte_tt_order); });
}

void SubListenerTTEOrder::add_order_data(TTEOrderData& tte_tt_order) {
    StructTTEOrderData order;
    order.cmd = tte_tt_order.cmd();
    order.param1 = tte_tt_order.param1();
    order.param2 = tte_tt_order.param2();
    order.param3 = tte_tt_order.param3();
    appendMessage(MSG_TYPE_TTE_ORDER, kFixedMsgLen, encodeOrderBody(order));
}

// ---------------------------------------------------------------------------
// Sample and TT lists: the flow control ignores them, so only the element
// count travels; every element is written empty with its fixed widths.

void SubListenerTTESample::on_data_available(DataReader* reader) {
    takeAll(reader, tte_sample_data, [this] {
        StructTTESampleData samples;
        // Only the element count is copied: a list of 3 samples becomes 3 default elements with
        // number 3.
        samples.data_list.resize(tte_sample_data.data_list().size());
        samples.number = static_cast<uint32_t>(samples.data_list.size());
        appendMessage(MSG_TYPE_TTE_SAMPLE, kFixedMsgLen, encodeSampleListBody(samples));
    });
}

void SubListenerTTETT::on_data_available(DataReader* reader) {
    takeAll(reader, tte_tt_data, [this] {
        StructTTETTData tt;
        tt.schedule_list.resize(tte_tt_data.schedule_list().size());
        tt.number = static_cast<uint32_t>(tt.schedule_list.size());
        appendMessage(MSG_TYPE_TTE_TT, kFixedMsgLen, encodeTTListBody(tt));
    });
}

// ---------------------------------------------------------------------------
// Schedule lists

void SubListenerTTESchedule::on_data_available(DataReader* reader) {
    takeAll(reader, tte_schedule, [this] {
        StructTTESchedule schedule;
        // Space is reserved for the incoming count, because one element is pushed for each
        // incoming entry.
        schedule.schedule_list.reserve(tte_schedule.schedule_list().size());
        // The cascade switches are not carried; the ext_ fields come from the
        // extension workbook, never from an application.
        for (const TTEScheduleElement& in : tte_schedule.schedule_list()) {
            StructTTEScheduleElement e;
            e.index = in.index();
            e.business_type = textToNul(in.business_type());
            e.udp_port = in.udp_port();
            e.sender_equip = textToNul(in.sender_equip());
            e.sender_ip = textToNul(in.sender_ip());
            e.sender_switchboard = textToNul(in.sender_switchboard());
            e.recver_equip = textToNul(in.recver_equip());
            e.recver_ip = textToNul(in.recver_ip());
            e.recver_switchboard = textToNul(in.recver_switchboard());
            e.msg_type = textToNul(in.msg_type());
            e.msg_len = in.msg_len();
            e.msg_period = in.msg_period();
            e.sender_port_type = in.sender_port_type();
            e.recver_port_type = in.recver_port_type();
            e.vlid = textToNul(in.vlid());
            schedule.schedule_list.push_back(e);
        }
        // number is taken from the list just built, so it matches what is encoded.
        schedule.number = static_cast<uint32_t>(schedule.schedule_list.size());
        appendMessage(MSG_TYPE_TTE_SCHEDULE, kFixedMsgLen, encodeScheduleListBody(schedule));
    });
}

// ---------------------------------------------------------------------------
// Video

void SubListenerTTEVideo::on_data_available(DataReader* reader) {
    takeAll(reader, tte_video_data, [this] {
        StructTTEVideoData video;
        video.data_len = tte_video_data.data_len();
        video.data_type = tte_video_data.data_type();
        video.period = tte_video_data.period();
        // Video text keeps embedded NULs, unlike commands and schedules.
        video.vlid = wholeText(tte_video_data.vlid());
        video.data_content = wholeText(tte_video_data.data_content());
        appendMessage(MSG_TYPE_TTE_VIDEO, kFixedMsgLen, encodeVideoBody(video));
    });
}

// ---------------------------------------------------------------------------
// Messages for a card

void SubListenerTTEMessage::on_data_available(DataReader* reader) {
    // Each taken sample is logged and then checked and queued by queueMessage.
    takeAll(reader, m_tte_msg, [this] {
        LOG_MSG("recive message.  SubListenerTTEMessage, msg len:[%d] tte_msg size:[%d]",
                static_cast<int>(m_tte_msg.msg_len()), static_cast<int>(m_tte_msg.msg().size()));
        queueMessage(m_tte_msg);
    });
}

bool SubListenerTTEMessage::add_message_data(TTEMessage& tte_msg) {
    // This is the host entry. A gate refusal returns false at once, without waiting, and is logged
    // through the rate limit. An admitted message then goes through the same checks as a taken
    // sample.
    if (!admitted(false)) {
        int pending = 0;
        if (m_refusedReport.due(1, pending))
            LOG_ERR_NOTED_BY(
                m_refusedReport,
                "TTE Message refused: the application queue is full (%d refused since the last line)",
                pending);
        return false;
    }
    return queueMessage(tte_msg);
}

void SubListenerTTEMessage::noteTaken(const eprosima::fastdds::dds::SampleInfo& info) {
    // The bound is computed once, on the first call, from the largest card message the service
    // accepts.
    static const uint32_t bound = largestSampleBytes();
    const uint64_t seq = static_cast<uint64_t>(info.sample_identity.sequence_number().to64long());
    // next is 0 for a writer not seen before, because operator[] creates its entry.
    uint64_t& next = m_nextFromWriter[info.sample_identity.writer_guid()];
    // A writer's first sample sets the mark: a writer met late starts past 1.
    if (next != 0 && seq > next) {
        // A sample dropped for an unreadable payload leaves out its number too.
        uint64_t skipped = seq - next;
        // Example: next 7 and seq 10 mean 3 numbers were skipped; with 1 unreadable sample
        // outstanding, the loop spends it and 2 are reported as refused. On failure the weak
        // exchange reloads unreadable, and the loop retries until it has taken min(unreadable,
        // skipped) off or finds 0.
        uint64_t unreadable = m_unreadableUnmatched.load();
        while (unreadable > 0 &&
               !m_unreadableUnmatched.compare_exchange_weak(unreadable, unreadable - std::min(unreadable, skipped))) {
        }
        // unreadable now holds the value the successful exchange replaced, so the amount
        // subtracted here is the amount taken from the counter.
        skipped -= std::min(unreadable, skipped);
        if (skipped > 0) refuseUnseen(skipped, bound);
    }
    // A sample at or below the mark counts nothing, yet it still moves the mark to seq + 1.
    next = seq + 1;
}

uint32_t SubListenerTTEMessage::largestSampleBytes() {
    // The encoded size depends only on lengths, so a vlid of kLargestVlid characters and
    // kLargestCardMessage zero bytes give the largest payload, with the encapsulation header
    // added.
    TTEMessage largest;
    largest.vlid(std::string(kLargestVlid, 'v'));
    largest.msg(std::vector<uint8_t>(kLargestCardMessage));
    return static_cast<uint32_t>(topic_payload::kEncapsulationSize +
                                 TTEMessage::getCdrSerializedSize(largest));
}

bool SubListenerTTEMessage::queueMessage(TTEMessage& tte_msg) {
    // The checks run in this order, and the first that fails refuses the message: size, then
    // emptiness, then each narrowed field.
    if (tte_msg.msg().size() > kLargestCardMessage) {
        refuseOversized(tte_msg.msg().size(), kLargestCardMessage);
        return false;
    }
    // A card cannot send a frame without payload: the other end would read a
    // frame of length 0 as a length error. Refused here, on both inputs.
    if (tte_msg.msg().empty()) {
        const uint64_t count = m_emptyRefused.fetch_add(1, std::memory_order_relaxed) + 1;
        LOG_ERR_LIMITED_BY(m_emptyLimit,
                           "TTE Message refused: empty payload, tte_index[%u], port[%u], porttype[%u], "
                           "vlid[%s] (%llu refused in all)",
                           tte_msg.tte_index(), tte_msg.port(), tte_msg.porttype(), tte_msg.vlid().c_str(),
                           static_cast<unsigned long long>(count));
        return false;
    }
    // The application message holds these in 16 bits; a wrapped port or card
    // number would send the payload somewhere else, so such a message is refused.
    const struct {
        const char* name;
        uint32_t value;
    } narrowed[] = {{"tte_index", tte_msg.tte_index()},
                    {"port", tte_msg.port()},
                    {"porttype", tte_msg.porttype()},
                    {"msg_len", tte_msg.msg_len()}};
    // Example: port 70000 is over 65535, so the message is refused and the log line names port. A
    // message that fails several fields is logged for the first one only.
    for (const auto& f : narrowed) {
        if (f.value > std::numeric_limits<uint16_t>::max()) {
            const uint64_t count = m_narrowRefused.fetch_add(1, std::memory_order_relaxed) + 1;
            LOG_ERR_LIMITED_BY(
                m_narrowLimit,
                "TTE Message dropped: %s %u does not fit 16 bits, vlid [%s] (%llu refused in all)", f.name,
                f.value, tte_msg.vlid().c_str(), static_cast<unsigned long long>(count));
            return false;
        }
    }

    StructTTEMessage msg;
    msg.tte_index = static_cast<uint16_t>(tte_msg.tte_index());
    msg.port = static_cast<uint16_t>(tte_msg.port());
    msg.porttype = static_cast<uint16_t>(tte_msg.porttype());
    // msg_len is copied from its own field, not from msg().size().
    msg.msg_len = static_cast<uint16_t>(tte_msg.msg_len());
    msg.msg = bytesOf(tte_msg.msg());
    msg.send_type = static_cast<uint16_t>(tte_msg.send_type());  // read by nobody; kept as the low half
    msg.vlid = textToNul(tte_msg.vlid());
    const QByteArray body = encodeMessageBody(msg);
    // Unlike the other message types, the length word here is the size of the encoded body.
    appendMessage(MSG_TYPE_TTE_MESSAGE, static_cast<uint32_t>(body.size()), body);
    return true;
}
