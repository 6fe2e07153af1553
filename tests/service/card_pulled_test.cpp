// One card of eight pulled from the bus while every card receives a flood on
// a critical port and on the best-effort port, then put back. A card that has
// left the bus reads all ones; nothing made of those words may reach the host,
// neither at the data callback nor in the multicast group, the seven other
// cards lose nothing, and the card-state report says the card is gone and,
// later, that it is back.
// One service per process: this executable holds this one test.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLoggingCategory>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Kalvor.h"
#include "faults/card_routes.h"
#include "faults/fault_tags.h"
#include "k7sim.h"
#include "support/es_table.h"
#include "support/multicast_receiver.h"
#include "support/netns_guard.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kGroup = "239.255.44.2";
constexpr uint16_t kGroupPort = 44002;
constexpr int kCards = faulttest::kCards;
constexpr uint32_t kPulled = 2;   // card number 3
constexpr int kPerSecond = 2000;  // frames per second on each port of each card
constexpr int kPayload = 48;
const uint32_t kPorts[] = {faulttest::kCtPort, faulttest::kBePort};

char versionOf(uint32_t port) {
    return port == faulttest::kBePort ? 'B' : 'C';
}

// One frame as the host got it: whose it claims to be, and whether its bytes
// are exactly the ones injected under that claim.
struct Seen {
    faulttest::Tag tag;
    bool exact = false;
    bool allOnes = false;
};

Seen seenOf(const uint8_t* p, size_t n) {
    const QByteArray bytes(reinterpret_cast<const char*>(p), static_cast<int>(n));
    Seen s;
    s.tag = faulttest::tagOf(bytes);
    s.exact =
        s.tag.card >= 0 && bytes == faulttest::taggedPayload(s.tag.card, s.tag.seq, s.tag.version, kPayload);
    s.allOnes = n > 0 && std::all_of(p, p + n, [](uint8_t b) { return b == 0xFF; });
    return s;
}

std::mutex g_mutex;
std::vector<Seen> g_callback;
// Card-state reports: when each came and whether the pulled card was present.
struct Report {
    Clock::time_point at;
    bool pulledPresent;
    int present;
};
std::vector<Report> g_reports;

void onData(TTERcvRawMessage& m) {
    const std::vector<uint8_t>& raw = m.data().raw_data();
    const Seen s = seenOf(raw.data(), raw.size());
    std::lock_guard<std::mutex> lock(g_mutex);
    g_callback.push_back(s);
}

void onCardState(TTECardState& state) {
    int present = 0;
    for (const TTECardStateElement& c : state.card()) present += c.pci_tte_present() == 1;
    const Report r{Clock::now(), state.card()[kPulled].pci_tte_present() == 1, present};
    std::lock_guard<std::mutex> lock(g_mutex);
    g_reports.push_back(r);
}

// The payloads of the raw-data records of some datagrams.
std::vector<Seen> recordsOf(const std::vector<std::vector<uint8_t>>& datagrams) {
    std::vector<Seen> out;
    for (const std::vector<uint8_t>& d : datagrams) {
        size_t pos = 0;
        while (pos + 40 <= d.size()) {
            uint32_t len = 0;
            std::memcpy(&len, &d[pos + 36], 4);
            if (pos + 40 + len > d.size()) break;
            out.push_back(seenOf(&d[pos + 40], len));
            pos += 40 + len;
        }
    }
    return out;
}

