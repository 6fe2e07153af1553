// Heartbeat and state reports: the match notices and the gate, the heartbeat
// index, the card and service reports with their callbacks, samples read in
// another participant, the cycle period, and shut-down of the cycle timer.
//
// The test's main thread never runs a Qt event loop: every threaded test also
// shows that cycles need only the publisher's own thread.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QMutex>
#include <QQueue>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include "control/AppQueueGate.h"
#include "control/MsgFlowControl.h"
#include "dds/HeartBeatPubSubTypes.h"
#include "dds/HeartBeatPublisher.h"
#include "k7sim.h"
#include "pci/PCI_DMA_Driver.h"
#include "com/SharedQueueLock.h"
#include "protocol/TTECardStatePubSubTypes.h"
#include "protocol/TTEServiceStatePubSubTypes.h"
#include "support/log_capture.h"
#include "support/netns_guard.h"
#include "support/wait_until.h"
#include "tte/TTEDriver.h"
#include "tte/TTEWorkerThread.h"

namespace {

using namespace std::chrono_literals;
using testsupport::waitUntil;
namespace dds = eprosima::fastdds::dds;
using Clock = std::chrono::steady_clock;

const std::string kCouldNotSend = "MSG: " + std::string(21, '~') + " could not send heatbeat msg.";
const std::string kSendFailed = "ERR: " + std::string(21, '~') + " send heatbeat msg faile.";

class QtApplication : public ::testing::Environment {
public:
    void SetUp() override {
        if (QCoreApplication::instance() == nullptr) m_app = new QCoreApplication(m_argc, m_argv);
    }
    void TearDown() override {
        delete m_app;
        m_app = nullptr;
    }

private:
    int m_argc = 1;
    char m_name[16] = "test_heartbeat";
    char* m_argv[2] = {m_name, nullptr};
    QCoreApplication* m_app = nullptr;
};
const ::testing::Environment* const kQtApplication = ::testing::AddGlobalTestEnvironment(new QtApplication);

uint32_t nowSeconds() {
    return static_cast<uint32_t>(QDateTime::currentSecsSinceEpoch());
}

// ---- the host's callbacks: plain functions, so what they see is global ----

struct Reports {
    std::mutex mutex;
    std::vector<TTECardState> cards;
    std::vector<Clock::time_point> cardTimes;
    std::vector<TTEServiceState> services;
    std::vector<size_t> cardsAtService;  // card reports seen when each service report came
    std::atomic<int> serviceDelayMs{0};

    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        cards.clear();
        cardTimes.clear();
        services.clear();
        cardsAtService.clear();
        serviceDelayMs = 0;
    }
    size_t cardCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return cards.size();
    }
    size_t serviceCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return services.size();
    }
    TTECardState lastCard() {
        std::lock_guard<std::mutex> lock(mutex);
        return cards.empty() ? TTECardState() : cards.back();
    }
    TTEServiceState lastService() {
        std::lock_guard<std::mutex> lock(mutex);
        return services.empty() ? TTEServiceState() : services.back();
    }
};
Reports g_reports;

void onCardState(TTECardState& state) {
    std::lock_guard<std::mutex> lock(g_reports.mutex);
    g_reports.cards.push_back(state);
    g_reports.cardTimes.push_back(Clock::now());
}

