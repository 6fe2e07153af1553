#include "dds/TTEMsgSubscriber.h"

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include "dds/HeartBeatPubSubTypes.h"
#include "protocol/TTECmdDataPubSubTypes.h"
#include "protocol/TTEMessagePubSubTypes.h"
#include "protocol/TTEOrderDataPubSubTypes.h"
#include "protocol/TTESampleDataPubSubTypes.h"
#include "protocol/TTESchedulePubSubTypes.h"
#include "protocol/TTETTDataPubSubTypes.h"
#include "protocol/TTEVideoDataPubSubTypes.h"

using namespace eprosima::fastdds::dds;

namespace {

constexpr uint32_t kListenSocketBufferSize = 200000;

}  // namespace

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
      type_(new HeartBeatPubSubType()),
      type_tte_schedule(new TTESchedulePubSubType()),
      type_tte_tt(new TTETTDataPubSubType()),
      type_tte_sample(new TTESampleDataPubSubType()),
      type_tte_cmd(new TTECmdDataPubSubType()),
      type_tte_video(new TTEVideoDataPubSubType()),
      type_tte_order(new TTEOrderDataPubSubType()),
      type_tte_message(new TTEMessagePubSubType()),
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
    DomainParticipantQos pqos;
    pqos.name("Participant_sub");
    pqos.transport().listen_socket_buffer_size = kListenSocketBufferSize;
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
    if (use_env) subscriber_->get_default_datareader_qos(rqos);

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
    for (size_t i = 0; i < m_readers.size(); ++i) {
        reader_ =
            subscriber_->create_datareader(readers[i].topic, rqos, readers[i].listener, StatusMask::all());
        m_readers[i] = reader_;
        if (reader_ == nullptr) return false;
    }
    return true;
}

void TTEMsgSubscriber::startLienter() {
    _stop = false;
}

void TTEMsgSubscriber::stop() {
    _stop = true;
}
