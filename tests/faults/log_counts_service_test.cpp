// Bursts of refused input through the whole service, counted from its log
// file: whatever the limited sites leave out is written as a count within
// about a second of the burst's end, or at the stop, and every event is a
// line of its site or in a count. One service per process: the tests run in
// the order written, the last one stops it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLoggingCategory>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Kalvor.h"
#include "com/log.h"
#include "k7sim.h"
#include "support/es_table.h"
#include "support/log_counts.h"
#include "support/netns_guard.h"
#include "support/wait_until.h"

using namespace std::chrono_literals;
using testsupport::eventsIn;
using testsupport::waitUntil;

namespace {

const char* const kGroup = "239.255.44.7";
constexpr uint16_t kGroupPort = 44007;
const QString kIp1 = "10.0.0.1";
const QString kIp2 = "10.0.0.2";
constexpr int kVl1 = 0x0101;  // card 1, port type 0: a payload needs its 42 header bytes
constexpr int kVl2 = 0x0201;  // card 2, port type 4
constexpr int kFree = 5;      // lines of a site written before the limit applies

std::atomic<int> g_present{0};

void onCardState(TTECardState& state) {
    int present = 0;
    for (const TTECardStateElement& c : state.card()) present += c.pci_tte_present() == 1;
    g_present.store(present);
}

StructTTEScheduleElement route(const QString& vlid, const QString& ip, uint16_t portType) {
    StructTTEScheduleElement r;
    r.index = 1;
    r.vlid = vlid;
    r.sender_ip = ip;
    r.msg_type = "RC";
    r.msg_len = 60;
    r.msg_period = 40;
    r.sender_port_type = portType;
    return r;
}

// The service's log file, from a mark on.
class ServiceLog {
public:
    void mark() { m_from = text(0).size(); }
    std::vector<std::string> matching(const std::string& needle) const {
        std::vector<std::string> out;
        std::istringstream in(text(m_from));
        for (std::string line; std::getline(in, line);)
            if (line.find(needle) != std::string::npos) out.push_back(line);
        return out;
    }
    int count(const std::string& needle) const { return static_cast<int>(matching(needle).size()); }
    std::string tail() const {
        const std::string all = text(m_from);
        return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
    }

private:
    static std::string text(size_t from) {
        common::Logger::Instance()->Flush();
        std::ifstream f("log/morvane.log", std::ios::binary);
        std::ostringstream out;
        out << f.rdbuf();
        const std::string all = out.str();
        return from < all.size() ? all.substr(from) : std::string();
    }
    size_t m_from = 0;
};

class LogCountsServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
        k7sim_reset(2);
        k7sim_set_loopback(K7SIM_ALL_BOARDS, 0);
        dir = new testsupport::EsTableDir(true);
        const bool written = dir->writeSchedule({route("0x0101", kIp1, 0), route("0x0201", kIp2, 4)}) &&
                             dir->writeExt({testsupport::cardRow(0, kIp1, 5, "0x0101"),
                                            testsupport::cardRow(1, kIp2, 9, "0x0201")}) &&
                             dir->writeTT({});
        if (!written) return;
        kalvor = new Kalvor();
        kalvor->RegisterCardStateCallback(onCardState);
        kalvor->run(1);
        startRs = kalvor->init_board("127.0.0.1", kGroup, kGroupPort);
    }
    static void TearDownTestSuite() {
        delete kalvor;  // quits, if a test has not
        kalvor = nullptr;
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK();
        ASSERT_EQ(startRs, 0);
        ASSERT_TRUE(waitUntil([] { return g_present.load() == 2; }, 30s)) << "cards not present";
        if (!routed) {
            // The routes are in once a message on VL 0x0201 reaches card 2.
            ASSERT_EQ(kalvor->load_config(0, 1), 0);
            char probe[48] = {};
            ASSERT_TRUE(waitUntil(
                [&] {
                    if (k7sim_tx_count(1) > 0) return true;
                    kalvor->start_send(2, kVl2, 2, probe, sizeof probe);
                    return false;
                },
                30s, 100ms));
            routed = true;
        }
        log.mark();
    }

    // Events of one site since the mark: its own lines and its count lines
    // both hold `needle`.
    uint64_t events(const std::string& needle) const { return eventsIn(log.matching(needle)); }

    // Waits for the counts of a burst that ended at `end` to add up to `n`;
    // the time that took.
    std::chrono::milliseconds countedWithin(const std::string& needle, uint64_t n,
                                            std::chrono::steady_clock::time_point end) const {
        EXPECT_TRUE(waitUntil([&] { return events(needle) == n; }, 20s, 20ms))
            << events(needle) << " of " << n << " counted\n"
            << log.tail();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - end);
    }

    static testsupport::EsTableDir* dir;
    static Kalvor* kalvor;
    static int startRs;
    static bool routed;
    ServiceLog log;
};