void onServiceState(TTEServiceState& state) {
    {
        std::lock_guard<std::mutex> lock(g_reports.mutex);
        g_reports.services.push_back(state);
        g_reports.cardsAtService.push_back(g_reports.cards.size());
    }
    if (const int ms = g_reports.serviceDelayMs.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void throwingCardState(TTECardState&) {
    throw std::runtime_error("host failure");
}

std::shared_ptr<TTEDriver> makeCard(int index) {
    auto card = std::make_shared<TTEDriver>(index);
    card->InitTTEAddress(QString::number(index + 1), QString("10.1.0.%1").arg(index + 1), 7000 + index);
    return card;
}

void expectEmptySlot(const TTECardStateElement& e, size_t slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    EXPECT_EQ(e.tte_index() + e.state() + e.work_mode() + e.schedule_table_length() + e.tt_table_length() +
                  e.tt_vl_number() + e.sample_table_length() + e.sample_vl_number() + e.port() +
                  e.pci_tte_present(),
              0);
    EXPECT_EQ(e.pci_device_id(), 0u);
    EXPECT_EQ(e.ip(), "");
}

// ---- fixture: a publisher with its flow control, queues and card list ----

class HeartBeatTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK();
        g_reports.reset();
        m_pub = std::make_unique<HeartBeatPublisher>(&m_cards, &m_control);
        ASSERT_TRUE(m_pub->init(false, &m_cardQueue, &m_cardMutex, &m_cardSem));
        m_pub->SetRecvFromAppParam(&m_appQueue, &m_appMutex, &m_appSem);
        m_pub->RegisterCardStateCallback(&onCardState);
        m_pub->RegisterServiceStateCallback(&onServiceState);
    }

    void TearDown() override {
        if (m_pub) m_pub->stop();
        stopThread();
        m_pub.reset();
        g_reports.reset();
    }

    // As the service does it: a plain QThread whose started() reaches the entry slot.
    void startThread(int intervalMs) {
        m_pub->interval_milisecond = intervalMs;
        m_pub->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::started, m_pub.get(), &HeartBeatPublisher::startLienter);
        m_thread.start();
    }

    void stopThread() {
        if (!m_thread.isRunning()) return;
        m_thread.quit();
        EXPECT_TRUE(m_thread.wait(10000)) << "heartbeat thread did not end";
    }

    // What a matched reader does to the writers' listener.
    void openGate() {
        dds::PublicationMatchedStatus status;
        status.current_count_change = 1;
        status.current_count = 1;
        status.total_count = 1;
        m_pub->listener_.on_publication_matched(m_pub->writer_, status);
    }

    std::vector<std::shared_ptr<TTEDriver> > m_cards;
    MsgFlowControl m_control{&m_cards};
    QQueue<QByteArray> m_cardQueue, m_appQueue;
    QMutex m_cardMutex, m_appMutex;
    QSemaphore m_cardSem{0}, m_appSem{0};
    std::unique_ptr<HeartBeatPublisher> m_pub;
    QThread m_thread;
};

// ---- match notices ----

TEST(HeartBeatListener, PrintsEachMatchNoticeAndTheGateStaysOpenOnceMatched) {
    struct Step {
        int change, total;
        const char* notice;
        int matched;
    };
    const Step steps[] = {
        {1, 1, "HeartBeatPublisher matched.\n", 1},
        {-1, 1, "HeartBeatPublisher unmatched.\n", 1},
        {0, 1,
         "0 HeartBeatPublisher is not a valid value for PublicationMatchedStatus current count change\n", 1},
        {1, 2, "HeartBeatPublisher matched.\n", 2},
        {2, 5,
         "2 HeartBeatPublisher is not a valid value for PublicationMatchedStatus current count change\n", 2},
    };
    HeartBeatPublisher::PubListener listener;
    for (const Step& s : steps) {
        dds::PublicationMatchedStatus status;
        status.current_count_change = s.change;
        status.total_count = s.total;
        testing::internal::CaptureStdout();
        listener.on_publication_matched(nullptr, status);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), s.notice);
        EXPECT_EQ(listener.matched_.load(), s.matched) << "after change " << s.change;
        EXPECT_TRUE(listener.firstConnected_.load());
    }
}

// ---- the gate ----

TEST_F(HeartBeatTest, WithoutAReaderEveryTickLogsAndNothingIsPublishedOrCalledBack) {
    testsupport::LogCapture log;
    startThread(20);
    ASSERT_TRUE(waitUntil([&] { return log.count(kCouldNotSend) >= 5; })) << log.text();
    stopThread();
    EXPECT_EQ(g_reports.cardCount(), 0u);
    EXPECT_EQ(g_reports.serviceCount(), 0u);
    EXPECT_EQ(m_pub->hello_.index(), 0u);
    EXPECT_EQ(m_pub->hello_.message(), "HeartBeat");
    EXPECT_EQ(m_pub->listener_.matched_.load(), 0);
}

// ---- the heartbeat index, cycle by cycle on the test thread ----

TEST_F(HeartBeatTest, IndexStartsAtOneAndWrapsToZeroAfter99999) {
    testsupport::LogCapture log;
    openGate();
    const std::pair<uint32_t, uint32_t> steps[] = {{0, 1}, {1, 2}, {99998, 99999}, {99999, 0}, {0, 1}};
    for (const auto& [before, after] : steps) {
        m_pub->hello_.index(before);
        m_pub->IntervalTimeout();
        EXPECT_EQ(m_pub->hello_.index(), after) << "after " << before;
        EXPECT_EQ(m_pub->hello_.message(), "service_heartbeat");
    }
    EXPECT_EQ(log.count(kSendFailed), 0) << log.text();
    EXPECT_EQ(log.count(kCouldNotSend), 0);
    EXPECT_EQ(g_reports.cardCount(), 5u);
    EXPECT_EQ(g_reports.serviceCount(), 5u);
}

