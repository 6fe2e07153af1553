#include "dds/TTEMsgSubscriber.h"

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "com/log.h"
#include "dds/HeartBeatPubSubTypes.h"
#include "protocol/TTECmdDataPubSubTypes.h"
#include "protocol/TTEMessagePubSubTypes.h"
#include "protocol/TTEOrderDataPubSubTypes.h"
#include "protocol/TTESampleDataPubSubTypes.h"
#include "protocol/TTESchedulePubSubTypes.h"
#include "protocol/TTETTDataPubSubTypes.h"
#include "protocol/TTEVideoDataPubSubTypes.h"
#include "protocol/topic_payload.h"

using namespace eprosima::fastdds::dds;

namespace {

// Room for a reliable writer's whole burst (its default history of 5,000
// samples) while the receive thread is busy; the kernel caps it at its
// net.core.rmem_max.
constexpr uint32_t kListenSocketBufferSize = 8u << 20;
// Below this cap a writer's burst overflows the UDP socket, and every lost
// sample waits for the writer's repair: a writer fell to about 5k samples/s.
constexpr uint64_t kLeastUdpReceiveBuffer = 4u << 20;
// The "TTE_MSG" history: Fast DDS's default depth of a keep-all reader; the
// payloads are allocated as they are first needed.
constexpr int32_t kMessageHistorySamples = 5000;
constexpr int32_t kMessageHistoryAllocated = 100;

// A UDP port no socket of this host holds at the moment, or 0.
uint16_t freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

uint64_t kernelReceiveBufferMax() {
    std::ifstream f("/proc/sys/net/core/rmem_max");
    uint64_t v = 0;
    return f >> v ? v : 0;
}

// "TTEMessage" as the service reads it: no sample larger than the largest
// message a card can send. The "TTE_MSG" reader keeps its history in
// payloads of this size, so Fast DDS refuses a larger sample when its first
// fragment arrives, before any of it is stored, and tells its writer to pass
// over it (the writer is not held back by it). The listener counts it when
// it takes that writer's next sample (SubListenerTTEMessage).
class BoundedMessageType : public TTEMessagePubSubType {
public:
    BoundedMessageType() { m_typeSize = SubListenerTTEMessage::largestSampleBytes(); }
};

// The type support of a topic as the service reads it: a payload that cannot
// be read is reported by the topic's listener. Fast DDS drops such a sample
// inside the take and hands out the next one, so the take never shows it.
template <typename Base>
class ReportingType : public Base {
public:
    explicit ReportingType(SubListenerBase& listener) : m_listener(listener) {}
    bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override {
        if (Base::deserialize(payload, data)) return true;
        m_listener.reportUnreadable();
        return false;
    }

private:
    SubListenerBase& m_listener;
};

}  // namespace

DomainParticipantQos TTEMsgSubscriber::participantQosFor(uint64_t receiveBufferMax) {
    DomainParticipantQos pqos;
    pqos.name("Participant_sub");
    pqos.transport().listen_socket_buffer_size = kListenSocketBufferSize;
    if (receiveBufferMax < kLeastUdpReceiveBuffer) return pqos;
    // UDP only: over the shared-memory transport every sample cost the writer
    // and this receive thread a wake-up each (both sleeping in futex calls),
    // and a writer in another process mostly held about 7k samples/s where UDP
    // on the loopback held 75-90k. Its port queue of 512 datagrams also
    // overflows behind a burst, and a lone order lost there waits for its
    // writer's next periodic heartbeat (3 s). Applications on this host reach
    // the service over the loopback instead.
    pqos.transport().use_builtin_transports = false;
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    udp->receiveBufferSize = kListenSocketBufferSize;
    pqos.transport().user_transports.push_back(udp);
    return pqos;
}

DomainParticipantQos TTEMsgSubscriber::defaultParticipantQos() {
    return participantQosFor(kernelReceiveBufferMax());
}

