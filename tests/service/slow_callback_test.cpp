// A host whose data callback is slower than the card: the card-to-application
// queue stays at its high-water mark (the card keeps what the service cannot
// take yet), and every frame the card took reaches the callback and the
// multicast group once, in order.
//
// KALVOR_SLOW_CALLBACK_SECONDS sets how long frames are injected (default 10);
// the resident-memory figures go to the test's output.
#include <gtest/gtest.h>

#include <QMutexLocker>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kalvor.h"
#include "KalvorPrivate.h"
#include "com/QueueBounds.h"
#include "k7sim.h"
#include "one_route.h"
#include "support/multicast_receiver.h"
#include "support/netns_guard.h"
#include "support/wait_until.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kGroup = "239.255.14.3";
constexpr uint16_t kGroupPort = 41403;
constexpr uint32_t kInPort = 21;
constexpr int kMark = 64;
constexpr int kPayload = 200;
// The card's receive queue, in words and in our frames (header of 3 words).
constexpr uint32_t kCardWords = 8192;
constexpr int kCardFrames = kCardWords / (kPayload / 4 + 3);
const char kTag[] = "SEQ:";

std::mutex g_mutex;
std::vector<uint32_t> g_seen;  // sequence numbers in callback order
std::atomic<int> g_presentCards{0};

uint32_t seqIn(const uint8_t* p, size_t n) {
    const uint8_t* hit = std::search(p, p + n, kTag, kTag + 4);
    if (hit == p + n || hit + 12 > p + n) return 0;
    return static_cast<uint32_t>(std::strtoul(std::string(hit + 4, hit + 12).c_str(), nullptr, 10));
}

void onData(TTERcvRawMessage& m) {
    const std::vector<uint8_t>& raw = m.data().raw_data();
    const uint32_t seq = seqIn(raw.data(), raw.size());
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_seen.push_back(seq);
    }
    std::this_thread::sleep_for(1ms);  // the slow host
}

void onCardState(TTECardState& s) {
    int present = 0;
    for (const TTECardStateElement& c : s.card()) present += c.pci_tte_present() == 1;
    g_presentCards.store(present);
}

int injectSeconds() {
    const char* s = std::getenv("KALVOR_SLOW_CALLBACK_SECONDS");
    const int v = s != nullptr ? std::atoi(s) : 0;
    return v > 0 ? v : 10;
}

