// Messages the cards cannot send, given to the whole service on both inputs
// (the host's start_send and "TTE_MSG" samples): one for a card number that no
// configured card has, and one with an empty payload. Each is refused and
// counted in the log; nothing reaches a card, so nothing comes back to the
// data callback. One service per process: this executable holds this one test.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLoggingCategory>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include "Kalvor.h"
#include "k7sim.h"
#include "pci/PCI_DMA_Driver.h"
#include "protocol/TTEMessage.h"
#include "protocol/TTEMessagePubSubTypes.h"
#include "support/es_table.h"
#include "support/netns_guard.h"

using namespace eprosima::fastdds::dds;
using namespace std::chrono_literals;

namespace {

const char* const kGroup = "239.255.44.9";
constexpr uint16_t kGroupPort = 44009;
constexpr int kCards = 2;

std::atomic<int> g_present{0};
std::atomic<int> g_frames{0};
std::atomic<int> g_emptyFrames{0};

void onData(TTERcvRawMessage& m) {
    g_frames.fetch_add(1);
    if (m.data().raw_data().empty()) g_emptyFrames.fetch_add(1);
}

void onCardState(TTECardState& state) {
    int present = 0;
    for (const TTECardStateElement& c : state.card()) present += c.pci_tte_present() == 1;
    g_present.store(present);
}

// Waits while processing the host thread's Qt events, as a run(1) host does.
bool waitProcessing(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return cond();
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::string fileText(const QString& path) {
    std::ifstream f(path.toStdString());
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// An application's writer on "TTE_MSG".
class MessageWriter {
public:
    MessageWriter() {
        DomainParticipantFactory* factory = DomainParticipantFactory::get_instance();
        m_participant = factory->create_participant(0, PARTICIPANT_QOS_DEFAULT);
        if (m_participant == nullptr) return;
        m_type.register_type(m_participant);
        Topic* topic = m_participant->create_topic("TTE_MSG", m_type.get_type_name(), TOPIC_QOS_DEFAULT);
        Publisher* pub = m_participant->create_publisher(PUBLISHER_QOS_DEFAULT);
        DataWriterQos qos = DATAWRITER_QOS_DEFAULT;
        qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
        qos.history().kind = KEEP_ALL_HISTORY_QOS;
        if (topic != nullptr && pub != nullptr) m_writer = pub->create_datawriter(topic, qos);
    }
    ~MessageWriter() {
        if (m_participant == nullptr) return;
        m_participant->delete_contained_entities();
        DomainParticipantFactory::get_instance()->delete_participant(m_participant);
    }
    bool matched() {
        return m_writer != nullptr && waitProcessing(
                                          [&] {
                                              PublicationMatchedStatus st;
                                              m_writer->get_publication_matched_status(st);
                                              return st.current_count > 0;
                                          },
                                          30s);
    }
    bool write(uint32_t card, const std::vector<uint8_t>& payload) {
        TTEMessage m;
        m.tte_index(card);
        m.port(256);
        m.porttype(4);
        m.msg_len(static_cast<uint32_t>(payload.size()));
        m.send_type(1);
        m.msg(payload);
        return m_writer->write(&m);
    }
    bool acknowledged() {
        return m_writer->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(10, 0)) ==
               eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK;
    }

private:
    DomainParticipant* m_participant = nullptr;
    TypeSupport m_type{new TTEMessagePubSubType()};
    DataWriter* m_writer = nullptr;
};

TEST(RefusedMessagesTest, UnknownCardsAndEmptyPayloadsAreCountedAndNeverSent) {
    REQUIRE_PRIVATE_NETWORK();
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    testsupport::EsTableDir dir;
    ASSERT_TRUE(dir.isValid());
    StructTTEScheduleElement route;
    route.index = 1;
    route.vlid = "0x0101";
    route.sender_ip = "10.0.0.1";
    route.msg_type = "TT";
    route.msg_len = 60;
    route.sender_port_type = 4;
    ASSERT_TRUE(dir.writeSchedule({route}));
    ASSERT_TRUE(dir.writeExt(
        {testsupport::cardRow(0, "10.0.0.1", 5, "0x0101"), testsupport::cardRow(1, "10.0.0.2", 6)}));

    k7sim_reset(kCards);
    k7sim_set_loopback(K7SIM_ALL_BOARDS, 1);  // what a card sends comes back to the callback
    PCI_DMA_Driver::setReadyPollIntervalForTests(5ms);

    Kalvor k;
    k.run(1);
    k.RegisterDataCallback(onData);
    k.RegisterCardStateCallback(onCardState);
    ASSERT_EQ(k.init_board("127.0.0.1", kGroup, kGroupPort), 0);
    ASSERT_TRUE(waitProcessing([&] { return g_present.load() == kCards; }, 30s)) << g_present.load();
    MessageWriter writer;
    ASSERT_TRUE(writer.matched());
    for (uint32_t b = 0; b < kCards; ++b) k7sim_clear_tx(b);

    // 30 messages for card 9 and 60 empty ones, half from the host, half on the topic.
    char data[60];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<char>(i + 1);
    const std::vector<uint8_t> payload(data, data + sizeof data);
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(k.start_send(9, 0, 1, data, sizeof data), 0) << "posted; the routing refuses it";
        ASSERT_TRUE(writer.write(9, payload));
    }
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(k.start_send(1, 0, 1, data, 0), -1) << "refused as it is posted";
        ASSERT_TRUE(writer.write(1, {}));
    }
    ASSERT_TRUE(writer.acknowledged());

    // A message the card can send goes out and comes back.
    EXPECT_EQ(k.start_send(1, 0, 1, data, sizeof data), 0);

    // Every refusal is counted: after a pause longer than the lines' interval
    // one more of each is written at once, with the count of all before it.
    // Until the burst has been handled, the count falls short; then once more.
    const QString logPath = dir.workDir() + "/log/morvane.log";
    const auto counted = [&](const std::string& head, int sent) {
        return fileText(logPath).find(head + " (" + std::to_string(sent) + " refused in all)") !=
               std::string::npos;
    };
    const std::string unknownHead =
        "ERR: TTE Message refused: no configured card has card number 9 (2 cards configured), port[256], "
        "porttype[4], vlid[]";
    const std::string emptyHead =
        "ERR: TTE Message refused: empty payload, tte_index[1], port[256], porttype[4], vlid[]";
    int unknownSent = 30;
    int emptySent = 60;
    bool allCounted = false;
    for (int round = 0; round < 8 && !allCounted; ++round) {
        waitProcessing([] { return false; }, 2200ms);
        EXPECT_EQ(k.start_send(9, 0, 1, data, sizeof data), 0);
        EXPECT_EQ(k.start_send(1, 0, 1, data, 0), -1);
        ++unknownSent;
        ++emptySent;
        allCounted = waitProcessing(
            [&] { return counted(unknownHead, unknownSent) && counted(emptyHead, emptySent); }, 1000ms);
    }
    EXPECT_TRUE(allCounted) << fileText(logPath);
    EXPECT_TRUE(waitProcessing([&] { return g_frames.load() >= 1; }, 10s));

    EXPECT_EQ(k7sim_tx_count(0), 1u) << "only the 60-byte message reached a card";
    EXPECT_EQ(k7sim_tx_count(1), 0u);
    waitProcessing([] { return false; }, 200ms);
    EXPECT_EQ(g_frames.load(), 1);
    EXPECT_EQ(g_emptyFrames.load(), 0);
    const std::string log = fileText(logPath);
    EXPECT_EQ(log.find("Length Err"), std::string::npos) << log;

    k.quit();
}

}  // namespace
