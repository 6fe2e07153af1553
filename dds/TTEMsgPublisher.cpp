/*
 * Sends the card records that other threads put on a shared queue out to the host, running on its
 * own thread. init creates a Fast DDS participant, publisher, the topics "TTERcvRawMsg",
 * "TTERcvRawMsg2" and "TTELog" and a writer for each, and init_net and RegisterDataCallback set
 * the multicast endpoint and an optional callback. startLienter then blocks: every 50 ms drainOnce
 * empties the queue, turns each record into a UDP datagram record (up to four per datagram) and a
 * callback message, and sends log records to the log writer instead. stop, from any thread, ends
 * the loop.
 */
#include "dds/TTEMsgPublisher.h"

#include <QDateTime>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include "com/SharedQueueLock.h"
#include "com/log.h"
#include "dds/HeartBeatPubSubTypes.h"
#include "protocol/TTELogPubSubTypes.h"
#include "protocol/TTERcvRawDataPubSubTypes.h"
#include "protocol/queue_codec.h"

using namespace eprosima::fastdds::dds;

namespace {

// The loop sleeps this long before each drain, so a record can wait about this long before it is
// handled.
constexpr unsigned long kPollPeriodMs = 50;
// A datagram is closed after every fourth record and after the last one: ten records give
// datagrams of 4, 4 and 2, unless a size split comes first.
constexpr int kRecordsPerDatagram = 4;

uint32_t nowSeconds() {
    return static_cast<uint32_t>(QDateTime::currentSecsSinceEpoch());
}

// A byte read as a signed 8-bit value and widened, as the wire and the
// callback carry the card and data-type bytes.
uint32_t widenSigned(int8_t v) {
    // 0xFF is read as -1 and becomes 0xFFFFFFFF; 0x05 stays 5.
    return static_cast<uint32_t>(static_cast<int32_t>(v));
}

// Two digits per byte, high nibble first: the bytes 0x0A 0xFF give "0aff", and an empty array
// gives an empty string.
std::string lowerHex(const QByteArray& data) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(static_cast<size_t>(data.size()) * 2);
    for (const char c : data) {
        const auto b = static_cast<uint8_t>(c);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

}  // namespace

// All three writers share this listener. matched_ takes total_count, which counts every match ever
// made and not the current ones, and firstConnected_ is set at the first match and never cleared
// here.
void TTEMsgPublisher::PubListener::on_publication_matched(DataWriter*, const PublicationMatchedStatus& info) {
    if (info.current_count_change == 1) {
        firstConnected_ = true;
        matched_ = info.total_count;
        std::printf("TTEMsgPublisher matched.\n");
    } else if (info.current_count_change == -1) {
        matched_ = info.total_count;
        std::printf("TTEMsgPublisher unmatched.\n");
    } else {
        std::printf(
            "%d TTEMsgPublisher is not a valid value for PublicationMatchedStatus current count change\n",
            info.current_count_change);
    }
    std::fflush(stdout);
}

TTEMsgPublisher::TTEMsgPublisher()
    : QThread(nullptr),
      type_(new HeartBeatPubSubType()),
      raw_msg_type_(new TTERcvRawDataPubSubType()),
      log_type_(new TTELogPubSubType()) {}

// Entities are deleted children first (writers, then the publisher and topics, then the
// participant), because Fast DDS refuses to delete an entity that still holds others. The endpoint
// is stopped last, which also covers a loop that never ended.
TTEMsgPublisher::~TTEMsgPublisher() {
    if (publisher_ != nullptr) {
        for (DataWriter** w : {&writer_, &writer2_, &log_writer_}) {
            if (*w != nullptr) publisher_->delete_datawriter(*w);
            *w = nullptr;
        }
    }
    if (participant_ != nullptr) {
        if (publisher_ != nullptr) participant_->delete_publisher(publisher_);
        publisher_ = nullptr;
        for (Topic** t : {&raw_msg_topic_, &raw_msg_topic2_, &log_topic_}) {
            if (*t != nullptr) participant_->delete_topic(*t);
            *t = nullptr;
        }
        DomainParticipantFactory::get_instance()->delete_participant(participant_);
        participant_ = nullptr;
    }
    m_udp.stop();
}

// The queue pointers are stored before anything can fail. A false return comes at the first entity
// that could not be created; those made before it stay, and the destructor deletes them. With
// use_env the loaded profile's default QoS replaces the whole participant QoS, including the name.
bool TTEMsgPublisher::init(bool use_env, QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem) {
    m_SendToAppQueue = pQueue;
    m_SendToAppMutex = pMutex;
    m_pSemSendTo = psem;

    DomainParticipantFactory* factory = DomainParticipantFactory::get_instance();
    DomainParticipantQos pqos = PARTICIPANT_QOS_DEFAULT;
    pqos.name("Participant_pub");
    if (use_env) {
        factory->load_profiles();
        factory->get_default_participant_qos(pqos);
    }
    participant_ = factory->create_participant(0, pqos, nullptr, StatusMask::all());
    if (participant_ == nullptr) return false;

    type_.register_type(participant_);
    raw_msg_type_.register_type(participant_);
    log_type_.register_type(participant_);

    PublisherQos pubqos = PUBLISHER_QOS_DEFAULT;
    if (use_env) pubqos = participant_->get_default_publisher_qos();
    publisher_ = participant_->create_publisher(pubqos, nullptr, StatusMask::all());
    if (publisher_ == nullptr) return false;

    TopicQos tqos = TOPIC_QOS_DEFAULT;
    if (use_env) tqos = participant_->get_default_topic_qos();
    raw_msg_topic_ = participant_->create_topic("TTERcvRawMsg", raw_msg_type_.get_type_name(), tqos, nullptr,
                                                StatusMask::all());
    if (raw_msg_topic_ == nullptr) return false;
    raw_msg_topic2_ = participant_->create_topic("TTERcvRawMsg2", raw_msg_type_.get_type_name(), tqos,
                                                 nullptr, StatusMask::all());
    if (raw_msg_topic2_ == nullptr) return false;
    log_topic_ =
        participant_->create_topic("TTELog", log_type_.get_type_name(), tqos, nullptr, StatusMask::all());
    if (log_topic_ == nullptr) return false;

    DataWriterQos wqos = DATAWRITER_QOS_DEFAULT;
    wqos.endpoint() = RTPSEndpointQos();
    wqos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
    // With use_env the publisher's default writer QoS replaces the whole of wqos, including the
    // dynamic reusable history memory set just above.
    if (use_env) publisher_->get_default_datawriter_qos(wqos);

    writer_ = publisher_->create_datawriter(raw_msg_topic_, wqos, &listener_, StatusMask::all());
    if (writer_ == nullptr) return false;
    writer2_ = publisher_->create_datawriter(raw_msg_topic2_, wqos, &listener_, StatusMask::all());
    if (writer2_ == nullptr) return false;
    log_writer_ = publisher_->create_datawriter(log_topic_, wqos, &listener_, StatusMask::all());
    if (log_writer_ == nullptr) return false;
    return true;
}

// These values are only stored; startLienter reads them when it starts the endpoint, so this must
// come first.
void TTEMsgPublisher::init_net(const std::string& localip, const std::string& groupip, uint16_t groupport) {
    m_localip = localip;
    m_groupip = groupip;
    m_groupport = groupport;
}

void TTEMsgPublisher::RegisterDataCallback(DataCallback callback) {
    m_data_callback = callback;
}

// Any thread. The loop sees stop_ within one poll period; the extra permit is taken by the next
// drain.
void TTEMsgPublisher::stop() {
    stop_ = true;
    if (m_pSemSendTo != nullptr) m_pSemSendTo->release(1);
    // The endpoint stops when the loop ends (or with the object), so that
    // what the last cycle built before the stop is still sent.
    if (!m_looping.load()) m_udp.stop();
}

// Blocks the calling thread until stop. m_looping is set before the endpoint starts, so a stop
// that arrives meanwhile leaves stopping the endpoint to this loop.
void TTEMsgPublisher::startLienter() {
    // Its result is logged by the endpoint; a sender that failed to start
    // refuses every batch, which the loop logs, and the callbacks go on.
    m_looping.store(true);
    m_udp.start(m_localip, m_groupip, m_groupport, false);
    // stop_ is never cleared here: a stop that came before the loop holds.
    int left = 0;
    while (!stop_) {
        QThread::msleep(kPollPeriodMs);
        if (stop_) break;
        // left is above zero only when a stop broke off the last drain partway through its
        // records.
        left = drainOnce();
    }
    if (m_SendToAppQueue != nullptr && m_SendToAppMutex != nullptr) {
        SharedQueueLock lock(m_SendToAppMutex);
        // Records queued after the last drain are counted as lost too.
        left += m_SendToAppQueue->size();
    }
    // Records a stop leaves behind never reach the host: a loss, not a remark.
    if (left > 0) LOG_ERR("raw-data publisher stopped: %d records not handled at stop", left);
    // The datagrams handed over go out before the endpoint stops; the I/O
    // thread sends a batch in well under this bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Waits until the endpoint has sent or failed every datagram handed to it, or one second has
    // passed, whichever comes first.
    while (m_udp.sentDatagrams() + m_udp.failedDatagrams() < m_handedDatagrams &&
           std::chrono::steady_clock::now() < deadline)
        QThread::msleep(1);
    m_udp.stop();
    m_looping.store(false);
}

// Returns the number of records taken from the queue but left unhandled because a stop came; it is
// 0 otherwise.
int TTEMsgPublisher::drainOnce() {
    // Producers release the semaphore per record or batch and nobody waits on
    // it; take what has piled up so its count stays bounded.
    if (m_pSemSendTo != nullptr) {
        const int permits = m_pSemSendTo->available();
        // Reading the count and then acquiring exactly that many never blocks, and permits
        // released in between are left for the next cycle.
        if (permits > 0) m_pSemSendTo->tryAcquire(permits);
    }

    QList<QByteArray> records;
    if (m_SendToAppQueue != nullptr && m_SendToAppMutex != nullptr) {
        SharedQueueLock lock(m_SendToAppMutex);
        // The swap takes the whole queue and leaves it empty, so the lock covers only the swap and
        // not the encoding.
        records.swap(*m_SendToAppQueue);
    }

    std::vector<bytes> finished;
    bytes current;
    const int n = records.size();
    int handled = n;
    for (int i = 1; i <= n; ++i) {
        const size_t before = current.size();
        // The record is appended first and cut back if it overflowed. Log and empty records add no
        // bytes but still count toward the four per datagram.
        publish(records.at(i - 1), current);
        if (current.size() > udp::kMaxDatagram) {
            // Close the datagram before this record rather than lose it; a
            // record too large for any datagram is dropped from the multicast.
            auto& content = *current.data();
            std::vector<uint8_t> record(content.begin() + static_cast<std::ptrdiff_t>(before), content.end());
            content.resize(before);
            if (record.size() > udp::kMaxDatagram) {
                LOG_ERR_LIMITED_BY(m_oversizeLines,
                                   "raw-data record of %zu bytes exceeds the UDP limit, not sent",
                                   record.size());
            } else {
                closeDatagram(current, finished);
                // The spilled record starts a new datagram that still closes on the four-record
                // count: if record 3 spills, the next datagram holds records 3 and 4.
                current = bytes(std::make_shared<std::vector<uint8_t>>(std::move(record)));
            }
        }
        // A stop is seen between two records: the one in hand, with its
        // callback, is done, and what is built so far still goes out.
        const bool stopping = stop_.load() && i < n;
        if (i % kRecordsPerDatagram == 0 || i == n || stopping) closeDatagram(current, finished);
        if (stopping) {
            // With ten records and a stop seen at record 3, the call returns 7.
            handled = i;
            break;
        }
    }
    records.clear();

    if (!finished.empty()) {
        // Only a batch the endpoint accepts counts toward the wait in startLienter; a refused
        // batch is logged at a limited rate and dropped.
        if (m_udp.send(finished))
            m_handedDatagrams += finished.size();
        else
            LOG_MSG_LIMITED_BY(m_batchRefusedLines,
                               "Pellick send raw data to app 999999999999999999999999999999  failed! ");
    }
    ++m_cycles;
    return n - handled;
}

void TTEMsgPublisher::closeDatagram(bytes& current, std::vector<bytes>& finished) {
    // An empty datagram, such as one holding only log records, is never queued.
    if (current.size() > 0) finished.push_back(current);
    current = bytes();
}

bool TTEMsgPublisher::publish(const QByteArray& data, bytes& raw_bytes) {
    // An empty record is logged at a limited rate and skipped; nothing is appended and the
    // callback is not called.
    if (data.isEmpty()) {
        LOG_ERR_LIMITED_BY(
            m_emptyRecordLines,
            "Pellick send raw data to app 999999999999999999999999999999  QByteArray data size is 0! ");
        return true;
    }
    const CardRecord record = decodeCardRecord(data);
    const auto card = static_cast<int8_t>(record.card);
    const auto dataType = static_cast<int8_t>(record.dataType);
    const StructTTEMessage& msg = record.msg;

    // Log records go only to the log writer: they never reach a datagram or the callback, and a
    // missing writer or failed write is logged at a limited rate.
    if (record.dataType == CARD_RECORD_LOG) {
        logMsg.tte_index(widenSigned(card));
        logMsg.port(msg.port);
        logMsg.porttype(msg.porttype);
        logMsg.msg_len(msg.msg_len);
        logMsg.data_time(nowSeconds());
        logMsg.msg(std::string(msg.msg.constData(), static_cast<size_t>(msg.msg.size())));
        if (log_writer_ == nullptr || !log_writer_->write(&logMsg))
            LOG_MSG_LIMITED_BY(m_logWriteLines,
                               "Pellick send raw data to app 999999999999999999999999999999  failed! ");
        return false;
    }

    const std::vector<uint8_t> payload(msg.msg.begin(), msg.msg.end());
    // Seven 32-bit fields in order (card, sender index, port, port type, data type, length, time),
    // then the payload; the length comes from the record, not from the payload's size.
    raw_bytes << widenSigned(card) << uint32_t{msg.tte_index} << uint32_t{msg.port} << uint32_t{msg.porttype}
              << widenSigned(dataType) << uint32_t{msg.msg_len} << nowSeconds();
    raw_bytes << payload;

    // The callback is loaded once, so one registered meanwhile applies only from the next record
    // on.
    const DataCallback callback = m_data_callback.load();
    if (callback != nullptr) {
        TTERcvRawMessage message;
        // A card byte read as -1 becomes 65535 here.
        message.tte_index(static_cast<uint16_t>(card));
        message.sender_tte_index(msg.tte_index);
        message.sender_tte_port(msg.port);
        message.sender_tte_porttype(msg.porttype);
        message.data_type(static_cast<uint16_t>(dataType));
        message.dst_vlid(0);
        message.src_vlid(0);
        message.data_len(msg.msg_len);
        message.data_time(nowSeconds());
        message.ext_info(lowerHex(msg.msg));
        message.data().raw_data(payload);
        // Catching everything keeps a throwing callback from ending the drain or the loop; the
        // error is logged at a limited rate.
        try {
            callback(message);
        } catch (const std::exception& e) {
            LOG_ERR_LIMITED_BY(m_callbackLines, "data callback threw: %s", e.what());
        } catch (...) {
            LOG_ERR_LIMITED_BY(m_callbackLines, "data callback threw");
        }
    }
    return true;
}
