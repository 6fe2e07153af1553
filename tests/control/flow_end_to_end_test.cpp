// The flow-control thread fed through the application-to-card queue, with the
// four workbooks in "../es_table/" and two cards on the software card: orders
// load the tables and drive the senders, frames come out at the right ports
// with the right bytes and periods, and pause and stop silence them.
#include <QThread>

#include "flow_fixture.h"
#include "support/es_table.h"
#include "support/wait_until.h"
#include "tte/TTEGlobals.h"

using namespace flowtest;
using testsupport::EsTableDir;
using testsupport::waitUntil;

namespace {

// Each card IP pairs with the send port of its extension row, so VL 0x0001 is expected on board 0
// at port 5 and VL 0x0002 on board 1 at port 9.
const QString kIpA = "10.0.0.1";
const QString kIpB = "10.0.0.2";
constexpr uint32_t kPortA = 5;
constexpr uint32_t kPortB = 9;
// The values a port-type-4 frame carries in bytes 12-13: 0x88D7 for a route whose type is TT, and
// 0x0888 for the RC route and the sample frames checked below.
constexpr uint16_t kEtherTypeTT = 0x88D7;
constexpr uint16_t kEtherTypeRC = 0x0888;

class EndToEndTest : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        // The listener takes entries from fromApp under fromAppMutex and waits on fromAppSem, so
        // post must use the same three objects.
        flow->SetRecvFromAppParam(&fromApp, &fromAppMutex, &fromAppSem);
        flow->moveToThread(&flowThread);
        // Connecting before start() makes startLienter run on flowThread as soon as it starts,
        // rather than on the test thread.
        QObject::connect(&flowThread, &QThread::started, flow.get(), &MsgFlowControl::startLienter);
        flowThread.start();
    }
    void TearDown() override {
        // stop() comes before quit() and wait() so the listener returns and the thread can finish.
        // The base TearDown then destroys the flow control only after its thread is joined.
        flow->stop();
        flowThread.quit();
        flowThread.wait();
        FlowTest::TearDown();
    }

    void post(const QByteArray& entry) {
        {
            // The entry is queued under the lock, and the permit is released after the lock is
            // dropped. Each entry gets exactly one permit, so the listener never wakes to an empty
            // queue.
            QMutexLocker lock(&fromAppMutex);
            fromApp.enqueue(entry);
        }
        fromAppSem.release(1);
    }
    void postOrder(quint16 cmd, quint16 param1 = 0, quint16 param2 = 0) {
        post(encodeAppMessage(MSG_TYPE_TTE_ORDER, 4,
                              encodeOrderBody(StructTTEOrderData{cmd, param1, param2, 0})));
    }
    // Polls with waitUntil's default bounds until every card reports state s. With no cards it is
    // true at once.
    bool allInState(int s) {
        return waitUntil([&] {
            for (auto& card : cards)
                if (card->m_TTE_State.load() != s) return false;
            return true;
        });
    }

    EsTableDir dir;
    QQueue<QByteArray> fromApp;
    QMutex fromAppMutex;
    QSemaphore fromAppSem;
    QThread flowThread;
};

// A frame as a port-type-4 output port writes it: the payload with byte 11
// and the EtherType of its bus type laid over it (no MAC text in the route).
QByteArray portType4Frame(QByteArray bytes, uint16_t etherType) {
    // The input must hold at least 14 bytes. For example, 0x88D7 puts 0x88 in byte 12 and 0xD7 in
    // byte 13, high byte first.
    bytes[11] = 0x20;
    bytes[12] = static_cast<char>(etherType >> 8);
    bytes[13] = static_cast<char>(etherType & 0xFF);
    return bytes;
}

StructTTETTElement ttFrame(const QString& vlid, quint16 card, char tag) {
    StructTTETTElement row;
    // dataCardId is the card number, index + 1: card 1 is board 0 (kIpA) and card 2 is board 1
    // (kIpB).
    row.vlid = vlid;
    row.dataCardId = card;
    row.data = payload(tag, 20);  // short enough to carry no frame counter
    return row;
}