testsupport::EsTableDir* LogCountsServiceTest::dir = nullptr;
Kalvor* LogCountsServiceTest::kalvor = nullptr;
int LogCountsServiceTest::startRs = -99;
bool LogCountsServiceTest::routed = false;

// Samples longer than any card can send, and messages without a payload: a
// few lines, then the rest counted.
TEST_F(LogCountsServiceTest, OversizedAndEmptyMessagesAreAllCountedSoonAfterTheBurst) {
    std::vector<char> big(2000, 'x');
    for (int i = 0; i < 300; ++i) EXPECT_EQ(kalvor->start_send(1, 0, 1, big.data(), 2000), -1);
    const auto oversizedEnd = std::chrono::steady_clock::now();
    char none = 0;
    for (int i = 0; i < 60; ++i) EXPECT_EQ(kalvor->start_send(1, kVl1, 2, &none, 0), -1);
    const auto emptyEnd = std::chrono::steady_clock::now();

    const std::string oversized = "bytes refused, larger than the";
    const auto tookOversized = countedWithin(oversized, 300, oversizedEnd);
    EXPECT_LE(log.count(oversized), kFree + 2) << log.tail();
    const std::string empty = "TTE Message refused: empty payload";
    const auto tookEmpty = countedWithin(empty, 60, emptyEnd);
    EXPECT_LE(log.count(empty), kFree + 2) << log.tail();
    // About a second; generous for a loaded machine.
    EXPECT_LT(tookOversized, 8s);
    EXPECT_LT(tookEmpty, 8s);
    RecordProperty("oversized_counted_ms", static_cast<int>(tookOversized.count()));
    RecordProperty("empty_counted_ms", static_cast<int>(tookEmpty.count()));
}

// Two host threads posting on a VL without a route for five seconds: a few
// lines a second, and every refusal a line or in a count.
TEST_F(LogCountsServiceTest, RefusedPostingForSecondsGivesAFewLinesASecondThatAddUp) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> refused{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 2; ++t)
        hosts.emplace_back([&] {
            char byte = 1;
            while (!stop.load())
                if (kalvor->start_send(1, 0x7777, 2, &byte, 1) == -1) refused.fetch_add(1);
        });
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    stop.store(true);
    for (std::thread& t : hosts) t.join();
    const auto end = std::chrono::steady_clock::now();

    const std::string site = "has no route";
    countedWithin(site, refused.load(), end);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(end - start).count();
    EXPECT_LE(log.count(site), kFree + seconds + 2) << refused.load() << " refused\n" << log.tail();
    EXPECT_GT(refused.load(), static_cast<uint64_t>(log.count(site)));
}

// A card pulled while messages for it are handled: its refusals in the last
// second are counted at the stop. Then a host thread posting on after the
// stop is limited and counted the same way. Stops the service: the last test.
TEST_F(LogCountsServiceTest, APulledCardsRefusalsAreCountedAtTheStopAndPostingAfterItIsLimited) {
    k7sim_set_gone(1, 1);
    constexpr int kMessages = 100;
    char payload[48] = {};
    for (int i = 0; i < kMessages; ++i) ASSERT_EQ(kalvor->start_send(2, kVl2, 2, payload, sizeof payload), 0);
    // Each message is tried on the card (two tries each) or, once the card is
    // seen gone, dropped before.
    const auto handled = [&] {
        return log.count("essend:failed") + log.count("pci driver not ready, could not send msg");
    };
    ASSERT_TRUE(waitUntil([&] { return handled() >= kMessages; }, 20s, 5ms)) << handled() << "\n"
                                                                             << log.tail();
    const uint64_t tries = 2u * static_cast<uint64_t>(log.count("essend:failed"));
    kalvor->quit();
    const std::string site = "tx tte_es_get_oport_status not ready";
    EXPECT_EQ(events(site), tries) << log.tail();
    EXPECT_GT(tries, uint64_t{kFree}) << "too few refusals to be limited";
    EXPECT_LE(log.count(site), kFree + 3) << log.tail();
    k7sim_set_gone(1, 0);

    log.mark();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> refused{0};
    std::thread host([&] {
        char byte = 1;
        while (!stop.load())
            if (kalvor->start_send(1, 0, 1, &byte, 1) == -1) refused.fetch_add(1);
    });
    std::this_thread::sleep_for(1500ms);
    stop.store(true);
    host.join();
    const std::string shutDown = "start_send refused: the service was shut down";
    countedWithin(shutDown, refused.load(), std::chrono::steady_clock::now());
    EXPECT_LE(log.count(shutDown), kFree + 4) << log.tail();
}

}  // namespace
