/*
 * Tests a publisher that drains a shared queue of encoded card records on its own Qt thread, packs
 * the raw-data records of each drain into multicast datagrams, makes one data callback per raw
 * frame and writes log records to a DDS "TTELog" topic. Each test gets a fresh multicast port and
 * receiver, initialises the publisher with the fixture's queue, mutex and semaphore, registers a
 * plain-function callback and only then starts the thread, whose started signal runs startLienter.
 * Tests add records under SharedQueueLock, and the callback writes what it sees into one global
 * log. parseDatagram reads the wire format back: seven tagged little-endian 32-bit fields, a
 * payload tag, a length and the payload. TearDown stops the publisher before it quits and waits
 * for the thread.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QMutex>
#include <QQueue>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

#include "com/SharedQueueLock.h"
#include "dds/TTEMsgPublisher.h"
#include "protocol/TTELogPubSubTypes.h"
#include "protocol/queue_codec.h"
#include "support/log_capture.h"
#include "support/multicast_receiver.h"
#include "support/netns_guard.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::MulticastReceiver;
using testsupport::waitUntil;
namespace dds = eprosima::fastdds::dds;

const std::string kGroup = "239.255.12.1";
// These two lines are matched verbatim by log.count and log.contains, trailing spaces included, so
// any change to the publisher's wording must be mirrored here.
const char kFailedLine[] = "Pellick send raw data to app 999999999999999999999999999999  failed! ";
const char kEmptyLine[] =
    "Pellick send raw data to app 999999999999999999999999999999  QByteArray data size is 0! ";

// A gtest global environment that gives the process one QCoreApplication for the Qt objects the
// tests use (QThread, queued signal connections).
class QtApplication : public ::testing::Environment {
public:
    void SetUp() override {
        // An application made elsewhere is left alone; m_app then stays null and TearDown's delete
        // does nothing.
        if (QCoreApplication::instance() == nullptr) m_app = new QCoreApplication(m_argc, m_argv);
    }
    void TearDown() override {
        delete m_app;
        m_app = nullptr;
    }

private:
    // QCoreApplication keeps references to argc and argv, so they are members that live as long as
    // m_app, not locals.
    int m_argc = 1;
    char m_name[16] = "test_publisher";
    char* m_argv[2] = {m_name, nullptr};
    QCoreApplication* m_app = nullptr;
};
// AddGlobalTestEnvironment takes ownership of the environment; the constant exists only to
// register it during static initialisation.
const ::testing::Environment* const kQtApplication = ::testing::AddGlobalTestEnvironment(new QtApplication);

// ---- records in and out ----

QByteArray record(uint8_t card, uint8_t dataType, uint16_t tteIndex, uint16_t port, uint16_t portType,
                  uint16_t msgLen, const Bytes& payload) {
    // msg_len is taken as a separate argument, so tests can make it differ from the payload's real
    // length.
    StructTTEMessage msg;
    msg.tte_index = tteIndex;
    msg.port = port;
    msg.porttype = portType;
    msg.msg_len = msgLen;
    msg.msg = bytesOf(payload);
    msg.send_type = 1;
    return encodeCardRecord(card, dataType, msg);
}

// A critical-traffic frame whose payload names it: byte 0 the card, bytes 1-4 a sequence number.
QByteArray frame(uint8_t card, uint32_t seq, size_t payloadSize) {
    // Example: card 1, seq 0x01020304 and size 10 give payload 01 04 03 02 01 3C 3C 3C 3C 3C;
    // le32(payload, 1) later recovers the sequence number.
    Bytes payload(payloadSize, 0x3C);
    payload[0] = card;
    for (int i = 0; i < 4; ++i) payload[1 + i] = static_cast<uint8_t>(seq >> (8 * i));
    // The card number is also used as tte_index; port 10 and port type 2 are fixed for every
    // frame.
    return record(card, CARD_RECORD_CT_FRAME, card, 10, 2, static_cast<uint16_t>(payloadSize), payload);
}

QByteArray logRecord(uint8_t card, const std::string& text) {
    // Port 7 and port type 3 are the values LogRecordReachesATTELogReader expects to read back
    // from the TTELog sample.
    return record(card, CARD_RECORD_LOG, card, 7, 3, static_cast<uint16_t>(text.size()),
                  Bytes(text.begin(), text.end()));
}

struct RawRecord {
    // Fields in their order on the wire, f[0] to f[6], with time last.
    uint32_t card, tteIndex, port, portType, dataType, msgLen, time;
    Bytes payload;
};

uint32_t le32(const Bytes& d, size_t at) {
    // Little-endian: bytes 05 00 00 00 give 5.
    return uint32_t{d[at]} | uint32_t{d[at + 1]} << 8 | uint32_t{d[at + 2]} << 16 | uint32_t{d[at + 3]} << 24;
}

// Splits one datagram into its raw-data records, checking every tag.
std::vector<RawRecord> parseDatagram(const Bytes& d) {
    std::vector<RawRecord> out;
    size_t at = 0;
    while (at < d.size()) {
        // A record header is 40 bytes: seven fields of one tag byte plus four value bytes (35),
        // then the payload tag and a four-byte length.
        if (d.size() - at < 40) {
            ADD_FAILURE() << "truncated record at " << at;
            break;
        }
        uint32_t f[7];
        for (int i = 0; i < 7; ++i) {
            // The tag of field i sits at at + 5i, and its value starts one byte later.
            EXPECT_EQ(d[at + 5 * i], 0x01) << "u32 tag of field " << i;
            f[i] = le32(d, at + 5 * i + 1);
        }
        EXPECT_EQ(d[at + 35], 0x03) << "payload tag";
        const uint32_t n = le32(d, at + 36);
        // Written as a subtraction so at + 40 + n cannot wrap; the check above already makes
        // d.size() - at at least 40.
        if (d.size() - at - 40 < n) {
            ADD_FAILURE() << "payload runs past the datagram";
            break;
        }
        out.push_back(
            {f[0], f[1], f[2], f[3], f[4], f[5], f[6], Bytes(d.begin() + at + 40, d.begin() + at + 40 + n)});
        // Example: a 3-byte payload moves at by 43, the first record's size in
        // RawRecordAndCallbackAreByteExact.
        at += 40 + n;
    }
    return out;
}

// ---- the data callback: a plain function, so its observations are global ----

struct CallbackLog {
    std::mutex mutex;
    std::vector<TTERcvRawMessage> messages;
    // Holds the receiver's datagram count at the moment of each call, so a test can tell whether
    // callbacks ran before the datagrams were sent.
    std::vector<size_t> datagramsSeen;  // receiver count at each call
    MulticastReceiver* receiver = nullptr;
    // Atomic because the callback reads it after releasing the mutex.
    std::atomic<int> delayMs{0};
    std::function<void()> hook;  // runs inside the first call, then cleared

    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        messages.clear();
        datagramsSeen.clear();
        receiver = nullptr;
        delayMs = 0;
        hook = nullptr;
    }
    // Counts callbacks, not datagrams.
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }
};
CallbackLog g_calls;

// Copies the message and takes the hook out while holding the lock, then runs the hook and the
// delay with the lock released. A hook can therefore take the queue mutex, and test threads
// calling count() are not held up by the sleep.
void recordingCallback(TTERcvRawMessage& message) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(g_calls.mutex);
        g_calls.messages.push_back(message);
        g_calls.datagramsSeen.push_back(g_calls.receiver != nullptr ? g_calls.receiver->count() : 0);
        // Moving the hook out and clearing it means it runs in the first call only.
        hook = std::move(g_calls.hook);
        g_calls.hook = nullptr;
    }
    if (hook) hook();
    if (g_calls.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_calls.delayMs.load()));
}

// ---- fixture: a publisher on its own thread, with a receiver on its group ----

class PublisherTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK();
        // Static and incremented for each test, so every test's receiver and publisher use a port
        // no earlier test has used.
        static std::atomic<uint16_t> nextPort{41200};
        m_port = nextPort++;
        g_calls.reset();
        m_rx = std::make_unique<MulticastReceiver>(kGroup, m_port);
        ASSERT_TRUE(m_rx->ok());
        // Lets the callback read the receiver's count; reset() clears it before m_rx is destroyed
        // in TearDown.
        g_calls.receiver = m_rx.get();
        m_pub = std::make_unique<TTEMsgPublisher>();
        // The publisher is given pointers to the fixture's queue, mutex and semaphore, which stay
        // alive until the fixture is destroyed, after m_pub has been reset.
        ASSERT_TRUE(m_pub->init(false, &m_queue, &m_mutex, &m_sem));
        m_pub->init_net("127.0.0.1", kGroup, m_port);
        m_pub->RegisterDataCallback(&recordingCallback);
    }

    void TearDown() override {
        // stop() has to come first: quit() only ends the thread's event loop once the drain loop
        // inside startLienter has returned.
        if (m_pub) m_pub->stop();
        if (m_thread.isRunning()) {
            m_thread.quit();
            EXPECT_TRUE(m_thread.wait(10000)) << "publisher thread did not end";
        }
        // The publisher is destroyed only after its thread has ended; g_calls is then cleared
        // before the receiver it points to is destroyed.
        m_pub.reset();
        g_calls.reset();
        m_rx.reset();
    }

    void startThread() {
        // moveToThread must run before start, so that the started connection is queued and
        // startLienter runs on m_thread rather than the test thread.
        m_pub->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::started, m_pub.get(), &TTEMsgPublisher::startLienter);
        m_thread.start();
    }

    // Does not release m_sem; tests that use push depend on the publisher's drain cycles finding
    // queued records without a permit.
    void push(const QByteArray& r) {
        SharedQueueLock lock(&m_mutex);
        m_queue.enqueue(r);
    }

    // Waits until the publisher has finished `cycles` more drains.
    bool waitCycles(uint64_t cycles) {
        // The target is counted from the moment of the call, so earlier cycles do not count
        // towards it.
        const uint64_t target = m_pub->cycleCount() + cycles;
        return waitUntil([&] { return m_pub->cycleCount() >= target; });
    }

    std::vector<Bytes> waitDatagrams(size_t n) {
        // Returns whatever has arrived even when the wait times out; the EXPECT records the
        // shortfall and the caller's own checks fail after it.
        EXPECT_TRUE(waitUntil([&] { return m_rx->count() >= n; })) << "got " << m_rx->count() << " of " << n;
        return m_rx->datagrams();
    }

    QQueue<QByteArray> m_queue;
    QMutex m_mutex;
    QSemaphore m_sem{0};
    uint16_t m_port = 0;
    std::unique_ptr<MulticastReceiver> m_rx;
    std::unique_ptr<TTEMsgPublisher> m_pub;
    QThread m_thread;
};

TEST_F(PublisherTest, EmptyQueueSendsNothing) {
    startThread();
    ASSERT_TRUE(waitCycles(3));
    EXPECT_EQ(m_rx->count(), 0u);
    EXPECT_EQ(g_calls.count(), 0u);
}

// One drain of records, the datagram sizes it must produce, and the callbacks.
struct DrainCase {
    // Names the generated test, so it must be a valid gtest identifier.
    const char* name;
    std::vector<QByteArray> records;
    std::vector<size_t> datagramSizes;
    // The number of callbacks expected, which excludes log and empty records.
    size_t callbacks;
};

class PublisherDrain : public PublisherTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(PublisherDrain, GroupsUpToFourRecordsPerDatagram) {
    testsupport::LogCapture log;
    const DrainCase& c = GetParam();
    for (const QByteArray& r : c.records) push(r);
    startThread();
    const auto got = waitDatagrams(c.datagramSizes.size());
    // Two more drains after the expected datagrams have arrived leave time for any extra datagram
    // to show up before the exact count is checked.
    ASSERT_TRUE(waitCycles(2));
    ASSERT_EQ(m_rx->count(), c.datagramSizes.size());
    std::vector<size_t> sizes;
    std::vector<RawRecord> records;
    for (const Bytes& d : got) {
        sizes.push_back(d.size());
        for (RawRecord& r : parseDatagram(d)) records.push_back(std::move(r));
    }
    EXPECT_EQ(sizes, c.datagramSizes);
    EXPECT_EQ(g_calls.count(), c.callbacks);
    // Raw-data records and callbacks follow queue order.
    // Only a record too large for any datagram misses the multicast; its callback is still made.
    std::vector<Bytes> expectedCalled, expectedSent;
    int empties = 0, tooLarge = 0;
    // Builds the expected payloads in queue order: empty and log records give neither callback nor
    // raw-data record, and a frame whose 40-byte header plus payload exceeds udp::kMaxDatagram
    // gets a callback but is not sent.
    for (const QByteArray& r : c.records) {
        const CardRecord cr = decodeCardRecord(r);
        empties += r.isEmpty() ? 1 : 0;
        if (r.isEmpty() || cr.dataType == CARD_RECORD_LOG) continue;
        expectedCalled.emplace_back(cr.msg.msg.begin(), cr.msg.msg.end());
        if (40 + expectedCalled.back().size() <= udp::kMaxDatagram)
            expectedSent.push_back(expectedCalled.back());
        else
            ++tooLarge;
    }
    std::vector<Bytes> sent, called;
    for (const RawRecord& r : records) sent.push_back(r.payload);
    {
        std::lock_guard<std::mutex> lock(g_calls.mutex);
        for (const TTERcvRawMessage& m : g_calls.messages) called.push_back(m.data().raw_data());
    }
    EXPECT_TRUE(sent == expectedSent) << "raw-data records differ from the queued frames";
    EXPECT_TRUE(called == expectedCalled) << "callbacks differ from the queued frames";
    EXPECT_EQ(log.count(kEmptyLine), empties);
    EXPECT_EQ(log.count("exceeds the UDP limit"), tooLarge);
}

// Each 10-byte frame makes a 50-byte record, and a datagram holds at most four records: four
// frames give 200, five give 200 and 50. A log or empty record still takes one of the four places
// without adding bytes, hence 150 and 50. With 30000-byte payloads (30040-byte records) two fit in
// 60080, so the third starts a new datagram, 30040 + 50 = 30090. A 65500-byte frame is over the
// limit, leaving two 50-byte records, 100.
INSTANTIATE_TEST_SUITE_P(
    Batches, PublisherDrain,
    ::testing::Values(
        DrainCase{"four_raw", {frame(1, 0, 10), frame(1, 1, 10), frame(1, 2, 10), frame(1, 3, 10)}, {200}, 4},
        DrainCase{"five_raw",
                  {frame(1, 0, 10), frame(1, 1, 10), frame(1, 2, 10), frame(1, 3, 10), frame(2, 4, 10)},
                  {200, 50},
                  5},
        DrainCase{"raw_log_raw_raw_raw",
                  {frame(1, 0, 10), logRecord(1, "pci_driver_not_ready"), frame(1, 1, 10), frame(1, 2, 10),
                   frame(1, 3, 10)},
                  {150, 50},
                  4},
        DrainCase{"empty_record_counts_but_adds_nothing",
                  {frame(1, 0, 10), QByteArray(), frame(1, 1, 10), frame(1, 2, 10), frame(1, 3, 10)},
                  {150, 50},
                  4},
        DrainCase{"only_log_records", {logRecord(1, "a"), logRecord(2, "b")}, {}, 0},
        // A datagram never passes the UDP limit: it is closed before the record that would overflow it.
        DrainCase{"closed_early_at_udp_limit",
                  {frame(1, 0, 30000), frame(1, 1, 30000), frame(1, 2, 30000), frame(1, 3, 10)},
                  {60080, 30090},
                  4},
        DrainCase{"record_beyond_udp_limit_dropped_from_multicast_only",
                  {frame(1, 0, 10), frame(1, 1, 65500), frame(1, 2, 10)},
                  {100},
                  3}),
    [](const ::testing::TestParamInfo<DrainCase>& info) { return info.param.name; });

TEST_F(PublisherTest, RawDataRecordAndCallbackAreByteExact) {
    // Time is read in seconds before and after the run, because the record's time field can only
    // be checked to lie between the two.
    const uint32_t t0 = static_cast<uint32_t>(QDateTime::currentSecsSinceEpoch());
    push(record(1, 2, 1, 5, 1, 3, {0xAB, 0xCD, 0xEF}));
    // msg_len travels as given, not as the payload's length; card and data
    // type are signed bytes widened.
    push(record(0xFF, 0x81, 0xFFFF, 0x1234, 9, 100, {0x00, 0x7F}));
    // A record of one byte, 0x04, which the publisher reads as card 4 with every other field zero.
    push(QByteArray(1, '\x04'));
    startThread();
    const auto got = waitDatagrams(1);
    ASSERT_TRUE(waitUntil([] { return g_calls.count() >= 3; }));
    const uint32_t t1 = static_cast<uint32_t>(QDateTime::currentSecsSinceEpoch());
    ASSERT_EQ(got.size(), 1u);
    const Bytes& d = got[0];
    // 40 + 3 for the first payload, 40 + 2 for the second, and 40 for the empty third.
    ASSERT_EQ(d.size(), 43u + 42u + 40u);

    // The six tagged fields set by record(1, 2, 1, 5, 1, 3, ...) and then the tag of the time
    // field, whose value is not fixed and is checked separately.
    const Bytes head{0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01,
                     0x05, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02,
                     0x00, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 31), head);
    const uint32_t time = le32(d, 31);
    EXPECT_GE(time, t0);
    EXPECT_LE(time, t1);
    // Payload tag, length 3, then the payload bytes.
    EXPECT_EQ(Bytes(d.begin() + 35, d.begin() + 43), (Bytes{0x03, 0x03, 0x00, 0x00, 0x00, 0xAB, 0xCD, 0xEF}));

    const auto records = parseDatagram(d);
    ASSERT_EQ(records.size(), 3u);
    // Card 0xFF is read as the signed byte -1 and widened, giving 0xFFFFFFFF; data type 0x81 is
    // -127, giving 0xFFFFFF81 here and 0xFF81 in the callback.
    EXPECT_EQ(records[1].card, 0xFFFFFFFFu);
    EXPECT_EQ(records[1].tteIndex, 0xFFFFu);
    EXPECT_EQ(records[1].port, 0x1234u);
    EXPECT_EQ(records[1].portType, 9u);
    EXPECT_EQ(records[1].dataType, 0xFFFFFF81u);
    EXPECT_EQ(records[1].msgLen, 100u);
    EXPECT_EQ(records[1].payload, (Bytes{0x00, 0x7F}));
    // A one-byte record: data type 0, every body field 0, no payload.
    EXPECT_EQ(records[2].card, 4u);
    EXPECT_EQ(records[2].dataType, 0u);
    EXPECT_EQ(records[2].tteIndex + records[2].port + records[2].portType + records[2].msgLen, 0u);
    EXPECT_TRUE(records[2].payload.empty());

    std::lock_guard<std::mutex> lock(g_calls.mutex);
    ASSERT_EQ(g_calls.messages.size(), 3u);
    const TTERcvRawMessage& m = g_calls.messages[0];
    EXPECT_EQ(m.tte_index(), 1);
    EXPECT_EQ(m.sender_tte_index(), 1);
    EXPECT_EQ(m.sender_tte_port(), 5);
    EXPECT_EQ(m.sender_tte_porttype(), 1);
    EXPECT_EQ(m.data_type(), 2);
    EXPECT_EQ(m.dst_vlid(), 0u);
    EXPECT_EQ(m.src_vlid(), 0u);
    EXPECT_EQ(m.data_len(), 3);
    EXPECT_GE(m.data_time(), t0);
    EXPECT_LE(m.data_time(), t1);
    // ext_info is the payload in lower-case hex, two digits per byte: AB CD EF gives "abcdef", 00
    // 7F gives "007f", and no payload gives "".
    EXPECT_EQ(m.ext_info(), "abcdef");
    TTEFrame expectedFrame;
    expectedFrame.raw_data(Bytes{0xAB, 0xCD, 0xEF});
    EXPECT_EQ(m.data(), expectedFrame);

    const TTERcvRawMessage& w = g_calls.messages[1];
    EXPECT_EQ(w.tte_index(), 0xFFFF);
    EXPECT_EQ(w.data_type(), 0xFF81);
    EXPECT_EQ(w.data_len(), 100);
    EXPECT_EQ(w.ext_info(), "007f");
    EXPECT_EQ(g_calls.messages[2].ext_info(), "");
}

TEST_F(PublisherTest, CallbacksOfADrainPrecedeItsDatagrams) {
    // With five 20 ms callbacks, any datagram sent during the callbacks would show up as a
    // non-zero count in datagramsSeen.
    g_calls.delayMs = 20;
    for (uint32_t i = 0; i < 5; ++i) push(frame(3, i, 16));
    startThread();
    waitDatagrams(2);
    std::lock_guard<std::mutex> lock(g_calls.mutex);
    // Five frames make two datagrams, yet the receiver count was 0 at every call, so all of a
    // drain's callbacks come before its sends.
    EXPECT_EQ(g_calls.datagramsSeen, std::vector<size_t>(5, 0));
}

TEST_F(PublisherTest, RecordQueuedDuringADrainWaitsForTheNextOne) {
    // The hook adds a card-2 frame during the first callback, while the drain holding cards 1's
    // two frames is in progress.
    g_calls.hook = [this] { push(frame(2, 99, 8)); };
    push(frame(1, 0, 8));
    push(frame(1, 1, 8));
    startThread();
    const auto got = waitDatagrams(2);
    ASSERT_EQ(got.size(), 2u);
    // The first datagram carries only the two records queued before the drain; the one pushed
    // during it goes out in a later datagram.
    EXPECT_EQ(parseDatagram(got[0]).size(), 2u);
    const auto later = parseDatagram(got[1]);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].card, 2u);
}

TEST_F(PublisherTest, CallbackCanBeRemovedWhileRunning) {
    startThread();
    push(frame(1, 0, 8));
    ASSERT_TRUE(waitUntil([] { return g_calls.count() == 1; }));
    // Passing nullptr while the thread runs turns callbacks off, and the second frame is still
    // sent.
    m_pub->RegisterDataCallback(nullptr);
    push(frame(1, 1, 8));
    waitDatagrams(2);
    EXPECT_EQ(g_calls.count(), 1u);
}

TEST_F(PublisherTest, FailedSenderStillCallsBackAndLogsEachSend) {
    testsupport::LogCapture log;
    // An unusable group name makes every send fail, but the callback is still made and the failure
    // line is logged.
    m_pub->init_net("127.0.0.1", "not-a-group", m_port);
    startThread();
    push(frame(1, 0, 8));
    ASSERT_TRUE(waitUntil([] { return g_calls.count() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return log.contains(kFailedLine); }));
    EXPECT_EQ(m_rx->count(), 0u);
}

// A quit during start-up: the stop reaches the publisher before its thread
// starts the endpoint. That is a clean shut-down, not a fault.
TEST_F(PublisherTest, StopBeforeTheLoopStartsIsKept) {
    testsupport::LogCapture log;
    m_pub->stop();
    startThread();
    // The loop returns at once and the thread's event loop takes over.
    ASSERT_TRUE(waitUntil([&] { return m_pub->cycleCount() == 0 && m_thread.isRunning(); }));
    m_thread.quit();
    // quit() only takes effect once the loop has returned, so a timeout here means the earlier
    // stop was lost.
    EXPECT_TRUE(m_thread.wait(5000)) << "the loop ignored a stop that came before it";
    EXPECT_EQ(log.count("ERR:"), 0) << log.text();
}

// A stop is seen between two records: the record in hand and its callback
// finish, what was built so far is still sent, and the rest is counted.
TEST_F(PublisherTest, StopIsSeenBetweenTwoRecordsAndCountsTheRest) {
    testsupport::LogCapture log;
    g_calls.delayMs = 20;
    // 200 frames with a 20 ms callback each make a drain of about 4 s.
    for (uint32_t i = 0; i < 200; ++i) push(frame(1, i, 8));
    startThread();
    // Waiting for two callbacks makes sure the stop arrives in the middle of the drain.
    ASSERT_TRUE(waitUntil([] { return g_calls.count() >= 2; }));
    const auto asked = std::chrono::steady_clock::now();
    m_pub->stop();
    m_thread.quit();
    ASSERT_TRUE(m_thread.wait(10000));
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, std::chrono::seconds(2));  // not the 4 s of the whole drain
    const size_t called = g_calls.count();
    EXPECT_LT(called, 200u);
    // Every record that was called back also went out.
    ASSERT_TRUE(waitUntil([&] {
        size_t records = 0;
        for (const Bytes& d : m_rx->datagrams()) records += parseDatagram(d).size();
        return records == called;
    }));
    // Example: with 5 callbacks made the line reads "... 195 records not handled at stop".
    const std::string line =
        "] ERR: raw-data publisher stopped: " + std::to_string(200 - called) + " records not handled at stop";
    EXPECT_EQ(log.count(line), 1) << log.text();
}

TEST_F(PublisherTest, TakesThePermitsOfTheQueueSemaphore) {
    // After two cycles no permit is left, so the publisher takes every available permit rather
    // than one per cycle.
    m_sem.release(5000);
    startThread();
    ASSERT_TRUE(waitCycles(2));
    EXPECT_EQ(m_sem.available(), 0);
}

// publish() on its own, without a thread: the log branch without a writer.
TEST(PublisherPublish, LogRecordWithoutWriterIsReportedFailed) {
    testsupport::LogCapture log;
    TTEMsgPublisher pub;
    bytes datagram;
    // Without init there is no DDS writer, so a log record returns false, adds nothing to the
    // datagram and logs the failure line.
    EXPECT_FALSE(pub.publish(logRecord(1, "porttype-not-correct"), datagram));
    EXPECT_EQ(datagram.size(), 0u);
    EXPECT_EQ(log.count(kFailedLine), 1);
    // An empty record returns true and also leaves the datagram empty.
    EXPECT_TRUE(pub.publish(QByteArray(), datagram));
    EXPECT_EQ(datagram.size(), 0u);
    EXPECT_EQ(log.count(kEmptyLine), 1);
}

// A real DDS reader on "TTELog" in a participant of its own.
class LogReader {
public:
    // Uses domain 0 and a reliable reader on "TTELog"; any step that fails returns early and
    // leaves m_reader null, so ok() reports false.
    LogReader() : m_type(new TTELogPubSubType()) {
        auto* factory = dds::DomainParticipantFactory::get_instance();
        m_participant = factory->create_participant(0, dds::PARTICIPANT_QOS_DEFAULT);
        if (m_participant == nullptr) return;
        m_type.register_type(m_participant);
        m_topic = m_participant->create_topic("TTELog", m_type.get_type_name(), dds::TOPIC_QOS_DEFAULT);
        m_subscriber = m_participant->create_subscriber(dds::SUBSCRIBER_QOS_DEFAULT);
        if (m_topic == nullptr || m_subscriber == nullptr) return;
        dds::DataReaderQos qos = dds::DATAREADER_QOS_DEFAULT;
        qos.reliability().kind = dds::RELIABLE_RELIABILITY_QOS;
        m_reader = m_subscriber->create_datareader(m_topic, qos);
    }
    ~LogReader() {
        if (m_participant == nullptr) return;
        // Fast DDS does not delete a participant that still holds entities, so its contents are
        // removed first.
        m_participant->delete_contained_entities();
        dds::DomainParticipantFactory::get_instance()->delete_participant(m_participant);
    }
    bool ok() const { return m_reader != nullptr; }
    bool matched() {
        dds::SubscriptionMatchedStatus status;
        m_reader->get_subscription_matched_status(status);
        // A count above zero means at least one writer on the topic has been matched with this
        // reader.
        return status.current_count > 0;
    }
    bool take(TTELog& out) {
        dds::SampleInfo info;
        // take_next_sample removes the sample; valid_data is false for samples that carry only a
        // change of state, which are not counted.
        return m_reader->take_next_sample(&out, &info) == ReturnCode_t::RETCODE_OK && info.valid_data;
    }

private:
    dds::TypeSupport m_type;
    dds::DomainParticipant* m_participant = nullptr;
    dds::Topic* m_topic = nullptr;
    dds::Subscriber* m_subscriber = nullptr;
    dds::DataReader* m_reader = nullptr;
};

TEST_F(PublisherTest, LogRecordReachesATTELogReader) {
    LogReader reader;
    ASSERT_TRUE(reader.ok());
    // Matching is waited for before the thread starts, so the publisher's writer is in place by
    // the time records arrive.
    ASSERT_TRUE(waitUntil([&] { return reader.matched(); }));
    const uint32_t t0 = static_cast<uint32_t>(QDateTime::currentSecsSinceEpoch());
    startThread();
    // The reader may see the writer before the writer sees the reader, and a
    // sample written in between is not kept for it: offer one per cycle.
    TTELog sample;
    // Set one second in the past so the first poll pushes at once.
    auto lastPush = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    ASSERT_TRUE(waitUntil([&] {
        if (std::chrono::steady_clock::now() - lastPush > std::chrono::milliseconds(100)) {
            push(logRecord(2, "pci_driver_not_ready"));
            lastPush = std::chrono::steady_clock::now();
        }
        return reader.take(sample);
    }));
    EXPECT_EQ(sample.tte_index(), 2u);
    EXPECT_EQ(sample.port(), 7u);
    EXPECT_EQ(sample.porttype(), 3u);
    // 20 is the length of "pci_driver_not_ready", which logRecord passes as msg_len.
    EXPECT_EQ(sample.msg_len(), 20u);
    EXPECT_GE(sample.data_time(), t0);
    EXPECT_EQ(sample.msg(), "pci_driver_not_ready");
    ASSERT_TRUE(waitCycles(2));
    // A log record produces no multicast datagram and no callback.
    EXPECT_EQ(m_rx->count(), 0u);
    EXPECT_EQ(g_calls.count(), 0u);
}

// Eight cards' worth of received frames, each card's parse worker appending
// a burst every millisecond: every record reaches the multicast receiver once,
// in each card's order.
TEST_F(PublisherTest, EightCardsLoadArrivesComplete) {
    // No callback, so 16000 messages are not copied into g_calls during the load.
    m_pub->RegisterDataCallback(nullptr);
    constexpr int kCards = 8;
    // 8 cards × 2000 = 16000 records, added in bursts of 4 with one permit and a 1 ms pause per
    // burst.
    constexpr uint32_t kPerCard = 2000;
    constexpr uint32_t kBurst = 4;
    startThread();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> producers;
    for (int c = 1; c <= kCards; ++c) {
        producers.emplace_back([this, c] {
            for (uint32_t seq = 0; seq < kPerCard; seq += kBurst) {
                {
                    SharedQueueLock lock(&m_mutex);
                    for (uint32_t k = seq; k < seq + kBurst; ++k)
                        m_queue.enqueue(frame(static_cast<uint8_t>(c), k, 64 + (k * 37) % 1400));
                }
                m_sem.release(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (std::thread& p : producers) p.join();

    const size_t total = kCards * kPerCard;
    // Indexed by card number 1 to 8; slot 0 is unused.
    std::vector<uint32_t> next(kCards + 1, 0);
    size_t received = 0;
    size_t parsed = 0;
    auto consume = [&] {
        const auto all = m_rx->datagrams();
        // parsed survives from one poll to the next, so each datagram is parsed only once.
        for (; parsed < all.size(); ++parsed) {
            for (const RawRecord& r : parseDatagram(all[parsed])) {
                ASSERT_GE(r.card, 1u);
                ASSERT_LE(r.card, static_cast<uint32_t>(kCards));
                const uint32_t seq = le32(r.payload, 1);
                // Requiring each card's next sequence number in turn rules out loss, duplicates
                // and reordering within a card.
                ASSERT_EQ(seq, next[r.card]) << "card " << r.card;
                ++next[r.card];
                ++received;
            }
        }
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            consume();
            // An ASSERT inside consume only returns from the lambda, so the wait stops as soon as
            // a fatal failure has been recorded.
            return received >= total || ::testing::Test::HasFatalFailure();
        },
        std::chrono::seconds(60)));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(received, total);
    // Writes the rate into the test's report as a property.
    RecordProperty("records_per_second", static_cast<int>(total / seconds));
    std::printf("%zu records from %d cards in %.2f s: %.0f records/s, none lost\n", total, kCards, seconds,
                total / seconds);
}

}  // namespace
