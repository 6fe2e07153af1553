/*
 * Runs the heartbeat service on a Qt thread. init builds one participant on domain 0 with three
 * registered types, one publisher, three topics and three writers, and all three writers report to
 * listener_. startLienter then makes a timer on the publisher's thread, and each timeout calls
 * IntervalTimeout. Each cycle writes the heartbeat, reads the card drivers and writes the card
 * state, then reads the flow control and the queue lengths and writes the service state. Both
 * states are also handed to the registered callbacks. The destructor releases the Fast DDS
 * entities, contained ones before their containers.
 */
#include "dds/HeartBeatPublisher.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include "com/log.h"
#include "control/MsgFlowControl.h"
#include "dds/HeartBeatPubSubTypes.h"
#include "com/SharedQueueLock.h"
#include "pci/PCI_DMA_Driver.h"
#include "protocol/TTECardStatePubSubTypes.h"
#include "protocol/TTEServiceStatePubSubTypes.h"
#include "tte/TTEDriver.h"

using namespace eprosima::fastdds::dds;

namespace {

// The heartbeat index counts up to this value and then wraps: after 99999 the next index written
// is 0.
constexpr uint32_t kLastIndex = 99999;
// This is the pause between the three writes of one cycle. The thread sleeps through it, so one
// cycle keeps the event loop busy for at least 20 ms.
constexpr unsigned long kStepMs = 10;

// The cast cuts the seconds since the epoch to 32 bits.
uint32_t nowSeconds() {
    return static_cast<uint32_t>(QDateTime::currentSecsSinceEpoch());
}

// If the queue or the mutex is not set, the queue counts as empty. Otherwise its size is read
// under the queue's lock.
uint32_t queueLength(QQueue<QByteArray>* queue, QMutex* mutex) {
    if (queue == nullptr || mutex == nullptr) return 0;
    SharedQueueLock lock(mutex);
    return static_cast<uint32_t>(queue->size());
}

// A host callback must not take the publisher's thread down with it.
template <typename Callback, typename Sample>
void callHost(Callback callback, Sample& sample, const char* what) {
    // With no callback registered there is nothing to do. Any exception the callback throws is
    // logged by kind and dropped, so the rest of the cycle still runs.
    if (callback == nullptr) return;
    try {
        callback(sample);
    } catch (const std::exception& e) {
        LOG_ERR("%s callback threw: %s", what, e.what());
    } catch (...) {
        LOG_ERR("%s callback threw", what);
    }
}

}  // namespace

void HeartBeatPublisher::PubListener::on_publication_matched(DataWriter*,
                                                             const PublicationMatchedStatus& info) {
    // One listener serves all three writers, so these lines and counts cover whichever writer
    // matched. matched_ takes the status's total_count. Once firstConnected_ is set here, this
    // code never clears it.
    if (info.current_count_change == 1) {
        matched_ = info.total_count;
        firstConnected_ = true;
        std::printf("HeartBeatPublisher matched.\n");
    } else if (info.current_count_change == -1) {
        matched_ = info.total_count;
        std::printf("HeartBeatPublisher unmatched.\n");
    } else {
        std::printf(
            "%d HeartBeatPublisher is not a valid value for PublicationMatchedStatus current count change\n",
            info.current_count_change);
    }
    // Flushed so that each line appears at once even when stdout is buffered.
    std::fflush(stdout);
}

// Each TypeSupport takes ownership of the PubSubType object it is given.
HeartBeatPublisher::HeartBeatPublisher(std::vector<std::shared_ptr<TTEDriver> >* pCard,
                                       MsgFlowControl* pControl)
    : QThread(nullptr),
      m_pControl(pControl),
      type_(new HeartBeatPubSubType()),
      type_card_state(new TTECardStatePubSubType()),
      type_service_state(new TTEServiceStatePubSubType()),
      m_pDriver(pCard) {
    // Direct: stop() posts nothing to the publisher's thread.
    connect(this, &HeartBeatPublisher::sigStop, this, &HeartBeatPublisher::slotStop, Qt::DirectConnection);
}