TEST(SlowCallback, QueueStaysAtItsMarkAndEveryFrameArrivesOnce) {
    REQUIRE_PRIVATE_NETWORK();
    queue_bounds::setCardToAppHighWaterForTests(kMark);
    k7sim_set_loopback(K7SIM_ALL_BOARDS, 0);
    testsupport::EsTableDir dir(true);
    ASSERT_TRUE(testsupport::writeOneRoute(dir));
    testsupport::MulticastReceiver receiver(kGroup, kGroupPort);
    ASSERT_TRUE(receiver.ok());

    Kalvor kalvor;
    kalvor.RegisterDataCallback(onData);
    kalvor.RegisterCardStateCallback(onCardState);
    kalvor.run(1);
    ASSERT_EQ(kalvor.init_board("127.0.0.1", kGroup, kGroupPort), 0);
    ASSERT_TRUE(testsupport::waitUntil([] { return g_presentCards.load() == 1; }, 30s));
    KalvorPrivate* service = KalvorPrivate::of(kalvor);
    k7sim_set_rx_capacity(0, kCardWords);

    // Injects as fast as the card takes frames (about four times what the
    // callback handles); a full card refuses and the injector tries again.
    std::atomic<bool> injecting{true};
    std::atomic<uint32_t> accepted{0};
    std::atomic<uint32_t> refused{0};
    std::thread injector([&] {
        char payload[kPayload];
        std::memset(payload, 'x', sizeof payload);
        uint32_t seq = 1;
        while (injecting.load()) {
            for (int i = 0; i < 4; ++i) {
                std::snprintf(payload, sizeof payload, "%s%08u", kTag, seq);
                payload[12] = 'x';
                if (k7sim_inject(0, kInPort, 2, 0, payload, kPayload) != 0) {
                    accepted.store(seq);
                    ++seq;
                } else {
                    refused.fetch_add(1);
                }
            }
            std::this_thread::sleep_for(1ms);
        }
    });

    const long rssStart = testsupport::residentKiB();
    long rssMax = rssStart;
    int queueMax = 0;
    long rssHalf = 0;
    const int seconds = injectSeconds();
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        std::this_thread::sleep_for(50ms);
        {
            QMutexLocker lock(&service->m_SndToAppMutex);
            queueMax = std::max(queueMax, service->g_SndToAppQueue.size());
        }
        rssMax = std::max(rssMax, testsupport::residentKiB());
        if (rssHalf == 0 && Clock::now() - start >= std::chrono::seconds(seconds) / 2)
            rssHalf = testsupport::residentKiB();
    }
    injecting.store(false);
    injector.join();
    const uint32_t total = accepted.load();

    const auto drained = [&] {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_seen.size() >= total;
    };
    EXPECT_TRUE(testsupport::waitUntil(drained, std::chrono::seconds(30 + seconds)));
    const long rssEnd = testsupport::residentKiB();
    // Datagrams follow their callbacks closely; give the last ones a moment.
    const auto sentAll = [&] {
        uint32_t n = 0;
        for (const std::vector<uint8_t>& d : receiver.datagrams())
            for (auto it = d.begin(); (it = std::search(it, d.end(), kTag, kTag + 4)) != d.end(); ++it) ++n;
        return n >= total;
    };
    EXPECT_TRUE(testsupport::waitUntil(sentAll, 10s));
    kalvor.quit();
    queue_bounds::setCardToAppHighWaterForTests(0);

    std::printf(
        "slow callback: %u frames in %d s (%u refusals by a full card), queue at most %d records,"
        " resident KiB start %ld, half-way %ld, max %ld, end %ld\n",
        total, seconds, refused.load(), queueMax, rssStart, rssHalf, rssMax, rssEnd);
    // The injector outran the callback, so the mark was met and held.
    EXPECT_GT(refused.load(), 0u);
    EXPECT_GE(queueMax, kMark / 2);
    // What one receive poll took from the card may land on top of the mark,
    // and the publisher may hold one batch: never more than that.
    EXPECT_LE(queueMax, kMark + 2 * kCardFrames);

    std::vector<uint32_t> seen;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        seen = g_seen;
    }
    ASSERT_EQ(seen.size(), total);
    for (uint32_t i = 0; i < total; ++i) ASSERT_EQ(seen[i], i + 1) << "callback order at " << i;

    std::vector<uint32_t> multicast;
    for (const std::vector<uint8_t>& d : receiver.datagrams())
        for (auto it = d.begin(); (it = std::search(it, d.end(), kTag, kTag + 4)) != d.end(); ++it)
            multicast.push_back(seqIn(&*it, static_cast<size_t>(d.end() - it)));
    ASSERT_EQ(multicast.size(), total);
    for (uint32_t i = 0; i < total; ++i) ASSERT_EQ(multicast[i], i + 1) << "multicast order at " << i;

    // A real card drops what it cannot hold: an operator who reads only the
    // ERR lines is told that the card was held back long enough for that, in
    // a few lines for the whole run, though each single wait was short.
    std::ifstream file(dir.workDir().toStdString() + "/log/morvane.log");
    std::ostringstream text;
    text << file.rdbuf();
    const std::string log = text.str();
    int waitLines = 0;
    for (size_t at = 0; (at = log.find("parse worker waits", at)) != std::string::npos; ++at) {
        const size_t lineStart = log.rfind('\n', at);
        const std::string head = log.substr(lineStart == std::string::npos ? 0 : lineStart, at - lineStart);
        // The site's own line, or the count of its lines left out in its last second.
        const bool ownLine =
            head.find("] ERR: tte_index:1, card-to-application queue at") != std::string::npos;
        const bool countLine =
            head.find("] ERR: \"tte_index:%d, card-to-application queue at") != std::string::npos;
        EXPECT_TRUE(ownLine || countLine) << head;
        ++waitLines;
    }
    EXPECT_GE(waitLines, 1) << "no ERR line says the card was held back";
    EXPECT_LE(waitLines, 3 + 2 * seconds) << "one line a second at most, after the first few";
}

}  // namespace