TEST_F(EndToEndTest, OrdersLoadTablesAndDriveTheSendersOfBothFamilies) {
    addCard(0, kIpA);
    addCard(1, kIpB);
    ASSERT_TRUE(waitCards());
    ASSERT_TRUE(dir.writeExt({extRow("0x0001", kIpA, kPortA), extRow("0x0002", kIpB, kPortB)}));
    // The schedule periods are 20 and 50 ms. The period checks below allow wide bands (10-60 and
    // 25-150 ms) for timer jitter on a loaded test host.
    ASSERT_TRUE(dir.writeSchedule({route("0x0001", kIpA, "TT", 20), route("0x0002", kIpB, "RC", 50)}));
    ASSERT_TRUE(
        dir.writeTT({ttFrame("0x0001", 1, 'A'), ttFrame("0x0001", 1, 'B'), ttFrame("0x0002", 2, 'C')}));
    StructTTESampleElement sample;
    sample.index = 1;
    sample.vlid = "0x0002";
    // CardId 2 puts the only sample row on board 1, which is why board 0 must stay silent in the
    // HG phase.
    sample.CardId = 2;
    sample.period = 30;
    sample.data = payload('H', 24);
    ASSERT_TRUE(dir.writeHG({sample}));

    // TT: interactive mode, schedule, TT table, start.
    postOrder(TTE_ORDER_MODE, TTE_CARD_MODE_INTERACTIVE);
    postOrder(TTE_ORDER_LOAD_SCHEDULE);
    postOrder(TTE_ORDER_LOAD_TT);
    // The loads are processed in queue order, so waiting for TT_SET and then for one TT VL thread
    // per card means the senders exist before the start order.
    ASSERT_TRUE(allInState(TTE_CARD_STATE_TT_SET));
    ASSERT_TRUE(
        waitUntil([&] { return cards[0]->ttVlThreadCount() == 1 && cards[1]->ttVlThreadCount() == 1; }));
    // Clearing the transmit logs here makes the frames checked below come from this start only.
    k7sim_clear_tx(0);
    k7sim_clear_tx(1);
    postOrder(TTE_ORDER_START);
    // k7sim_wait_tx returns how many frames the board holds once at least the asked-for number
    // arrive or 5 s pass.
    ASSERT_GE(k7sim_wait_tx(0, 10, 5000), 10u);
    ASSERT_GE(k7sim_wait_tx(1, 4, 5000), 4u);
    EXPECT_TRUE(allInState(TTE_CARD_STATE_SENDING));

    const std::vector<k7sim_frame> a = sentFrames(0);
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].port, kPortA);
        EXPECT_EQ(a[i].porttype, 4u);
        // The VL's two frames in rotation.
        EXPECT_EQ(frameBytes(a[i]), portType4Frame(payload(i % 2 == 0 ? 'A' : 'B', 20), kEtherTypeTT)) << i;
    }
    // The mean comes from the first and last timestamps. For example, 11 frames spanning 200 ms
    // give 20 ms.
    const double periodA = meanIntervalMs(a);
    EXPECT_GT(periodA, 10);
    EXPECT_LT(periodA, 60);
    const std::vector<k7sim_frame> b = sentFrames(1);
    for (const k7sim_frame& f : b) {
        EXPECT_EQ(f.port, kPortB);
        EXPECT_EQ(frameBytes(f), portType4Frame(payload('C', 20), kEtherTypeTT));
    }
    const double periodB = meanIntervalMs(b);
    EXPECT_GT(periodB, 25);
    EXPECT_LT(periodB, 150);

    // A message routed through the same queue meanwhile.
    StructTTEMessage m;
    m.tte_index = 2;
    m.port = 7;
    m.porttype = 4;
    m.msg = payload('M', 30);
    m.msg_len = 30;
    m.vlid = "0x0002";
    // Card number 2, port 7, and VL 0x0002 (an RC route), so the frame is expected on board 1 with
    // EtherType 0x0888, among the TT frames.
    post(encodeAppMessage(MSG_TYPE_TTE_MESSAGE, 4, encodeMessageBody(m)));
    EXPECT_TRUE(waitUntil([&] {
        for (const k7sim_frame& f : sentFrames(1))
            if (f.port == 7 && frameBytes(f) == portType4Frame(payload('M', 30), kEtherTypeRC)) return true;
        return false;
    }));

    postOrder(TTE_ORDER_PAUSE);
    EXPECT_TRUE(allInState(TTE_CARD_STATE_PAUSE));
    EXPECT_TRUE(waitSilent(0));
    EXPECT_TRUE(waitSilent(1));
    // param2 is the card mask: bit 1 (0x0002) selects card index 1 only. Card 0 must stay paused
    // and write nothing for 200 ms.
    postOrder(TTE_ORDER_START, 0, 0x0002);  // card 1 only
    EXPECT_GE(k7sim_wait_tx(1, 3, 5000), 3u);
    EXPECT_TRUE(waitSilent(0, 200ms));
    EXPECT_EQ(cards[0]->m_TTE_State.load(), TTE_CARD_STATE_PAUSE);

    postOrder(TTE_ORDER_STOP);
    // After a stop in interactive mode the cards settle in SEDULE_SET, not STOP, as the send-type
    // test in flow_orders_test.cpp also expects.
    EXPECT_TRUE(allInState(TTE_CARD_STATE_SEDULE_SET));
    EXPECT_TRUE(waitSilent(0));
    EXPECT_TRUE(waitSilent(1));

    // Samples: HG mode, HG table with repeats, start.
    postOrder(TTE_ORDER_MODE, TTE_CARD_MODE_HG);
    // param1 1 turns on sample repeats, which the test reads back through HG_SEND_TIMES.
    postOrder(TTE_ORDER_LOAD_HG, 1);
    ASSERT_TRUE(allInState(TTE_CARD_STATE_SAMPLE_SET));
    EXPECT_EQ(HG_SEND_TIMES.load(), 1u);
    ASSERT_TRUE(waitUntil([&] { return cards[1]->sampleVlThreadCount() == 1; }));
    k7sim_clear_tx(0);
    k7sim_clear_tx(1);
    postOrder(TTE_ORDER_START);
    // Only board 1 is awaited because only card 2 has a sample row. The 30 ms period is checked
    // within a 15-90 ms band.
    ASSERT_GE(k7sim_wait_tx(1, 6, 5000), 6u);
    const std::vector<k7sim_frame> s = sentFrames(1);
    for (const k7sim_frame& f : s) {
        EXPECT_EQ(f.port, kPortB);
        EXPECT_EQ(frameBytes(f), portType4Frame(payload('H', 24), kEtherTypeRC));
    }
    const double periodS = meanIntervalMs(s);
    EXPECT_GT(periodS, 15);
    EXPECT_LT(periodS, 90);
    EXPECT_EQ(k7sim_tx_count(0), 0u) << "card 0 has no sample rows";

    postOrder(TTE_ORDER_STOP);
    EXPECT_TRUE(allInState(TTE_CARD_STATE_SEDULE_SET));
    EXPECT_TRUE(waitSilent(1));
}

}  // namespace