// ---- the card report ----

struct SlotCase {
    const char* name;
    int cards;
};

class CardSlots : public HeartBeatTest, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(CardSlots, EachCardOfTheListFillsItsSlotAndTheRestStayEmpty) {
    const int n = GetParam().cards;
    for (int i = 0; i < n; ++i) m_cards.push_back(makeCard(i));
    openGate();
    m_pub->IntervalTimeout();
    m_pub->IntervalTimeout();  // and the cycles go on
    ASSERT_EQ(g_reports.cardCount(), 2u);
    const TTECardState report = g_reports.lastCard();
    for (size_t slot = 0; slot < 8; ++slot) {
        const TTECardStateElement& e = report.card()[slot];
        if (static_cast<int>(slot) >= n) {
            expectEmptySlot(e, slot);
            continue;
        }
        SCOPED_TRACE("slot " + std::to_string(slot));
        EXPECT_EQ(static_cast<size_t>(e.tte_index()), slot + 1);
        EXPECT_EQ(e.ip(), "10.1.0." + std::to_string(slot + 1));
        EXPECT_EQ(static_cast<size_t>(e.port()), 7000 + slot);
        EXPECT_EQ(e.state(), TTE_CARD_STATE_ON);
        EXPECT_EQ(e.work_mode(), TTE_CARD_MODE_MONITOR);
        EXPECT_EQ(e.pci_tte_present(), 0);
        EXPECT_EQ(e.pci_device_id(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, CardSlots,
                         ::testing::Values(SlotCase{"no_card", 0}, SlotCase{"three_cards", 3},
                                           SlotCase{"eight_cards", 8}, SlotCase{"nine_cards", 9}),
                         [](const ::testing::TestParamInfo<SlotCase>& info) { return info.param.name; });

TEST_F(HeartBeatTest, TableCountsStateAndModeOfACard) {
    m_cards.push_back(makeCard(0));
    TTEDriver& card = *m_cards[0];
    TTERouteTable routes;
    for (int i = 1; i <= 5; ++i) routes.insert(QString("0x000%1").arg(i), StructTTEScheduleElement{});
    card.setRouteTable(routes);
    TTETTTable tt;
    for (const char* vl : {"0x0001", "0x0002", "0x0003"}) tt.insert(vl, {StructTTETTElement{}});
    tt.insert("", {StructTTETTElement{}, StructTTETTElement{}});  // the best-effort rows
    card.setTTTable(tt);
    card.setSampleRows({StructTTESampleElement{}, StructTTESampleElement{}});
    card.m_TTE_State = TTE_CARD_STATE_SAMPLE_SET;
    card.m_TTE_WorkMode = TTE_CARD_MODE_INTERACTIVE;
    card.m_TTE_Port = 70000;  // reported in 16 bits
    // A card whose senders do not exist yet leaves the thread counts alone.
    m_pub->cdState.card()[0].tt_vl_number(7);
    m_pub->cdState.card()[0].sample_vl_number(9);

    openGate();
    m_pub->IntervalTimeout();
    const TTECardStateElement e = g_reports.lastCard().card()[0];
    EXPECT_EQ(e.schedule_table_length(), 5);
    EXPECT_EQ(e.tt_table_length(), 4);
    EXPECT_EQ(e.sample_table_length(), 2);
    EXPECT_EQ(e.tt_vl_number(), 7);
    EXPECT_EQ(e.sample_vl_number(), 9);
    EXPECT_EQ(e.state(), TTE_CARD_STATE_SAMPLE_SET);
    EXPECT_EQ(e.work_mode(), TTE_CARD_MODE_INTERACTIVE);
    EXPECT_EQ(e.port(), 70000 & 0xFFFF);
}

// A real card on the software card: index 1, card number 2.
TEST_F(HeartBeatTest, ACardThatClosesKeepsItsDeviceIdAndReportsItsVlThreads) {
    k7sim_reset(K7SIM_DEFAULT_BOARDS);
    PCI_DMA_Driver::setReadyPollIntervalForTests(2ms);
    m_cards.push_back(makeCard(1));
    TTEDriver& card = *m_cards[0];
    {
        TTEWorkerThread cardThread;
        cardThread.start(&card, &TTEDriver::startLienter);
        ASSERT_TRUE(waitUntil([&] { return card.m_TTEPCI_present.load() == 1; }));

        TTERouteTable routes;
        TTETTTable tt;
        for (const char* vl : {"0x0001", "0x0002"}) {
            StructTTEScheduleElement r{};
            r.vlid = vl;
            r.msg_type = "TT";
            r.msg_period = 100;
            r.ext_send_port = 5;
            r.sender_port_type = 7;
            routes.insert(vl, r);
            StructTTETTElement row{};
            row.vlid = vl;
            row.data = QByteArray(64, '\x11');
            tt.insert(vl, {row});
        }
        card.setRouteTable(routes);
        card.setTTTable(tt);
        card.SetTTData();
        ASSERT_TRUE(waitUntil([&] { return card.ttVlThreadCount() == 2; }));

        openGate();
        m_pub->IntervalTimeout();
        TTECardStateElement e = g_reports.lastCard().card()[0];
        EXPECT_EQ(e.tte_index(), 2);
        EXPECT_EQ(e.pci_tte_present(), 1);
        EXPECT_EQ(e.pci_device_id(), 2u);
        EXPECT_EQ(e.tt_vl_number(), 2);
        EXPECT_EQ(e.sample_vl_number(), 0);

        card.stop();
        m_pub->IntervalTimeout();
        e = g_reports.lastCard().card()[0];
        EXPECT_EQ(e.pci_tte_present(), 0);
        EXPECT_EQ(e.pci_device_id(), 2u) << "the last card number is kept";
        cardThread.quit();
    }
}

// ---- the service report ----

TEST_F(HeartBeatTest, ServiceReportCarriesFlowStateAndBothQueueLengths) {
    m_control.m_state = 2;
    m_control.m_work_mode = 3;
    {
        SharedQueueLock lock(&m_cardMutex);
        for (int i = 0; i < 3; ++i) m_cardQueue.enqueue(QByteArray(4, 'c'));
    }
    {
        SharedQueueLock lock(&m_appMutex);
        for (int i = 0; i < 2; ++i) m_appQueue.enqueue(QByteArray(4, 'a'));
    }
    const uint32_t t0 = nowSeconds();
    openGate();
    m_pub->IntervalTimeout();
    const uint32_t t1 = nowSeconds();
    const TTEServiceState s = g_reports.lastService();
    EXPECT_EQ(s.state(), 2);
    EXPECT_EQ(s.work_mode(), 3);
    EXPECT_EQ(s.recv_queue_number(), 3u) << "card-to-application queue";
    EXPECT_EQ(s.send_queue_number(), 2u) << "application-to-card queue";
    EXPECT_GE(s.tte_time(), t0);
    EXPECT_LE(s.tte_time(), t1);
    const uint32_t cardTime = g_reports.lastCard().state_time();
    EXPECT_GE(cardTime, t0);
    EXPECT_LE(cardTime, t1);

    // The entry the flow control has taken out and works on is backlog too.
    std::shared_ptr<AppQueueGate> gate = AppQueueGate::forQueue(&m_appQueue);
    gate->inHand.store(1);
    m_pub->IntervalTimeout();
    EXPECT_EQ(g_reports.lastService().send_queue_number(), 3u) << "with the entry in hand";
    gate->inHand.store(0);
}

TEST_F(HeartBeatTest, AThrowingCallbackIsLoggedAndTheCycleGoesOn) {
    testsupport::LogCapture log;
    m_pub->RegisterCardStateCallback(&throwingCardState);
    openGate();
    m_pub->IntervalTimeout();
    EXPECT_EQ(log.count("card state callback threw: host failure"), 1) << log.text();
    EXPECT_EQ(g_reports.serviceCount(), 1u);
}

// ---- callbacks while cycles run ----

TEST_F(HeartBeatTest, ACallbackRegisteredMidRunIsCalledFromTheNextCycleOn) {
    m_pub->RegisterServiceStateCallback(nullptr);
    openGate();
    startThread(30);
    ASSERT_TRUE(waitUntil([] { return g_reports.cardCount() >= 2; }));
    const size_t atRegistration = g_reports.cardCount();
    m_pub->RegisterServiceStateCallback(&onServiceState);
    ASSERT_TRUE(waitUntil([] { return g_reports.serviceCount() >= 4; }));
    {
        std::lock_guard<std::mutex> lock(g_reports.mutex);
        // The cycle under way may already make the call; the next one must.
        EXPECT_GE(g_reports.cardsAtService.front(), atRegistration);
        EXPECT_LE(g_reports.cardsAtService.front(), atRegistration + 1);
        for (size_t i = 1; i < g_reports.cardsAtService.size(); ++i)
            EXPECT_EQ(g_reports.cardsAtService[i], g_reports.cardsAtService[i - 1] + 1)
                << "a cycle was skipped";
    }
    // Null switches the call off.
    m_pub->RegisterCardStateCallback(nullptr);
    const size_t cardsAfter = g_reports.cardCount() + 1;  // at most one cycle was under way
    const size_t services = g_reports.serviceCount();
    ASSERT_TRUE(waitUntil([&] { return g_reports.serviceCount() >= services + 3; }));
    EXPECT_LE(g_reports.cardCount(), cardsAfter);
}

// ---- real readers in another participant ----

class ReportReader {
public:
    ReportReader()
        : m_hbType(new HeartBeatPubSubType()),
          m_cardType(new TTECardStatePubSubType()),
          m_serviceType(new TTEServiceStatePubSubType()) {
        auto* factory = dds::DomainParticipantFactory::get_instance();
        dds::DomainParticipantQos pqos = dds::PARTICIPANT_QOS_DEFAULT;
        pqos.name("heartbeat_test_reader");
        m_participant = factory->create_participant(0, pqos);
        if (m_participant == nullptr) return;
        m_subscriber = m_participant->create_subscriber(dds::SUBSCRIBER_QOS_DEFAULT);
        if (m_subscriber == nullptr) return;
        m_heartbeat = makeReader(m_hbType, "HeartBeatTopic");
        m_card = makeReader(m_cardType, "TTECardStateTopic");
        m_service = makeReader(m_serviceType, "TTEServiceStateTopic");
    }
    ~ReportReader() {
        if (m_participant == nullptr) return;
        m_participant->delete_contained_entities();
        dds::DomainParticipantFactory::get_instance()->delete_participant(m_participant);
    }
    bool ok() const { return m_heartbeat != nullptr && m_card != nullptr && m_service != nullptr; }

    bool take(HeartBeat& out) { return takeFrom(m_heartbeat, &out); }
    bool take(TTECardState& out) { return takeFrom(m_card, &out); }
    bool take(TTEServiceState& out) { return takeFrom(m_service, &out); }

private:
    dds::DataReader* makeReader(dds::TypeSupport& type, const char* topicName) {
        type.register_type(m_participant);
        dds::Topic* topic =
            m_participant->create_topic(topicName, type.get_type_name(), dds::TOPIC_QOS_DEFAULT);
        if (topic == nullptr) return nullptr;
        dds::DataReaderQos qos = dds::DATAREADER_QOS_DEFAULT;
        qos.reliability().kind = dds::RELIABLE_RELIABILITY_QOS;
        qos.history().kind = dds::KEEP_ALL_HISTORY_QOS;
        return m_subscriber->create_datareader(topic, qos);
    }
    static bool takeFrom(dds::DataReader* reader, void* out) {
        dds::SampleInfo info;
        return reader->take_next_sample(out, &info) == ReturnCode_t::RETCODE_OK && info.valid_data;
    }

    dds::TypeSupport m_hbType, m_cardType, m_serviceType;
    dds::DomainParticipant* m_participant = nullptr;
    dds::Subscriber* m_subscriber = nullptr;
    dds::DataReader* m_heartbeat = nullptr;
    dds::DataReader* m_card = nullptr;
    dds::DataReader* m_service = nullptr;
};

TEST_F(HeartBeatTest, AReaderInAnotherParticipantOpensTheGateAndReadsAllThreeReports) {
    testsupport::LogCapture log;
    m_cards.push_back(makeCard(0));
    m_cards.push_back(makeCard(1));
    m_cards[1]->m_TTE_State = TTE_CARD_STATE_TT_SET;
    m_control.m_work_mode = 4;
    startThread(50);
    ASSERT_TRUE(waitUntil([&] { return log.contains(kCouldNotSend); }));

    ReportReader reader;
    ASSERT_TRUE(reader.ok());
    std::vector<HeartBeat> beats;
    TTECardState cards;
    TTEServiceState service;
    bool gotCards = false, gotService = false;
    ASSERT_TRUE(waitUntil(
        [&] {
            HeartBeat hb;
            while (reader.take(hb)) beats.push_back(hb);
            gotCards = gotCards || reader.take(cards);
            gotService = gotService || reader.take(service);
            return beats.size() >= 3 && gotCards && gotService;
        },
        20s))
        << beats.size() << " heartbeats, card report " << gotCards << ", service report " << gotService;

    EXPECT_TRUE(m_pub->listener_.firstConnected_.load());
    for (size_t i = 0; i < beats.size(); ++i) {
        EXPECT_EQ(beats[i].message(), "service_heartbeat");
        EXPECT_GE(beats[i].index(), 1u);
        // A sample may be replaced before it is delivered; the order holds.
        if (i > 0) {
            EXPECT_GT(beats[i].index(), beats[i - 1].index());
        }
    }
    EXPECT_EQ(cards.card()[0].tte_index(), 1);
    EXPECT_EQ(cards.card()[0].ip(), "10.1.0.1");
    EXPECT_EQ(cards.card()[1].tte_index(), 2);
    EXPECT_EQ(cards.card()[1].port(), 7001);
    EXPECT_EQ(cards.card()[1].state(), TTE_CARD_STATE_TT_SET);
    expectEmptySlot(cards.card()[2], 2);
    EXPECT_GT(cards.state_time(), 0u);
    EXPECT_EQ(service.state(), 1);
    EXPECT_EQ(service.work_mode(), 4);
    EXPECT_GT(service.tte_time(), 0u);
}

// ---- the period ----

TEST_F(HeartBeatTest, PeriodStaysOneSecondOverTwentyCyclesWhileACallbackIsSlow) {
    g_reports.serviceDelayMs = 400;
    openGate();
    startThread(1000);
    ASSERT_TRUE(waitUntil([] { return g_reports.cardCount() >= 21; }, 40s)) << g_reports.cardCount();
    std::lock_guard<std::mutex> lock(g_reports.mutex);
    const double meanMs =
        std::chrono::duration<double, std::milli>(g_reports.cardTimes[20] - g_reports.cardTimes[0]).count() /
        20;
    RecordProperty("mean_period_ms", static_cast<int>(meanMs));
    std::printf("mean heartbeat period over 20 cycles: %.1f ms\n", meanMs);
    EXPECT_GT(meanMs, 900);
    EXPECT_LT(meanMs, 1250);
}

// ---- shut-down ----

// stop() leaves the cycles to the thread: they end when its owner quits it.
TEST_F(HeartBeatTest, StopLeavesTheCyclesRunningUntilTheThreadIsQuit) {
    openGate();
    startThread(20);
    ASSERT_TRUE(waitUntil([] { return g_reports.cardCount() >= 2; }));
    m_pub->stop();
    EXPECT_TRUE(m_pub->stop_.load());
    const size_t atStop = g_reports.cardCount();
    ASSERT_TRUE(waitUntil([&] { return g_reports.cardCount() >= atStop + 3; })) << "cycles ended at stop";
    EXPECT_NE(m_pub->m_timer.load(), nullptr);

    stopThread();
    EXPECT_EQ(m_pub->m_timer.load(), nullptr);
    const size_t atQuit = g_reports.cardCount();
    EXPECT_FALSE(waitUntil([&] { return g_reports.cardCount() > atQuit; }, 200ms))
        << "a cycle ran after quit";
}

TEST_F(HeartBeatTest, QuittingTheThreadWithoutStopReleasesTheTimer) {
    openGate();
    startThread(20);
    ASSERT_TRUE(waitUntil([] { return g_reports.cardCount() >= 2; }));
    stopThread();
    EXPECT_EQ(m_pub->m_timer.load(), nullptr);
    m_pub.reset();  // nothing left to fire into the released publisher
}

TEST_F(HeartBeatTest, StopBeforeTheThreadStartsStillLeavesTheTimerRunning) {
    testsupport::LogCapture log;
    m_pub->stop();
    startThread(10);
    ASSERT_TRUE(waitUntil([&] { return log.count(kCouldNotSend) >= 2; })) << log.text();
    stopThread();
    EXPECT_EQ(m_pub->m_timer.load(), nullptr);
}

}  // namespace
