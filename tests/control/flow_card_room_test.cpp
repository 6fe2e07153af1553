// Application messages at a card whose line is slower than the applications:
// the flow control waits for room on the port instead of losing the message,
// so the backlog stays in the application queue, whose marks hold the writers
// back; a card that never frees room still refuses the frame.
#include <QMutexLocker>
#include <QThread>

#include <chrono>
#include <memory>
#include <vector>

#include "control/AppQueueGate.h"
#include "flow_fixture.h"
#include "pci/PCI_DMA_Driver.h"
#include "support/wait_until.h"

using namespace flowtest;
using Clock = std::chrono::steady_clock;

namespace {

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

constexpr int kFrameBytes = 1400;
// Bytes of a port-type-4 frame that the driver rewrites (addresses, EtherType).
constexpr int kHeaderBytes = 14;

// The flow control's consumer loop on its own thread over one present card,
// wired as the service wires it.
class CardRoomTest : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        addCard(0, "10.0.0.1");
        ASSERT_TRUE(waitCards());
        flow->SetRecvFromAppParam(&m_queue, &m_mutex, &m_sem);
        m_gate = AppQueueGate::forQueue(&m_queue);
        flow->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::started, flow.get(), &MsgFlowControl::startLienter);
    }
    void TearDown() override {
        if (m_thread.isRunning()) stopAndJoin();
        FlowTest::TearDown();
    }

    // Message `seq` to output port `port` of card 1: its payload says its number.
    static QByteArray payloadOf(int seq) {
        QByteArray p = payload('m', kFrameBytes);
        p[kHeaderBytes] = static_cast<char>(seq >> 8);
        p[kHeaderBytes + 1] = static_cast<char>(seq);
        return p;
    }
    void post(int seq, quint16 port) {
        StructTTEMessage m;
        m.tte_index = 1;
        m.port = port;
        m.porttype = 4;
        m.msg = payloadOf(seq);
        m.msg_len = static_cast<quint16>(m.msg.size());
        {
            QMutexLocker lock(&m_mutex);
            m_queue.enqueue(encodeAppMessage(MSG_TYPE_TTE_MESSAGE, 4, encodeMessageBody(m)));
        }
        m_sem.release(1);
    }
    bool stopAndJoin() {
        flow->stop();
        m_thread.quit();
        return m_thread.wait(10000);
    }
    int queued() {
        QMutexLocker lock(&m_mutex);
        return m_queue.size();
    }
    // Nothing queued and nothing in hand: every message has been sent or refused.
    bool drained(std::chrono::milliseconds timeout) {
        return testsupport::waitUntil([&] { return queued() == 0 && m_gate->inHand.load() == 0; }, timeout);
    }
    // The card's frames are messages first .. first + count - 1 in order, each once.
    static void expectInOrder(const std::vector<k7sim_frame>& frames, quint16 port, int first, int count) {
        ASSERT_EQ(frames.size(), static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            const k7sim_frame& f = frames[static_cast<size_t>(i)];
            EXPECT_EQ(f.port, port);
            ASSERT_EQ(frameBytes(f).mid(kHeaderBytes), payloadOf(first + i).mid(kHeaderBytes))
                << "frame " << i << " is not message " << first + i;
        }
    }
    static k7sim_counters counters() {
        k7sim_counters c;
        k7sim_get_counters(0, &c);
        return c;
    }

    QQueue<QByteArray> m_queue;
    QMutex m_mutex;
    QSemaphore m_sem;
    QThread m_thread;
    std::shared_ptr<AppQueueGate> m_gate;
};

// Five times what a port holds, queued at once, at 7 Mbit/s: the card drains
// one frame every 1.6 ms, and every message waits its turn.
TEST_F(CardRoomTest, ABacklogBeyondTheLineRateReachesTheCardWholeAndInOrder) {
    struct Case {
        quint16 port;
        const char* name;
    };
    for (const Case& c : {Case{5, "critical-traffic port"}, Case{256, "best-effort port"}}) {
        SCOPED_TRACE(c.name);
        k7sim_set_tx_drain(0, 7000000, K7SIM_DEFAULT_TX_PORT_BYTES);
        k7sim_clear_tx(0);
        log.clear();
        const k7sim_counters before = counters();
        const int n = 5 * static_cast<int>(K7SIM_DEFAULT_TX_PORT_BYTES) / kFrameBytes;
        for (int i = 0; i < n; ++i) post(i, c.port);
        if (!m_thread.isRunning()) m_thread.start();
        ASSERT_TRUE(drained(std::chrono::seconds(30)));

        expectInOrder(sentFrames(0), c.port, 0, n);
        EXPECT_EQ(counters().tx_overflows, before.tx_overflows) << "a frame was written to a full port";
        EXPECT_EQ(log.count("memory out, buffer not enough"), 0);
        EXPECT_EQ(log.count("essend:failed"), 0);
    }
}

