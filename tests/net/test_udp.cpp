/*
 * Tests for the `udp` multicast endpoint, driven against a `MulticastReceiver` on the same group.
 * They cover refused starts and sends, stop before and after start, a failed I/O thread,
 * rate-limited failure logging, whole and ordered batch delivery, receiver mode, and stop
 * releasing a caller that waits on a batch in flight. Leaks are checked by counting /proc/self
 * descriptors and threads before and after. Each test uses its own port and runs only after
 * `REQUIRE_PRIVATE_NETWORK` in `SetUp`.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "com/LogRepeatLimit.h"
#include "com/ThreadStart.h"
#include "support/log_capture.h"
#include "support/log_counts.h"
#include "support/multicast_receiver.h"
#include "support/netns_guard.h"
#include "support/wait_until.h"
#include "udp.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::MulticastReceiver;
using testsupport::waitUntil;

// Every test sends to this group; they differ only by port.
const std::string kGroup = "239.255.11.1";

bytes makeBytes(Bytes content) {
    return bytes(std::make_shared<Bytes>(std::move(content)));
}

// A datagram whose first byte names it and whose length is chosen.
bytes numbered(uint8_t id, size_t size) {
    Bytes content(size, 0x5A);
    // A zero-length datagram has no byte to carry the id.
    if (size > 0) content[0] = id;
    return makeBytes(std::move(content));
}

// Entries of a /proc/self directory: open descriptors or threads.
int entries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        // Skipping names that start with '.' drops "." and ".." from the count; a directory that
        // cannot be opened counts as 0.
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// What an endpoint holds of the process: its socket and its I/O thread.
struct ProcessHoldings {
    // Both counts are taken when the object is built, so two snapshots around a test show what it
    // left behind.
    int descriptors = entries("/proc/self/fd");
    int threads = entries("/proc/self/task");
};

class UdpTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
};

TEST_F(UdpTest, RefusesBatchesItCannotSend) {
    std::vector<bytes> one{numbered(1, 8)};
    std::vector<bytes> none;

    udp never;
    EXPECT_FALSE(never.send(one)) << "before start";

    struct BadStart {
        const char* what;
        std::string local, group;
        bool recv;
    };
    // Each case must fail to start, and a send afterwards must be refused.
    const BadStart bad[] = {
        {"group does not parse", "0.0.0.0", "not-an-address", false},
        {"local does not parse", "local", kGroup, false},
        {"local not IPv4", "::1", kGroup, false},
        {"receiver group not IPv4", "0.0.0.0", "ff02::1", true},
    };
    for (const BadStart& b : bad) {
        udp ep;
        EXPECT_FALSE(ep.start(b.local, b.group, 41101, b.recv)) << b.what;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(ep.send(one)) << b.what;
        // A refused send returns at once rather than waiting on a batch that can never finish.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << b.what;
    }

    MulticastReceiver rx(kGroup, 41102);
    ASSERT_TRUE(rx.ok());
    udp ep;
    ASSERT_TRUE(ep.start("0.0.0.0", kGroup, 41102, false));
    testsupport::LogCapture log;
    EXPECT_FALSE(ep.start("0.0.0.0", kGroup, 41102, false)) << "started twice";
    // The second start is refused with exactly one ERR line naming the group and port.
    EXPECT_EQ(log.count("ERR: multicast endpoint 239.255.11.1:41102 already started"), 1) << log.text();
    EXPECT_FALSE(ep.send(none)) << "empty batch";
    ep.stop();
    EXPECT_FALSE(ep.send(one)) << "after stop";
    bytes single = numbered(2, 8);
    EXPECT_FALSE(ep.send(single)) << "single datagram after stop";
    // Stop is final: the endpoint cannot be started again.
    EXPECT_FALSE(ep.start("0.0.0.0", kGroup, 41102, false)) << "restart after stop";
    // None of the refused sends reached the group.
    EXPECT_EQ(rx.count(), 0u);
}

// The owner's shut-down may stop the endpoint before its own thread gets to
// start it: the start is then refused quietly, and nothing is left open.
TEST_F(UdpTest, StopAndDestroyWithoutStart) {
    testsupport::LogCapture log;
    const ProcessHoldings before;
    auto ep = std::make_unique<udp>();
    ep->stop();
    // Stopping twice, with no start at all, must not fail.
    ep->stop();
    EXPECT_FALSE(ep->start("0.0.0.0", kGroup, 41108, false)) << "started after stop";
    std::vector<bytes> one{numbered(1, 8)};
    EXPECT_FALSE(ep->send(one));
    ep.reset();
    const ProcessHoldings after;
    EXPECT_EQ(after.descriptors, before.descriptors) << "a socket was left open";
    EXPECT_EQ(after.threads, before.threads) << "a thread was left running";
    EXPECT_EQ(log.count("ERR:"), 0) << log.text();
    // A start after stop is refused with this one line, not with an error.
    EXPECT_EQ(log.count("stopped before it was started, not started"), 1) << log.text();
}

TEST_F(UdpTest, AnIoThreadTheSystemWillNotMakeFailsTheStartWithOneLine) {
    testsupport::LogCapture log;
    const ProcessHoldings before;
    {
        udp ep;
        // Only the thread named "udp-io" is made to fail, and only until the faults are cleared
        // below.
        common::failThreadStartsForTests("udp-io");
        const bool started = ep.start("0.0.0.0", kGroup, 41109, false);
        EXPECT_EQ(common::clearThreadStartFaultsForTests(), 1u);
        EXPECT_FALSE(started);
        std::vector<bytes> one{numbered(1, 8)};
        EXPECT_FALSE(ep.send(one)) << "a batch was taken with nobody to send it";
        bytes single = numbered(2, 8);
        EXPECT_FALSE(ep.send(single));
        // The socket is already closed while the endpoint still exists, not only when it is
        // destroyed.
        EXPECT_EQ(entries("/proc/self/fd"), before.descriptors) << "the socket stays open";
    }
    EXPECT_EQ(entries("/proc/self/task"), before.threads);
    EXPECT_EQ(log.count("ERR: thread udp-io could not be started"), 1) << log.text();
    // The failed thread gives this one ERR line and no other.
    EXPECT_EQ(log.count("ERR:"), 1) << log.text();
}

// A batch of bad datagrams writes a few lines; the rest are counted in one
// line once the interval has passed, so the count adds up.
TEST_F(UdpTest, RepeatedSendFailuresAreLimitedAndTheirCountKept) {
    testsupport::LogCapture log;
    udp ep;
    ASSERT_TRUE(ep.start("0.0.0.0", kGroup, 41110, false));
    constexpr uint64_t kBad = 20;
    std::vector<bytes> batch;
    // Every datagram is one byte over the limit, so all 20 fail.
    for (uint64_t i = 0; i < kBad; ++i) batch.push_back(numbered(1, udp::kMaxDatagram + 1));
    ASSERT_TRUE(ep.send(batch));
    ASSERT_TRUE(waitUntil([&] { return ep.failedDatagrams() == kBad; })) << ep.failedDatagrams();
    const int free = static_cast<int>(common::LogRepeatLimit::kFreeLines);
    // The repeat limit may hold back its summary line, so the test waits until the events counted
    // in matching lines add up to all 20.
    ASSERT_TRUE(waitUntil([&] { return testsupport::eventsIn(log.matching("exceeds the UDP limit")) == kBad; }))
        << log.text();
    // The first `kFreeLines` failures are each logged, and one more line reports the other 20
    // minus `kFreeLines`; both carry this phrase.
    EXPECT_EQ(log.count("exceeds the UDP limit, not sent"), free + 1) << log.text();
    EXPECT_EQ(log.count("exceeds the UDP limit, not sent\" (" + std::to_string(kBad - free) +
                        " more like this left out)"),
              1)
        << log.text();
}

TEST_F(UdpTest, BatchesArriveWholeAndInOrder) {
    MulticastReceiver rx(kGroup, 41103);
    ASSERT_TRUE(rx.ok());
    udp ep;
    ASSERT_TRUE(ep.start("127.0.0.1", kGroup, 41103, false));

    // Each batch waits for the one before it, so the order holds across batches.
    constexpr int kBatches = 40;
    std::vector<Bytes> expected;
    for (int b = 0; b < kBatches; ++b) {
        std::vector<bytes> batch;
        for (int i = 0; i < 3; ++i) {
            const uint8_t id = static_cast<uint8_t>(b * 3 + i);
            // Lengths grow by 37 per id, so each datagram differs in size, for example id 2 gives
            // 75 bytes; ids stay within 0 to 119.
            batch.push_back(numbered(id, 1 + static_cast<size_t>(id) * 37));
            expected.push_back(*batch.back().data());
        }
        ASSERT_TRUE(ep.send(batch));
    }
    ASSERT_TRUE(waitUntil([&] { return rx.count() >= expected.size(); }));
    // Equality with the full list checks both that every datagram arrived whole and that the order
    // held.
    EXPECT_EQ(rx.datagrams(), expected);
    EXPECT_EQ(ep.sentDatagrams(), expected.size());
    EXPECT_EQ(ep.failedDatagrams(), 0u);
}

TEST_F(UdpTest, OversizedDatagramIsSkippedAndTheBatchGoesOn) {
    MulticastReceiver rx(kGroup, 41104);
    ASSERT_TRUE(rx.ok());
    udp ep;
    ASSERT_TRUE(ep.start("0.0.0.0", kGroup, 41104, false));

    std::vector<bytes> batch{numbered(1, 10), numbered(2, udp::kMaxDatagram + 1), numbered(3, 10),
                             numbered(4, udp::kMaxDatagram), numbered(5, 0)};
    ASSERT_TRUE(ep.send(batch));
    std::vector<bytes> next{numbered(6, 10)};
    // The next batch can only be taken once the previous one, with its failure, has finished.
    ASSERT_TRUE(ep.send(next)) << "the pending flag must drop after a failed datagram";

    ASSERT_TRUE(waitUntil([&] { return rx.count() >= 5; }));
    const auto got = rx.datagrams();
    // Five arrive: ids 1, 3, 4, 5 and then 6 from the next batch.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], *batch[0].data());
    EXPECT_EQ(got[1], *batch[2].data());
    EXPECT_EQ(got[2], *batch[3].data());
    EXPECT_TRUE(got[3].empty());
    EXPECT_EQ(got[4], *next[0].data());
    EXPECT_EQ(ep.failedDatagrams(), 1u);
}

// Sends that the socket refuses (an IPv6 group from the IPv4 socket) are each
// logged and counted; the batch still runs to its end and the next one starts.
TEST_F(UdpTest, RefusedSendsAreCountedAndTheBatchStillEnds) {
    testsupport::LogCapture log;
    udp ep;
    // A sender accepts an IPv6 group at start; the socket refuses each datagram only when it
    // sends.
    ASSERT_TRUE(ep.start("0.0.0.0", "ff02::1", 41107, false));
    std::vector<bytes> batch{numbered(1, 8), numbered(2, 8), numbered(3, 8)};
    ASSERT_TRUE(ep.send(batch));
    ASSERT_TRUE(waitUntil([&] { return ep.failedDatagrams() == 3; })) << ep.failedDatagrams();

    std::vector<bytes> next{numbered(4, 8)};
    // The send runs on another thread so a call that never returns can be caught within five
    // seconds.
    auto second = std::async(std::launch::async, [&] { return ep.send(next); });
    if (second.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ep.stop();  // releases the waiting call
        FAIL() << "the pending flag did not drop after failed sends";
    }
    ASSERT_TRUE(second.get());
    ASSERT_TRUE(waitUntil([&] { return ep.failedDatagrams() == 4; }));
    EXPECT_EQ(ep.sentDatagrams(), 0u);
    // One line per failed datagram: three from the first batch and one from the next.
    EXPECT_TRUE(waitUntil([&] { return log.count("multicast datagram of 8 bytes not sent") == 4; }))
        << log.text();
}

TEST_F(UdpTest, ReceiverModeKeepsEveryDatagram) {
    udp rx;
    // In receiver mode the endpoint keeps what it receives until `takeReceived` hands it over.
    ASSERT_TRUE(rx.start("127.0.0.1", kGroup, 41105, true));
    udp tx;
    ASSERT_TRUE(tx.start("0.0.0.0", kGroup, 41105, false));

    std::vector<bytes> batch{numbered(1, 1), numbered(2, 1400), numbered(3, udp::kMaxDatagram)};
    ASSERT_TRUE(tx.send(batch));
    std::vector<std::shared_ptr<Bytes>> got;
    auto collect = [&](size_t n) {
        return waitUntil([&] {
            // Each call hands over what has arrived since the last one, so results are gathered
            // across polls.
            for (auto& d : rx.takeReceived()) got.push_back(d);
            return got.size() >= n;
        });
    };
    ASSERT_TRUE(collect(3));
    // A single datagram outside any batch is not ordered against one.
    bytes single = numbered(4, 3);
    ASSERT_TRUE(tx.send(single));
    ASSERT_TRUE(collect(4));
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(*got[i], *batch[i].data()) << i;
    EXPECT_EQ(*got[3], *single.data());
    rx.stop();
    tx.stop();
}

TEST_F(UdpTest, StopAbandonsBatchAndReleasesWaitingCaller) {
    udp ep;
    ASSERT_TRUE(ep.start("0.0.0.0", kGroup, 41106, false));
    constexpr size_t kLong = 3000;
    std::vector<bytes> longBatch;
    // 3000 datagrams of 60000 bytes keep the batch in flight while the later calls are made.
    for (size_t i = 0; i < kLong; ++i) longBatch.push_back(numbered(1, 60000));
    ASSERT_TRUE(ep.send(longBatch));
    // An empty batch is refused without waiting for the one in flight.
    std::vector<bytes> none;
    EXPECT_FALSE(ep.send(none));
    EXPECT_LT(ep.sentDatagrams(), kLong) << "the empty batch waited for the long one";

    // This send waits for the long batch to finish, so only stop can release it early.
    auto waiter = std::async(std::launch::async, [&] {
        std::vector<bytes> next{numbered(2, 10)};
        return ep.send(next);
    });
    ep.stop();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "waiting caller hangs";
    // Unless the first batch had already gone out, the second one never started.
    const bool secondSent = waiter.get();
    // If the long batch had already finished, the second send may have been taken, so its result
    // is checked only otherwise.
    if (ep.sentDatagrams() < kLong) {
        EXPECT_FALSE(secondSent);
    }
}

}  // namespace