TTEMsgSubscriber::TTEMsgSubscriber()
    : QThread(nullptr),
      _stop(false),
      participant_(nullptr),
      subscriber_(nullptr),
      topic_(nullptr),
      topic_tt_schedule(nullptr),
      topic_tt_tt(nullptr),
      topic_tt_cmd(nullptr),
      topic_tt_video(nullptr),
      topic_tt_sample(nullptr),
      topic_tt_order(nullptr),
      topic_tt_msg(nullptr),
      reader_(nullptr),
      m_readers{},
      type_(new ReportingType<HeartBeatPubSubType>(listener_)),
      type_tte_schedule(new ReportingType<TTESchedulePubSubType>(listener_tte_schedule)),
      type_tte_tt(new ReportingType<TTETTDataPubSubType>(listener_tte_tt)),
      type_tte_sample(new ReportingType<TTESampleDataPubSubType>(listener_tte_sample)),
      type_tte_cmd(new ReportingType<TTECmdDataPubSubType>(listener_tte_cmd)),
      type_tte_video(new ReportingType<TTEVideoDataPubSubType>(listener_tte_video)),
      type_tte_order(new ReportingType<TTEOrderDataPubSubType>(listener_tte_order)),
      type_tte_message(new ReportingType<BoundedMessageType>(listener_tte_msg)),
      m_RcvFromAppQueue(nullptr),
      m_RecvFromAppMutex(nullptr),
      m_pSemRcvFromApp(nullptr) {}

TTEMsgSubscriber::~TTEMsgSubscriber() {
    // The flow control resumes held-back listeners on its own thread; none
    // may reach a reader that is being deleted.
    for (SubListenerBase* l : std::initializer_list<SubListenerBase*>{
             &listener_, &listener_tte_schedule, &listener_tte_tt, &listener_tte_cmd, &listener_tte_sample,
             &listener_tte_video, &listener_tte_order, &listener_tte_msg})
        l->leaveQueueGate();
    // Readers first: they hold the member listeners, and Fast DDS refuses to
    // delete a subscriber, topic or participant that still has dependents.
    for (DataReader*& r : m_readers) {
        if (r != nullptr && subscriber_ != nullptr) subscriber_->delete_datareader(r);
        r = nullptr;
    }
    reader_ = nullptr;
    if (participant_ != nullptr) {
        for (Topic** t : {&topic_, &topic_tt_schedule, &topic_tt_tt, &topic_tt_msg, &topic_tt_cmd,
                          &topic_tt_order, &topic_tt_video, &topic_tt_sample}) {
            if (*t != nullptr) participant_->delete_topic(*t);
            *t = nullptr;
        }
        if (subscriber_ != nullptr) participant_->delete_subscriber(subscriber_);
        subscriber_ = nullptr;
        DomainParticipantFactory::get_instance()->delete_participant(participant_);
        participant_ = nullptr;
    }
}