// A stop order, and the flow control's own stop, are seen between two
// messages: the wait for room holds them back by at most the message in hand,
// not by the backlog the card would take seconds to send.
TEST_F(CardRoomTest, AStopWhileTheCardDrainsActsAfterTheMessageInHand) {
    k7sim_set_tx_drain(0, 1000000, K7SIM_DEFAULT_TX_PORT_BYTES);  // 11 ms a frame
    k7sim_clear_tx(0);
    const int n = 1000;  // 11 s of frames
    for (int i = 0; i < n; ++i) post(i, 5);
    m_thread.start();
    const uint32_t room = K7SIM_DEFAULT_TX_PORT_BYTES / kFrameBytes;
    // The count may be past the mark by the time the waiter runs on a loaded machine.
    ASSERT_GE(k7sim_wait_tx(0, room + 3, 10000), room + 3) << "the flow control never waited for room";

    const auto orderAt = Clock::now();
    {
        QMutexLocker lock(&m_mutex);
        m_queue.enqueue(encodeAppMessage(MSG_TYPE_TTE_ORDER, 4,
                                         encodeOrderBody(StructTTEOrderData{TTE_ORDER_STOP, 0, 0, 0})));
    }
    m_sem.release(1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return cards[0]->m_TTE_State.load() == TTE_CARD_STATE_STOP; },
                                       std::chrono::seconds(10)));
    EXPECT_LT(msSince(orderAt), 3000);

    const auto start = Clock::now();
    ASSERT_TRUE(stopAndJoin());
    EXPECT_LT(msSince(start), 3000);
    // Everything taken went out; the rest waits in the queue.
    const int left = queued();
    EXPECT_GT(left, 0);
    expectInOrder(sentFrames(0), 5, 0, n - left);
    EXPECT_EQ(log.count("essend:failed"), 0) << log.text();
}

// A port whose room never comes (a stuck card) holds each message for the
// bound, then refuses it with the frame send's own lines; room that comes
// back lets the next one through.
TEST_F(CardRoomTest, ACardThatNeverFreesRoomRefusesEachMessageAfterTheBound) {
    k7sim_set_tx_free(0, 0);
    k7sim_clear_tx(0);
    // Two lines per message: within the lines a site writes before its limit.
    const int n = 2;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) post(i, 5);
    m_thread.start();
    ASSERT_TRUE(drained(std::chrono::seconds(10)));
    EXPECT_GE(msSince(start), n * PCI_DMA_Driver::kTxRoomWait.count())
        << "the flow control did not wait for room";
    EXPECT_EQ(k7sim_tx_count(0), 0u);
    EXPECT_EQ(
        log.count("ERR: tte_index:1, memory out, buffer not enough, port_id:5,mem_free:0,frame_len:1400"),
        2 * n)
        << log.text();
    EXPECT_EQ(log.count("essend:failed"), n);

    // While it waits for room the flow control still stops promptly.
    post(n, 5);
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_gate->inHand.load() == 1; }));
    const auto stopAt = Clock::now();
    ASSERT_TRUE(stopAndJoin());
    EXPECT_LT(msSince(stopAt), 2000);
}

// A card gone from the bus or closed has no room to wait for: its frames fail
// at once, as they do for the senders that never wait.
TEST_F(CardRoomTest, AGoneOrClosedCardIsNotWaitedFor) {
    k7sim_set_gone(0, 1);
    k7sim_clear_tx(0);
    const int n = 30;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) post(i, 5);
    m_thread.start();
    ASSERT_TRUE(drained(std::chrono::seconds(10)));
    EXPECT_LT(msSince(start), n * PCI_DMA_Driver::kTxRoomWait.count() / 2);
    EXPECT_EQ(log.count("reads all ones: gone from the bus, frames not sent"), 1) << log.text();
    EXPECT_EQ(log.count("essend:failed"), n);

    // Closed while a message waits for room: the wait ends with the card.
    k7sim_set_gone(0, 0);
    k7sim_set_tx_free(0, 0);
    log.clear();
    post(n, 5);
    ASSERT_TRUE(testsupport::waitUntil([&] { return log.count("essend request") == 1; }));
    const auto closeAt = Clock::now();
    cards[0]->m_PCIDriver.load()->close();
    ASSERT_TRUE(drained(std::chrono::seconds(10)));
    EXPECT_LT(msSince(closeAt), 2000);
    EXPECT_EQ(log.count("tx free space read failed"), 2) << log.text();
    EXPECT_EQ(log.count("essend:failed"), 1) << log.text();
}

}  // namespace
