// The whole service, started through the exported class, with four of its
// eight cards faulty: one whose open fails, one that never becomes ready, one
// whose bus check fails and one whose ports refuse every lock. The healthy
// cards send their TT frames and hand every injected frame to the data
// callback and the multicast group exactly once; the service shuts down.
// One service per process: this executable holds this one test.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLoggingCategory>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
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
#include "card_routes.h"
#include "fault_tags.h"
#include "k7sim.h"
#include "pci/PCI_DMA_Driver.h"
#include "protocol/TTEOrderData.h"
#include "protocol/TTEOrderDataPubSubTypes.h"
#include "support/es_table.h"
#include "support/multicast_receiver.h"
#include "support/netns_guard.h"

using namespace eprosima::fastdds::dds;
using namespace std::chrono_literals;
using faulttest::Fault;

namespace {

const char* const kGroup = "239.255.44.1";
constexpr uint16_t kGroupPort = 44001;
constexpr int kCards = faulttest::kCards;
// Each index is a card and a k7sim board number, so the faults set up below land on the boards
// listed here: board 1 fails to open, 2 never becomes ready, 3 fails its bus check and 4 refuses
// locks.
const Fault kFaults[kCards] = {Fault::None,          Fault::OpenFails, Fault::NeverReady, Fault::BusCheck,
                               Fault::PortsWontLock, Fault::None,      Fault::None,       Fault::None};

bool healthy(int i) {
    return kFaults[i] == Fault::None;
}
// Only open-fails and never-ready cards stay absent, so six of the eight cards should be reported
// present.
bool comesUp(int i) {
    return kFaults[i] != Fault::OpenFails && kFaults[i] != Fault::NeverReady;
}

// What the host's callbacks saw: frames by card (tags), present cards.
std::mutex g_mutex;
std::vector<faulttest::Tag> g_callbackTags;
std::atomic<int> g_present{0};

// Each received payload is reduced to its tag and appended under g_mutex, because allArrived and
// the final checks read the same vector.
void onData(TTERcvRawMessage& m) {
    const std::vector<uint8_t>& raw = m.data().raw_data();
    const faulttest::Tag t =
        faulttest::tagOf(QByteArray(reinterpret_cast<const char*>(raw.data()), static_cast<int>(raw.size())));
    std::lock_guard<std::mutex> lock(g_mutex);
    g_callbackTags.push_back(t);
}

// Each report replaces the count rather than adding to it, so g_present always holds the latest
// number of cards with pci_tte_present equal to 1.
void onCardState(TTECardState& state) {
    int present = 0;
    for (const TTECardStateElement& c : state.card()) present += c.pci_tte_present() == 1;
    g_present.store(present);
}

// The payloads of the raw-data records of some datagrams.
std::vector<faulttest::Tag> recordTags(const std::vector<std::vector<uint8_t>>& datagrams) {
    // Each record has a 40-byte header with its payload length in bytes 36 to 39, read in host
    // byte order, followed by that many payload bytes. For example, a 120-byte datagram holding
    // records of 40 and 0 payload bytes yields two tags, at pos 0 and then pos 80.
    std::vector<faulttest::Tag> out;
    for (const std::vector<uint8_t>& d : datagrams) {
        size_t pos = 0;
        while (pos + 40 <= d.size()) {
            uint32_t len = 0;
            std::memcpy(&len, &d[pos + 36], 4);
            // A record whose stated length runs past the datagram ends the scan of that datagram,
            // so a cut-off tail is never parsed.
            if (pos + 40 + len > d.size()) break;
            out.push_back(faulttest::tagOf(
                QByteArray(reinterpret_cast<const char*>(&d[pos + 40]), static_cast<int>(len))));
            pos += 40 + len;
        }
    }
    return out;
}

// Waits while processing the host thread's Qt events, as a run(1) host does.
bool waitProcessing(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        // After the deadline the condition is checked once more, so a condition that turns true on
        // the final pass still counts as met.
        if (std::chrono::steady_clock::now() > end) return cond();
        // Events posted to this thread are delivered every 2 ms while waiting, so callbacks that
        // arrive through the event loop reach g_callbackTags and g_present.
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// An application's start order on "TT_ORDER": start comes only this way.
bool publishStart() {
    DomainParticipantFactory* factory = DomainParticipantFactory::get_instance();
    DomainParticipant* p = factory->create_participant(0, PARTICIPANT_QOS_DEFAULT);
    if (p == nullptr) return false;
    TypeSupport type(new TTEOrderDataPubSubType());
    type.register_type(p);
    Topic* topic = p->create_topic("TT_ORDER", type.get_type_name(), TOPIC_QOS_DEFAULT);
    Publisher* pub = p->create_publisher(PUBLISHER_QOS_DEFAULT);
    DataWriterQos qos = DATAWRITER_QOS_DEFAULT;
    qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
    DataWriter* w = topic != nullptr && pub != nullptr ? pub->create_datawriter(topic, qos) : nullptr;
    bool ok = false;
    // The reliable write waits up to 30 s for a matched reader, so the start order is not written
    // before any subscriber exists.
    if (w != nullptr && waitProcessing(
                            [&] {
                                PublicationMatchedStatus st;
                                return w->get_publication_matched_status(st) ==
                                           eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK &&
                                       st.current_count > 0;
                            },
                            30s)) {
        TTEOrderData order;
        order.cmd(TTE_ORDER_START);
        // Success also requires an acknowledgement within 10 s, so a true result means the order
        // was delivered, not just queued.
        ok = w->write(&order) && w->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(10, 0)) ==
                                     eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK;
    }
    // The participant and everything it owns are deleted on every path once it was created,
    // whether or not the order went out.
    p->delete_contained_entities();
    factory->delete_participant(p);
    return ok;
}

TEST(FaultsServiceTest, HealthyCardsKeepWorkingBesideFaultyOnesThroughTheWholeService) {
    REQUIRE_PRIVATE_NETWORK();
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    testsupport::EsTableDir dir;
    ASSERT_TRUE(dir.isValid());
    std::vector<StructTTEScheduleElement> routes;
    std::vector<StructTTEExtScheduleElement> ext;
    faulttest::oneTTRoutePerCard(routes, ext);
    std::vector<StructTTETTElement> tt;
    for (int i = 0; i < kCards; ++i) {
        StructTTETTElement row;
        row.vlid = faulttest::vlOf(i);
        // Card ids in the TT workbook are 1-based, while VLs and payload tags use the 0-based
        // index. Each row carries version 'A' and sequence 0.
        row.dataCardId = static_cast<quint16>(i + 1);
        row.data = faulttest::taggedPayload(i, 0, 'A');
        tt.push_back(row);
    }
    ASSERT_TRUE(dir.writeSchedule(routes));
    ASSERT_TRUE(dir.writeExt(ext));
    ASSERT_TRUE(dir.writeTT(tt));

    k7sim_reset(kCards);
    k7sim_set_loopback(K7SIM_ALL_BOARDS, 0);
    k7sim_fail_open(1, K7SIM_FOREVER);
    k7sim_set_ready_script(2, 1, 1, K7SIM_NEVER);
    k7sim_fail_bus_check(3, K7SIM_FOREVER, 0x12345678);
    // Both the critical-traffic port and the best-effort port of card 4 refuse every lock.
    k7sim_set_lock_fault(4, faulttest::kCtPort, K7SIM_LOCK_FAIL, K7SIM_FOREVER);
    k7sim_set_lock_fault(4, faulttest::kBePort, K7SIM_LOCK_FAIL, K7SIM_FOREVER);
    // The never-ready card gives up after 30 status reads; keep them short.
    PCI_DMA_Driver::setReadyPollIntervalForTests(5ms);

    testsupport::MulticastReceiver receiver(kGroup, kGroupPort);
    ASSERT_TRUE(receiver.ok());
    Kalvor k;
    k.run(1);
    // Callbacks are registered before init_board, so the first card-state report and the first
    // data are seen.
    k.RegisterDataCallback(onData);
    k.RegisterCardStateCallback(onCardState);
    ASSERT_EQ(k.init_board("127.0.0.1", kGroup, kGroupPort), 0);
    int upCards = 0;
    for (int i = 0; i < kCards; ++i) upCards += comesUp(i);
    // The streamed message on failure shows how many cards were actually reported present.
    ASSERT_TRUE(waitProcessing([&] { return g_present.load() == upCards; }, 30s)) << g_present.load();

    ASSERT_EQ(k.set_mode(0, TTE_CARD_MODE_INTERACTIVE, 0, 0), 0);
    ASSERT_EQ(k.load_config(0, 2), 0);
    // The senders take a new table at their next step.
    waitProcessing([] { return false; }, 700ms);
    // Clearing the transmit records means the TT counts checked later include only frames sent
    // after the start order.
    for (uint32_t b = 0; b < kCards; ++b) k7sim_clear_tx(b);
    ASSERT_TRUE(publishStart());

    constexpr uint32_t kPerCard = 200;
    for (uint32_t seq = 1; seq <= kPerCard; ++seq) {
        for (int card = 0; card < kCards; ++card) {
            const QByteArray p = faulttest::taggedPayload(card, seq, 'R', 40);
            // Odd sequence numbers go to the critical-traffic port and even ones to the
            // best-effort port. Each of the 200 rounds injects one frame per card, on all eight
            // boards, including the faulty ones.
            k7sim_inject(static_cast<uint32_t>(card), seq % 2 ? faulttest::kCtPort : faulttest::kBePort, 2, 0,
                         p.constData(), static_cast<uint32_t>(p.size()));
        }
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(2ms);
    }
    // Only 'R' tags are counted, which leaves out TT payloads tagged 'A'. A multiset keeps
    // duplicates so they can be detected below.
    const auto perCard = [](const std::vector<faulttest::Tag>& tags, int card) {
        std::multiset<uint32_t> seqs;
        for (const faulttest::Tag& t : tags)
            if (t.card == card && t.version == 'R') seqs.insert(t.seq);
        return seqs;
    };
    // Healthy cards must reach 200 distinct-or-not sequences both through the data callback and in
    // the multicast records. Cards 3 and 4 come up but are not waited for.
    const auto allArrived = [&] {
        std::lock_guard<std::mutex> lock(g_mutex);
        const std::vector<faulttest::Tag> mc = recordTags(receiver.datagrams());
        for (int i = 0; i < kCards; ++i)
            if (healthy(i) &&
                (perCard(g_callbackTags, i).size() < kPerCard || perCard(mc, i).size() < kPerCard))
                return false;
        return true;
    };
    // EXPECT rather than ASSERT, so a timeout still runs the detailed per-card checks that show
    // which card fell short.
    EXPECT_TRUE(waitProcessing(allArrived, 30s));

    std::vector<faulttest::Tag> callbackTags;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        callbackTags = g_callbackTags;
    }
    const std::vector<faulttest::Tag> multicastTags = recordTags(receiver.datagrams());
    for (int i = 0; i < kCards; ++i) {
        for (const std::vector<faulttest::Tag>* tags :
             std::vector<const std::vector<faulttest::Tag>*>{&callbackTags, &multicastTags}) {
            const std::multiset<uint32_t> seqs = perCard(*tags, i);
            const std::set<uint32_t> distinct(seqs.begin(), seqs.end());
            // A duplicate makes the multiset larger than its distinct set, for example {1,2,2}
            // against {1,2}.
            EXPECT_EQ(distinct.size(), seqs.size()) << "card " << i << " got a frame twice";
            if (healthy(i)) {
                EXPECT_EQ(distinct.size(), kPerCard) << "card " << i;
            }
            // For cards 3 and 4 only uniqueness is checked, since what reaches the host from them
            // is not fixed here.
            if (!comesUp(i)) {
                EXPECT_TRUE(seqs.empty()) << "card " << i;
            }
        }
        // TT frames: the cards that came up send theirs, the others nothing.
        if (comesUp(i)) {
            // Every card that came up must have sent at least 10 TT frames since the clear, the
            // bus-check and lock-fault cards included.
            EXPECT_GE(k7sim_tx_count(static_cast<uint32_t>(i)), 10u) << "card " << i;
        } else {
            EXPECT_EQ(k7sim_tx_count(static_cast<uint32_t>(i)), 0u) << "card " << i;
        }
        k7sim_counters c;
        k7sim_get_counters(static_cast<uint32_t>(i), &c);
        EXPECT_EQ(c.torn_frames, 0u) << "card " << i;
        EXPECT_EQ(c.bad_addresses, 0u) << "card " << i;
    }

    // quit must return within 15 s and leave no handle open on any board, including the boards
    // that failed to open.
    const auto t0 = std::chrono::steady_clock::now();
    k.quit();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    for (uint32_t b = 0; b < kCards; ++b) EXPECT_EQ(k7sim_open_handles(b), 0u) << "board " << b;
}

}  // namespace