bool TTEMsgSubscriber::init(bool use_env, QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem) {
    m_RcvFromAppQueue = pQueue;
    m_RecvFromAppMutex = pMutex;
    m_pSemRcvFromApp = psem;

    // Every listener has its queue before any reader can call it.
    for (SubListenerBase* l : std::initializer_list<SubListenerBase*>{
             &listener_, &listener_tte_schedule, &listener_tte_tt, &listener_tte_cmd, &listener_tte_sample,
             &listener_tte_video, &listener_tte_order, &listener_tte_msg}) {
        l->parentPointer = this;
        l->SetRecvFromAppParam(pQueue, pMutex, psem);
    }

    DomainParticipantFactory* factory = DomainParticipantFactory::get_instance();
    const uint64_t receiveBufferMax = kernelReceiveBufferMax();
    DomainParticipantQos pqos = participantQosFor(receiveBufferMax);
    if (!use_env && receiveBufferMax < kLeastUdpReceiveBuffer)
        LOG_MSG("DDS input over shared memory and UDP: net.core.rmem_max is %llu bytes, below the %llu "
                "a writer's burst needs over UDP alone; floods from applications may be slow",
                static_cast<unsigned long long>(receiveBufferMax),
                static_cast<unsigned long long>(kLeastUdpReceiveBuffer));
    if (use_env) {
        factory->load_profiles();
        factory->get_default_participant_qos(pqos);
    }
    participant_ = factory->create_participant(0, pqos, nullptr, StatusMask::all());
    if (participant_ == nullptr) return false;

    type_.register_type(participant_);
    type_tte_schedule.register_type(participant_);
    type_tte_tt.register_type(participant_);
    type_tte_sample.register_type(participant_);
    type_tte_cmd.register_type(participant_);
    type_tte_video.register_type(participant_);
    type_tte_order.register_type(participant_);
    type_tte_message.register_type(participant_);

    SubscriberQos sqos = SUBSCRIBER_QOS_DEFAULT;
    if (use_env) sqos = participant_->get_default_subscriber_qos();
    subscriber_ = participant_->create_subscriber(sqos, nullptr, StatusMask::all());
    if (subscriber_ == nullptr) return false;

    TopicQos tqos = TOPIC_QOS_DEFAULT;
    if (use_env) tqos = participant_->get_default_topic_qos();
    const struct {
        Topic** topic;
        const char* name;
        TypeSupport* type;
    } topics[] = {
        {&topic_, "HeartBeatTopic", &type_},
        {&topic_tt_schedule, "TT_SCHEDULE", &type_tte_schedule},
        {&topic_tt_tt, "TT_TT", &type_tte_tt},
        {&topic_tt_msg, "TTE_MSG", &type_tte_message},
        {&topic_tt_cmd, "TT_CMD", &type_tte_cmd},
        {&topic_tt_order, "TT_ORDER", &type_tte_order},
        {&topic_tt_video, "TT_VIDEO", &type_tte_video},
        {&topic_tt_sample, "TT_SAMPLE", &type_tte_sample},
    };
    for (const auto& t : topics) {
        *t.topic =
            participant_->create_topic(t.name, t.type->get_type_name(), tqos, nullptr, StatusMask::all());
        if (*t.topic == nullptr) return false;
    }

    DataReaderQos rqos = DATAREADER_QOS_DEFAULT;
    rqos.reliability().kind = RELIABLE_RELIABILITY_QOS;
    rqos.history().kind = KEEP_ALL_HISTORY_QOS;
    rqos.endpoint() = RTPSEndpointQos();
    rqos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE;
    // Every reader keeps its own copy of each sample. Fast DDS's default
    // lends a reader a bounded type's samples (orders, say) straight from the
    // writer's shared memory; the reader acknowledges a sample once it holds
    // it, the writer may then reuse that memory, and a sample the listener
    // had not yet taken was dropped in the take with nothing but "no data" to
    // show: orders went missing on a busy machine.
    rqos.data_sharing().off();
    if (use_env) subscriber_->get_default_datareader_qos(rqos);
    // Messages for a card: payloads of the largest usable sample, allocated
    // as needed up to the history's limit and reused, so a held-back reader
    // holds at most kMessageHistorySamples of them whatever its writers send.
    DataReaderQos messageQos = rqos;
    if (!use_env) {
        messageQos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::PREALLOCATED_MEMORY_MODE;
        messageQos.resource_limits().max_samples = kMessageHistorySamples;
        messageQos.resource_limits().allocated_samples = kMessageHistoryAllocated;
    }

    const struct {
        Topic* topic;
        SubListenerBase* listener;
    } readers[] = {
        {topic_, &listener_},
        {topic_tt_schedule, &listener_tte_schedule},
        {topic_tt_tt, &listener_tte_tt},
        {topic_tt_cmd, &listener_tte_cmd},
        {topic_tt_msg, &listener_tte_msg},
        {topic_tt_order, &listener_tte_order},
        {topic_tt_video, &listener_tte_video},
        {topic_tt_sample, &listener_tte_sample},
    };
    static_assert(sizeof(readers) / sizeof(readers[0]) == std::tuple_size<decltype(m_readers)>::value,
                  "one reader slot per topic");
    // Orders get a socket and a receive thread of their own. A flooding
    // writer held back at the queue's mark keeps sending repairs that the full
    // reader refuses, and the shared socket overflows (thousands of datagrams
    // a minute); an order dropped there would wait for its writer's next
    // periodic heartbeat, seconds, while a stop must act at once.
    DataReaderQos orderQos = rqos;
    if (!use_env && orderQos.endpoint().unicast_locator_list.empty()) {
        eprosima::fastrtps::rtps::Locator_t own;  // any address: every interface, as the participant's
        own.kind = LOCATOR_KIND_UDPv4;
        own.port = freeUdpPort();
        if (own.port != 0) orderQos.endpoint().unicast_locator_list.push_back(own);
    }
    for (size_t i = 0; i < m_readers.size(); ++i) {
        const bool orders = readers[i].topic == topic_tt_order;
        const DataReaderQos& qos = orders ? orderQos : (readers[i].topic == topic_tt_msg ? messageQos : rqos);
        reader_ =
            subscriber_->create_datareader(readers[i].topic, qos, readers[i].listener, StatusMask::all());
        // Another socket may have taken the port meanwhile: the participant's then.
        if (reader_ == nullptr && orders && !orderQos.endpoint().unicast_locator_list.empty())
            reader_ = subscriber_->create_datareader(readers[i].topic, rqos, readers[i].listener,
                                                     StatusMask::all());
        m_readers[i] = reader_;
        if (reader_ == nullptr) return false;
    }
    return true;
}

DataReader* TTEMsgSubscriber::readerOf(const std::string& topicName) const {
    return subscriber_ != nullptr ? subscriber_->lookup_datareader(topicName) : nullptr;
}

void TTEMsgSubscriber::startLienter() {
    _stop = false;
}

void TTEMsgSubscriber::stop() {
    _stop = true;
}