// m_timer.exchange ensures the timer is freed only once, whether the thread's finished handler or
// this destructor reaches it first.
HeartBeatPublisher::~HeartBeatPublisher() {
    // Normally gone with the publisher's thread; left only when startLienter
    // ran on the destroying thread itself.
    delete m_timer.exchange(nullptr);

    // Fast DDS refuses to delete an entity that still contains others or is still in use. The
    // order is therefore writers, then the publisher, then the topics the writers used, then the
    // participant. Each pointer is checked for null, so a publisher that init built only in part
    // releases just what was made.
    if (publisher_ != nullptr) {
        for (DataWriter** w : {&writer_, &writer_card_state, &writer_service_state}) {
            if (*w != nullptr) publisher_->delete_datawriter(*w);
            *w = nullptr;
        }
    }
    if (participant_ != nullptr) {
        if (publisher_ != nullptr) participant_->delete_publisher(publisher_);
        publisher_ = nullptr;
        for (Topic** t : {&topic_, &topic_card_state, &topic_service_state}) {
            if (*t != nullptr) participant_->delete_topic(*t);
            *t = nullptr;
        }
        DomainParticipantFactory::get_instance()->delete_participant(participant_);
        participant_ = nullptr;
    }
}

bool HeartBeatPublisher::init(bool use_env, QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem) {
    // A set participant marks an earlier call, finished or not. In that case the call returns
    // false and leaves the earlier entities and queue pointers as they were.
    if (participant_ != nullptr) {
        LOG_ERR("heartbeat publisher initialised twice, second init refused");
        return false;
    }
    // The queue and its mutex supply the service state's recv_queue_number in each cycle.
    m_SendToAppQueue = pQueue;
    m_SendToAppMutex = pMutex;
    m_pSemSendTo = psem;
    // The cycle raises the index before writing, so the first heartbeat sent carries 1. The cycle
    // also replaces this message text before the first write.
    hello_.index(0);
    hello_.message("HeartBeat");

    DomainParticipantFactory* factory = DomainParticipantFactory::get_instance();
    DomainParticipantQos pqos = PARTICIPANT_QOS_DEFAULT;
    pqos.name("Participant_pub");
    // With use_env, load_profiles runs first, and then the factory's default QoS replaces pqos as
    // a whole, including the name set above.
    if (use_env) {
        factory->load_profiles();
        factory->get_default_participant_qos(pqos);
    }
    participant_ = factory->create_participant(0, pqos, nullptr, StatusMask::all());
    if (participant_ == nullptr) return false;

    // Each type is registered under the same name that its topic gives as its type name below;
    // create_topic needs the type registered under that name.
    if (type_.register_type(participant_, "HeartBeat") != ReturnCode_t::RETCODE_OK) return false;
    if (type_card_state.register_type(participant_, "TTECardState") != ReturnCode_t::RETCODE_OK) return false;
    if (type_service_state.register_type(participant_, "TTEServiceState") != ReturnCode_t::RETCODE_OK)
        return false;

    PublisherQos pubqos = PUBLISHER_QOS_DEFAULT;
    if (use_env) pubqos = participant_->get_default_publisher_qos();
    publisher_ = participant_->create_publisher(pubqos, nullptr, StatusMask::all());
    if (publisher_ == nullptr) return false;

    TopicQos tqos = TOPIC_QOS_DEFAULT;
    if (use_env) tqos = participant_->get_default_topic_qos();
    // All three topics use the same topic QoS.
    topic_ = participant_->create_topic("HeartBeatTopic", "HeartBeat", tqos, nullptr, StatusMask::all());
    if (topic_ == nullptr) return false;
    topic_card_state =
        participant_->create_topic("TTECardStateTopic", "TTECardState", tqos, nullptr, StatusMask::all());
    if (topic_card_state == nullptr) return false;
    topic_service_state = participant_->create_topic("TTEServiceStateTopic", "TTEServiceState", tqos, nullptr,
                                                     StatusMask::all());
    if (topic_service_state == nullptr) return false;

    DataWriterQos wqos = DATAWRITER_QOS_DEFAULT;
    // This memory policy allocates payload memory as samples need it. With use_env, the
    // publisher's default writer QoS replaces wqos as a whole, including this setting.
    wqos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE;
    if (use_env) publisher_->get_default_datawriter_qos(wqos);

    // Every writer reports to the same listener_, so a match on any of the three opens the cycle's
    // gate.
    writer_ = publisher_->create_datawriter(topic_, wqos, &listener_, StatusMask::all());
    if (writer_ == nullptr) return false;
    writer_card_state = publisher_->create_datawriter(topic_card_state, wqos, &listener_, StatusMask::all());
    if (writer_card_state == nullptr) return false;
    writer_service_state =
        publisher_->create_datawriter(topic_service_state, wqos, &listener_, StatusMask::all());
    return writer_service_state != nullptr;
}

