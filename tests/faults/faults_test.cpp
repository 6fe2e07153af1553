// Faulty cards beside healthy ones, under traffic: cards whose open fails,
// that never become ready, whose bus check fails or whose ports refuse every
// lock; and workbooks reloaded while the cards send. The healthy cards lose
// nothing, nothing is torn or duplicated, and everything shuts down.
#include <set>

#include "faults_fixture.h"
#include "support/wait_until.h"

using namespace faulttest;
using testsupport::waitUntil;

namespace {

const std::vector<Fault> kMixed = {Fault::None,          Fault::OpenFails, Fault::NeverReady, Fault::BusCheck,
                                   Fault::PortsWontLock, Fault::None,      Fault::None,       Fault::None};

// No card wrote a torn frame or touched an address outside its map.
void expectCleanBoards() {
    for (uint32_t b = 0; b < kCards; ++b) {
        k7sim_counters c;
        k7sim_get_counters(b, &c);
        EXPECT_EQ(c.torn_frames, 0u) << "board " << b;
        EXPECT_EQ(c.bad_addresses, 0u) << "board " << b;
        EXPECT_EQ(c.bad_arguments, 0u) << "board " << b;
    }
}

TEST_F(FaultsTest, HealthyCardsSendAndReceiveEverythingBesideFaultyOnes) {
    ASSERT_NO_FATAL_FAILURE(startCards(kMixed));
    k7sim_clear_tx(K7SIM_ALL_BOARDS);
    postOrder(TTE_ORDER_START);

    // One message every 2 ms per card, alternating the critical-traffic port
    // and the best-effort port, for about a second.
    constexpr uint32_t kPerCard = 400;
    std::atomic<bool> injected{false};
    std::thread injector([&] {
        for (uint32_t seq = 1; seq <= kPerCard; ++seq) {
            for (int card = 0; card < kCards; ++card) {
                const QByteArray p = taggedPayload(card, seq, 'R', 40);
                k7sim_inject(static_cast<uint32_t>(card), seq % 2 ? kCtPort : kBePort, 2, 0, p.constData(),
                             static_cast<uint32_t>(p.size()));
            }
            std::this_thread::sleep_for(2ms);
        }
        injected.store(true);
    });
    const bool arrived = waitUntil(
        [&] {
            drainRecords();
            collectFrames();
            if (!injected.load()) return false;
            for (int i = 0; i < kCards; ++i)
                if (healthy(i) && received[i].tags.size() < kPerCard) return false;
            return true;
        },
        30s, 5ms);
    injector.join();
    EXPECT_TRUE(arrived);
    postOrder(TTE_ORDER_STOP);

    for (int i = 0; i < kCards; ++i) {
        // Each message at most once, on every card; on a healthy one all of
        // them, each port's in injection order.
        std::set<uint32_t> seen;
        uint32_t lastOdd = 0, lastEven = 0;
        for (const Tag& t : received[i].tags) {
            EXPECT_EQ(t.card, i);
            EXPECT_TRUE(seen.insert(t.seq).second) << "card " << i << " seq " << t.seq << " twice";
            uint32_t& last = t.seq % 2 ? lastOdd : lastEven;
            EXPECT_GT(t.seq, last) << "card " << i;
            last = t.seq;
        }
        if (healthy(i)) {
            EXPECT_EQ(seen.size(), kPerCard) << "card " << i;
        }
        if (!sends(i)) {
            EXPECT_TRUE(received[i].tags.empty()) << "card " << i;
        }
    }

    // TT frames: the healthy cards sent theirs about once a period the whole
    // time; the absent cards sent nothing.
    for (int i = 0; i < kCards; ++i) {
        const std::vector<k7sim_frame>& f = frames[i];
        if (!sends(i)) {
            EXPECT_TRUE(f.empty()) << "card " << i;
            continue;
        }
        for (const k7sim_frame& frame : f) {
            EXPECT_EQ(frame.port, ttPortOf(i));
            const Tag t = tagOf(flowtest::frameBytes(frame));
            EXPECT_EQ(t.card, i);
            EXPECT_EQ(t.version, 'A');
        }
        if (healthy(i)) {
            ASSERT_GE(f.size(), 20u) << "card " << i;
            EXPECT_GT(flowtest::meanIntervalMs(f), kTTPeriodMs / 2.0) << "card " << i;
            EXPECT_LT(flowtest::meanIntervalMs(f), kTTPeriodMs * 4.0) << "card " << i;
        }
    }
    expectCleanBoards();

    // The faults showed where they should.
    k7sim_counters lockFaulty, busFaulty;
    k7sim_get_counters(4, &lockFaulty);
    k7sim_get_counters(3, &busFaulty);
    EXPECT_GT(lockFaulty.lock_failures, 0u);
    EXPECT_GT(busFaulty.bus_check_failures, 0u);

    EXPECT_LT(shutDown(), 15s);
    for (int i = 0; i < kCards; ++i) EXPECT_EQ(k7sim_open_handles(static_cast<uint32_t>(i)), 0u) << i;
}

TEST_F(FaultsTest, WorkbooksReloadedWhileSendingLoseNoMessageAndTearNoFrame) {
    ASSERT_NO_FATAL_FAILURE(startCards(kMixed, 'A'));
    k7sim_clear_tx(K7SIM_ALL_BOARDS);
    postOrder(TTE_ORDER_START);

    // Routed messages go out on their own port, beside the TT frames.
    const auto messagePort = [](int card) { return 100u + static_cast<uint32_t>(card); };
    uint32_t seq = 0;
    const auto sendMessages = [&](int perCard) {
        for (int n = 0; n < perCard; ++n) {
            ++seq;
            for (int i = 0; i < kCards; ++i) {
                if (!healthy(i)) continue;
                StructTTEMessage m;
                m.tte_index = static_cast<quint16>(i + 1);
                m.port = static_cast<quint16>(messagePort(i));
                m.porttype = 4;
                m.msg = taggedPayload(i, seq, 'M');
                m.msg_len = static_cast<quint16>(m.msg.size());
                m.vlid = vlOf(i);
                post(encodeAppMessage(MSG_TYPE_TTE_MESSAGE, m.msg_len, encodeMessageBody(m)));
            }
        }
    };

    const char versions[] = "BCDEFGHIJK";
    for (const char* v = versions; *v != '\0'; ++v) {
        ASSERT_TRUE(writeTTVersion(*v));
        sendMessages(5);
        if ((*v - 'A') % 3 == 0) postOrder(TTE_ORDER_LOAD_SCHEDULE);
        if ((*v - 'A') % 4 == 0) postOrder(TTE_ORDER_LOAD_HG);  // no HG workbook: a failed load
        postOrder(TTE_ORDER_LOAD_TT);
        postOrder(TTE_ORDER_START);
        sendMessages(5);
        // Sending resumes with the new table on every card that sends.
        const bool resumed = waitUntil(
            [&] {
                collectFrames();
                for (int i = 0; i < kCards; ++i) {
                    if (!sends(i)) continue;
                    const std::vector<k7sim_frame>& f = frames[i];
                    bool found = false;
                    for (auto it = f.rbegin(); it != f.rend() && !found; ++it)
                        found = it->port == ttPortOf(i) && tagOf(flowtest::frameBytes(*it)).version == *v;
                    if (!found) return false;
                }
                return true;
            },
            10s, 5ms);
        ASSERT_TRUE(resumed) << "version " << *v;
    }

    const uint32_t messages = seq;
    ASSERT_TRUE(waitUntil(
        [&] {
            collectFrames();
            for (int i = 0; i < kCards; ++i) {
                if (!healthy(i)) continue;
                size_t n = 0;
                for (const k7sim_frame& f : frames[i]) n += f.port == messagePort(i);
                if (n < messages) return false;
            }
            return true;
        },
        10s, 5ms));
    // One VL thread per sending card, however many sets came before.
    for (int i = 0; i < kCards; ++i) {
        if (sends(i)) {
            EXPECT_EQ(cards[static_cast<size_t>(i)]->ttVlThreadCount(), 1) << "card " << i;
        }
    }
    postOrder(TTE_ORDER_STOP);

    for (int i = 0; i < kCards; ++i) {
        std::set<uint32_t> seen;
        char lastVersion = 0;
        for (const k7sim_frame& f : frames[i]) {
            const Tag t = tagOf(flowtest::frameBytes(f));
            // Every frame is one whole row of one table, or one whole message.
            ASSERT_EQ(t.card, i) << "card " << i << " port " << f.port;
            if (f.port == messagePort(i)) {
                EXPECT_EQ(t.version, 'M');
                EXPECT_TRUE(seen.insert(t.seq).second) << "card " << i << " message " << t.seq << " twice";
            } else {
                EXPECT_EQ(f.port, ttPortOf(i));
                lastVersion = t.version;
            }
        }
        if (healthy(i)) {
            EXPECT_EQ(seen.size(), messages) << "card " << i;
        }
        if (!sends(i)) {
            EXPECT_TRUE(frames[i].empty()) << "card " << i;
        }
        if (sends(i)) {
            EXPECT_EQ(lastVersion, 'K') << "card " << i;
        }
    }
    expectCleanBoards();
    EXPECT_LT(shutDown(), 15s);
}

}  // namespace
