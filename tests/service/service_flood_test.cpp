// A measurement, not run in CI: an application in another process floods
// "TTE_MSG" with 1,400-byte messages at a card slowed to a few hundred frames a
// second, at the default queue marks, and writes a stop order half-way.
// Prints the service's resident memory over the run and how long the stop
// took to act; checks that every message reached the card once and in order.
//
//   KALVOR_FLOOD_PEER=<path of subscriber_peer> test_slow_callback
//       --gtest_also_run_disabled_tests --gtest_filter='ServiceFlood.*'
// KALVOR_FLOOD_COUNT (default 200000), KALVOR_FLOOD_LATENCY_NS (time of each
// transfer to the card, default 100 us: a few hundred frames/s) and
// KALVOR_FLOOD_BPS (the card's line rate, default unchanged) change the run.
#include <gtest/gtest.h>

#include <QProcess>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Kalvor.h"
#include "KalvorPrivate.h"
#include "k7sim.h"
#include "one_route.h"
#include "support/child_ending.h"
#include "support/netns_guard.h"
#include "support/wait_until.h"
#include "tte/TTEDriver.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

long envOr(const char* name, long fallback) {
    const char* s = std::getenv(name);
    return s != nullptr && std::atol(s) > 0 ? std::atol(s) : fallback;
}

TEST(ServiceFlood, DISABLED_FloodAtASlowCardIsHeldBackAndAStopActsSoon) {
    REQUIRE_PRIVATE_NETWORK();
    const char* peerPath = std::getenv("KALVOR_FLOOD_PEER");
    if (peerPath == nullptr) GTEST_SKIP() << "KALVOR_FLOOD_PEER not set";
    const long count = envOr("KALVOR_FLOOD_COUNT", 200000);
    const long bps = envOr("KALVOR_FLOOD_BPS", 0);
    const long latencyNs = envOr("KALVOR_FLOOD_LATENCY_NS", 100000);

    k7sim_set_loopback(K7SIM_ALL_BOARDS, 0);
    testsupport::EsTableDir dir(true);
    ASSERT_TRUE(testsupport::writeOneRoute(dir));

    Kalvor kalvor;
    kalvor.run(1);
    ASSERT_EQ(kalvor.init_board("127.0.0.1", "239.255.14.4", 41404), 0);
    KalvorPrivate* service = KalvorPrivate::of(kalvor);
    ASSERT_TRUE(testsupport::waitUntil([&] { return service->m_TTECard.size() == 1; }, 30s));
    TTEDriver& card = *service->m_TTECard[0];
    ASSERT_TRUE(testsupport::waitUntil([&] { return card.get_pci_device_id() != 0; }, 30s))
        << "card not present";
    // The card is slowed by the time each transfer takes, which holds the
    // sender back; a lowered line rate (KALVOR_FLOOD_BPS) instead fills the
    // port's buffer, and the driver refuses the frames that find it full.
    if (bps > 0) k7sim_set_tx_drain(0, static_cast<uint64_t>(bps), K7SIM_DEFAULT_TX_PORT_BYTES);
    k7sim_set_latency_ns(0, static_cast<uint32_t>(latencyNs));
    k7sim_clear_tx(0);
    k7sim_counters before{};
    k7sim_get_counters(0, &before);

    // Takes the card's frame record as it fills and checks the sequence (the
    // payload bytes are the message's sequence number, modulo 256).
    std::atomic<bool> running{true};
    std::atomic<long> frames{0};
    std::atomic<long> outOfOrder{0};
    std::atomic<long long> stopAtNs{0};
    std::atomic<long> rssMax{0};
    const long rssStart = testsupport::residentKiB();
    std::thread watcher([&] {
        static k7sim_frame buf[256];
        auto lastRss = Clock::now();
        while (running.load()) {
            const uint32_t n = k7sim_take_tx_frames(0, buf, 256);
            for (uint32_t i = 0; i < n; ++i) {
                if (buf[i].port != 5 || buf[i].nbytes < 1000) continue;
                const uint8_t b = buf[i].bytes[200];
                if (b != static_cast<uint8_t>(frames.load()) || buf[i].bytes[900] != b)
                    outOfOrder.fetch_add(1);
                frames.fetch_add(1);
            }
            if (stopAtNs.load() == 0 && card.m_TTE_State.load() == TTE_CARD_STATE_STOP)
                stopAtNs.store(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                        .count());
            if (Clock::now() - lastRss > 100ms) {
                lastRss = Clock::now();
                rssMax.store(std::max(rssMax.load(), testsupport::residentKiB()));
            }
            if (n == 0) std::this_thread::sleep_for(1ms);
        }
    });

    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(peerPath, {"1", QString::number(count), "hold", "flood"});
    ASSERT_TRUE(peer.waitForStarted(10000));
    auto readLineStarting = [&](const QByteArray& prefix) {
        for (;;) {
            while (!peer.canReadLine())
                if (!peer.waitForReadyRead(600000)) return QByteArray();
            const QByteArray line = peer.readLine().trimmed();
            if (line.startsWith(prefix)) return line;
        }
    };
    ASSERT_FALSE(readLineStarting("ready").isEmpty());
    const auto start = Clock::now();
    peer.write("go\n");
    peer.waitForBytesWritten(5000);
    const QByteArray orderLine = readLineStarting("order ");
    ASSERT_FALSE(orderLine.isEmpty());
    const long long orderNs = orderLine.mid(6).toLongLong();
    const long rssHalf = testsupport::residentKiB();

    const bool all = testsupport::waitUntil([&] { return frames.load() >= count; },
                                            std::chrono::seconds(60 + count / 100));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    peer.write("end\n");
    peer.waitForBytesWritten(5000);
    const bool peerEnded = peer.waitForFinished(60000);
    // Its standard error went to ours: the status says how it ended.
    EXPECT_TRUE(peerEnded && peer.exitStatus() == QProcess::NormalExit && peer.exitCode() == 0)
        << "the DDS peer: " << testsupport::childEnding(peer, peerEnded, 60000, std::string());
    std::this_thread::sleep_for(1s);  // anything beyond the count would show now
    running.store(false);
    watcher.join();
    k7sim_counters after{};
    k7sim_get_counters(0, &after);
    const long rssEnd = testsupport::residentKiB();
    kalvor.quit();

    std::printf(
        "flood of %ld messages at %ld bit/s, %ld ns per transfer: %ld frames in %.1f s (%.0f/s), %ld out of "
        "order, "
        "%llu dropped by the card; resident KiB start %ld, half-way %ld, max %ld, end %ld; "
        "stop order acted after %lld ms\n",
        count, bps, latencyNs, frames.load(), seconds, frames.load() / seconds, outOfOrder.load(),
        static_cast<unsigned long long>(after.tx_overflows - before.tx_overflows), rssStart, rssHalf,
        rssMax.load(), rssEnd, (stopAtNs.load() - orderNs) / 1000000);
    EXPECT_TRUE(all);
    EXPECT_EQ(frames.load(), count);
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_EQ(after.tx_overflows, before.tx_overflows);
    EXPECT_GT(stopAtNs.load(), 0);
}

}  // namespace