void HeartBeatPublisher::SetRecvFromAppParam(QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem) {
    m_RcvFromAppQueue = pQueue;
    m_RecvFromAppMutex = pMutex;
    m_pSemRcvFromApp = psem;
    // The gate is looked up for this queue so that each cycle can add the entries the flow control
    // holds outside it. With no queue there is no gate, and inHand counts as 0.
    m_RcvFromAppGate = pQueue != nullptr ? AppQueueGate::forQueue(pQueue) : nullptr;
}

void HeartBeatPublisher::RegisterCardStateCallback(CardStateCallback callback) {
    // This is an atomic store, and each cycle loads the pointer afresh just before calling it.
    m_cs_callback = callback;
}

void HeartBeatPublisher::RegisterServiceStateCallback(ServiceStateCallback callback) {
    m_ss_callback = callback;
}

void HeartBeatPublisher::stop() {
    // stop_ is atomic, so any thread may set it while a cycle runs. The direct connection runs the
    // empty slotStop on the calling thread.
    stop_ = true;
    emit sigStop();
}

void HeartBeatPublisher::startLienter() {
    // A repeated call finds the timer already made and returns, so the thread never gets a second
    // timer.
    if (m_timer.load() != nullptr) return;
    // The timer lives as long as this thread's event loop, stop() or not: the
    // owner quits the thread, and the timer goes with it, on this thread.
    connect(
        QThread::currentThread(), &QThread::finished, this, [this] { delete m_timer.exchange(nullptr); },
        Qt::DirectConnection);
    // The timer has no parent and is made on the current thread, so it belongs to the publisher's
    // thread and its timeouts run IntervalTimeout there. The finished handler above deletes it,
    // not a Qt parent.
    auto* timer = new QTimer();
    timer->setInterval(interval_milisecond);
    connect(timer, &QTimer::timeout, this, &HeartBeatPublisher::IntervalTimeout);
    // The timer is stored before it starts, so the finished handler and the destructor can find it
    // even before the first timeout.
    m_timer = timer;
    timer->start();
}

// This is only the target of sigStop, and it does nothing.
void HeartBeatPublisher::slotStop() {}

void HeartBeatPublisher::IntervalTimeout() {
    // Only cycles before any match are skipped. After a first match firstConnected_ stays set, so
    // later cycles publish even while matched_ is 0.
    if (!listener_.firstConnected_ && listener_.matched_ <= 0) {
        LOG_MSG("~~~~~~~~~~~~~~~~~~~~~ could not send heatbeat msg.");
        return;
    }

    hello_.message("service_heartbeat");
    // The index steps once per published cycle: 5 becomes 6, and 99999 becomes 0.
    const uint32_t next = hello_.index() + 1;
    hello_.index(next > kLastIndex ? 0 : next);
    // A missing or failed writer only logs; the card and service states are still read and sent.
    if (writer_ == nullptr || !writer_->write(&hello_))
        LOG_ERR("~~~~~~~~~~~~~~~~~~~~~ send heatbeat msg faile.");

    // Each state is read right before its write and stamped with the current second, so the stamp
    // is the time of the read.
    QThread::msleep(kStepMs);
    ReadCardState();
    cdState.state_time(nowSeconds());
    if (writer_card_state != nullptr) writer_card_state->write(&cdState);
    // The callback receives the same sample that was just written.
    callHost(m_cs_callback.load(), cdState, "card state");

    QThread::msleep(kStepMs);
    ReadServiceState();
    ssState.tte_time(nowSeconds());
    if (writer_service_state != nullptr) writer_service_state->write(&ssState);
    callHost(m_ss_callback.load(), ssState, "service state");
}