// Waits while processing the host thread's Qt events, as a run(1) host does.
bool waitProcessing(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!cond()) {
        if (Clock::now() > end) return cond();
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Waits until the second card-state report that began after `since` has come,
// and returns whether the pulled card was present in it.
bool pulledPresentInSecondReportAfter(Clock::time_point since, bool* seen) {
    const auto secondAfter = [&](Report* out) {
        std::lock_guard<std::mutex> lock(g_mutex);
        int n = 0;
        for (const Report& r : g_reports)
            if (r.at > since && ++n == 2) {
                *out = r;
                return true;
            }
        return false;
    };
    Report r{};
    // Reports come once a second; a loaded machine may space them out more.
    *seen = waitProcessing([&] { return secondAfter(&r); }, 30s);
    return r.pulledPresent;
}

TEST(CardPulledTest, AllOnesNeverReachTheHostAndTheReportFollowsTheCard) {
    REQUIRE_PRIVATE_NETWORK();
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    testsupport::EsTableDir dir;
    ASSERT_TRUE(dir.isValid());
    std::vector<StructTTEScheduleElement> routes;
    std::vector<StructTTEExtScheduleElement> ext;
    faulttest::oneTTRoutePerCard(routes, ext);
    ASSERT_TRUE(dir.writeSchedule(routes));
    ASSERT_TRUE(dir.writeExt(ext));

    k7sim_reset(kCards);
    k7sim_set_loopback(K7SIM_ALL_BOARDS, 0);
    // Cards that hold whatever a loaded machine leaves unread for a while:
    // a frame missing below is one the service lost, not one a full card dropped.
    k7sim_set_rx_capacity(K7SIM_ALL_BOARDS, 0);
    testsupport::MulticastReceiver receiver(kGroup, kGroupPort);
    ASSERT_TRUE(receiver.ok());
    Kalvor k;
    k.run(1);
    k.RegisterDataCallback(onData);
    k.RegisterCardStateCallback(onCardState);
    ASSERT_EQ(k.init_board("127.0.0.1", kGroup, kGroupPort), 0);
    const auto lastPresent = [] {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_reports.empty() ? 0 : g_reports.back().present;
    };
    ASSERT_TRUE(waitProcessing([&] { return lastPresent() == kCards; }, 30s)) << lastPresent();

    // The flood: kPerSecond frames a second on each port of each card, paced
    // by the clock, until told to stop.
    std::atomic<bool> flooding{true};
    uint32_t injected[kCards][2] = {};
    std::thread injector([&] {
        char version[2] = {versionOf(kPorts[0]), versionOf(kPorts[1])};
        const auto start = Clock::now();
        while (flooding.load()) {
            const auto due = static_cast<uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count() *
                kPerSecond / 1000000);
            for (int card = 0; card < kCards; ++card)
                for (int p = 0; p < 2; ++p)
                    while (injected[card][p] < due) {
                        const uint32_t seq = injected[card][p] + 1;
                        const QByteArray bytes = faulttest::taggedPayload(card, seq, version[p], kPayload);
                        if (k7sim_inject(static_cast<uint32_t>(card), kPorts[p], 2, 0, bytes.constData(),
                                         kPayload) == 0)
                            break;
                        injected[card][p] = seq;
                    }
            std::this_thread::sleep_for(1ms);
        }
    });

    waitProcessing([] { return false; }, 500ms);
    const auto pulledAt = Clock::now();
    k7sim_set_gone(kPulled, 1);
    bool reported = false;
    EXPECT_FALSE(pulledPresentInSecondReportAfter(pulledAt, &reported))
        << "the card-state report still shows the pulled card two reports later";
    EXPECT_TRUE(reported);
    const auto backAt = Clock::now();
    k7sim_set_gone(kPulled, 0);
    EXPECT_TRUE(pulledPresentInSecondReportAfter(backAt, &reported))
        << "the card-state report does not show the card back two reports after it answers";
    EXPECT_TRUE(reported);
    flooding.store(false);
    injector.join();

    const auto perCard = [](const std::vector<Seen>& seen, int card, char version) {
        std::multiset<uint32_t> seqs;
        for (const Seen& s : seen)
            if (s.exact && s.tag.card == card && s.tag.version == version) seqs.insert(s.tag.seq);
        return seqs;
    };
    const auto allArrived = [&] {
        std::vector<Seen> callback;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            callback = g_callback;
        }
        const std::vector<Seen> group = recordsOf(receiver.datagrams());
        for (int card = 0; card < kCards; ++card)
            for (int p = 0; p < 2; ++p)
                if (card != static_cast<int>(kPulled) &&
                    (perCard(callback, card, versionOf(kPorts[p])).size() < injected[card][p] ||
                     perCard(group, card, versionOf(kPorts[p])).size() < injected[card][p]))
                    return false;
        return true;
    };
    EXPECT_TRUE(waitProcessing(allArrived, 60s));

    std::vector<Seen> callback;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        callback = g_callback;
    }
    const std::vector<Seen> group = recordsOf(receiver.datagrams());
    for (const auto& [name, seen] : std::map<std::string, const std::vector<Seen>*>{
             {"data callback", &callback}, {"multicast group", &group}}) {
        int allOnes = 0, notInjected = 0;
        for (const Seen& s : *seen) {
            allOnes += s.allOnes;
            notInjected += !s.exact;
        }
        EXPECT_EQ(allOnes, 0) << name << ": frames of all-0xFF bytes";
        EXPECT_EQ(notInjected, 0) << name << ": frames that were never injected";
        for (int card = 0; card < kCards; ++card)
            for (int p = 0; p < 2; ++p) {
                const std::multiset<uint32_t> seqs = perCard(*seen, card, versionOf(kPorts[p]));
                const std::set<uint32_t> distinct(seqs.begin(), seqs.end());
                EXPECT_EQ(distinct.size(), seqs.size())
                    << name << ": card " << card << " port " << kPorts[p] << " gave a frame twice";
                if (card == static_cast<int>(kPulled)) continue;
                EXPECT_EQ(distinct.size(), injected[card][p])
                    << name << ": card " << card << " port " << kPorts[p] << " lost frames";
            }
    }
    k.quit();

    // The pulled card's windows never reached the parser.
    std::ifstream file(dir.workDir().toStdString() + "/log/morvane.log");
    std::ostringstream text;
    text << file.rdbuf();
    const std::string log = text.str();
    const auto count = [&](const std::string& needle) {
        int n = 0;
        for (size_t at = 0; (at = log.find(needle, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    for (const char* line : {"Length Err", "LENGTH too long", "runs past", "lie past"})
        EXPECT_EQ(count(line), 0) << line;
    EXPECT_GE(count("ERR: tte_index:3, card reads all ones: gone from the bus"), 1);
}

}  // namespace