void HeartBeatPublisher::ReadCardState() {
    if (m_pDriver == nullptr) return;
    std::array<TTECardStateElement, 8>& elements = cdState.card();
    // Only the first eight drivers fill the eight elements. An element past the driver count, or
    // one whose driver is null, keeps what earlier cycles wrote into it.
    const size_t n = std::min(m_pDriver->size(), elements.size());
    for (size_t i = 0; i < n; ++i) {
        TTEDriver* card = (*m_pDriver)[i].get();
        if (card == nullptr) continue;
        TTECardStateElement& e = elements[i];
        // Identity fields are set before the card's threads start and never change.
        e.tte_index(static_cast<uint16_t>(card->m_TTE_PCI_Address.toInt()));
        e.ip(card->m_TTE_IP.toUtf8().toStdString());
        // Values wider than 16 bits lose their high bits in these casts.
        e.port(static_cast<uint16_t>(card->m_TTE_Port));
        e.state(static_cast<uint16_t>(card->m_TTE_State.load()));
        e.work_mode(static_cast<uint16_t>(card->m_TTE_WorkMode.load()));
        // Counts kept with each table swap; never a walk over a table being replaced.
        e.schedule_table_length(static_cast<uint16_t>(card->routeTableSize()));
        e.tt_table_length(static_cast<uint16_t>(card->ttTableSize()));
        e.sample_table_length(static_cast<uint16_t>(card->sampleRowCount()));
        // When a count is not available, the element keeps the last number published.
        if (const auto threads = card->ttVlThreadCount()) e.tt_vl_number(static_cast<uint16_t>(*threads));
        if (const auto threads = card->sampleVlThreadCount())
            e.sample_vl_number(static_cast<uint16_t>(*threads));
        int present = card->m_TTEPCI_present.load();
        // A card that reads all ones has left the bus, whatever bring-up said.
        if (present != 0) {
            // A flag of 1 on a card that reads all ones is published as 0; the card's own flag is
            // left unchanged.
            const PCI_DMA_Driver* pci = card->m_PCIDriver.load();
            if (pci != nullptr && pci->reads_all_ones()) present = 0;
        }
        e.pci_tte_present(static_cast<uint16_t>(present));
        if (present != 0) {
            // 0 means the card closed since the flag was read: keep the last number.
            const unsigned long id = card->get_pci_device_id();
            if (id != 0) e.pci_device_id(static_cast<uint32_t>(id));
        }
    }
}

void HeartBeatPublisher::ReadServiceState() {
    // Without flow control, the state and work mode keep their last published values.
    if (m_pControl != nullptr) {
        ssState.state(static_cast<uint16_t>(m_pControl->m_state.load()));
        ssState.work_mode(static_cast<uint16_t>(m_pControl->m_work_mode.load()));
    }
    // recv_queue_number carries the length of the queue toward the applications.
    ssState.recv_queue_number(queueLength(m_SendToAppQueue, m_SendToAppMutex));
    // The backlog includes the entry the flow control is working on.
    const int inHand = m_RcvFromAppGate ? m_RcvFromAppGate->inHand.load(std::memory_order_relaxed) : 0;
    // send_queue_number is the length of the application-to-card queue plus the entry in hand: 3
    // queued and 1 in hand give 4.
    ssState.send_queue_number(queueLength(m_RcvFromAppQueue, m_RecvFromAppMutex) + static_cast<uint32_t>(inHand));
}
