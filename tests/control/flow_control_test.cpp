/*
 * Tests of the message flow control, driven through a RecordingState that replaces the monitor
 * state the constructor builds. That state records each decoded entry as one line of text, and
 * optionally runs a hook on the flow thread. The first tests call processMessage and changeState
 * directly on the test thread. They check decoding, log lines, dropped entries and switches
 * between the two states. FlowLoopTest then runs startLienter on its own QThread, fed through a
 * queue, mutex and semaphore as the service feeds it. It checks order of handling, stop behaviour,
 * the count of entries left at stop, and the in-hand backlog.
 */
#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QQueue>
#include <QSemaphore>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/AppQueueGate.h"
#include "control/FlowInteractiveState.h"
#include "control/FlowMonitorState.h"
#include "control/MsgFlowControl.h"
#include "protocol/queue_codec.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace {

// The service has an application object; so do these tests.
class QtApplication : public ::testing::Environment {
public:
    // argc and argv are static because QCoreApplication keeps referring to them for its whole
    // lifetime, which outlasts this call.
    void SetUp() override {
        static int argc = 1;
        static char name[] = "test_control";
        static char* argv[] = {name, nullptr};
        // One application object is created before the first test and deleted after the last one,
        // so every test shares it.
        m_app = new QCoreApplication(argc, argv);
    }
    void TearDown() override { delete m_app; }

private:
    QCoreApplication* m_app = nullptr;
};
::testing::Environment* const kQtApplication = ::testing::AddGlobalTestEnvironment(new QtApplication);

// What the monitor state handed on, shared with the test thread. It outlives
// the state, which the flow control may release.
struct Recorder {
    // Returns a copy taken under the lock, so the test thread can read while the flow thread is
    // still adding.
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mutex);
        return m_calls;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex);
        return m_calls.size();
    }
    void add(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        m_calls.push_back(call);
    }

    // Guards both m_calls and bodies; sendMsgData takes it directly to push a body.
    mutable std::mutex mutex;
    std::vector<std::string> m_calls;
    std::vector<QByteArray> bodies;            // sendMsgData's second argument
    // Tests set this to block a handler until released, to snapshot the log at that moment, or to
    // emit stateChanged from inside a handler.
    std::function<void(BaseFlowState*)> hook;  // runs on the flow thread inside each handler
};

// Stands in for the cards behind the real dispatch of the monitor state.
class RecordingState : public FlowMonitorState {
public:
    // Hands the state the flow's own maps and driver list, so it sees the same tables as the state
    // it replaces.
    RecordingState(MsgFlowControl& flow, std::shared_ptr<Recorder> rec)
        : FlowMonitorState(nullptr, &flow.m_mapRouteTable, &flow.m_mapVlDriver, &flow.m_mapTTData,
                           &flow.m_mapSampleData, flow.m_pDriver),
          m_rec(std::move(rec)) {}

    // Each override turns its decoded struct into one fixed line of text, then runs the hook.
    // Tests compare whole vectors of these lines, so the format must stay stable.
    void controlDriver(const StructTTEOrderData& o) override {
        m_rec->add("order " + std::to_string(o.cmd) + " " + std::to_string(o.param1) + " " +
                   std::to_string(o.param2) + " " + std::to_string(o.param3));
        runHook();
    }
    // The body is stored before the call line is added. A test that waits for size() to reach a
    // count therefore finds the matching bodies already there.
    void sendMsgData(const StructTTEMessage& msg, const QByteArray& body) override {
        {
            std::lock_guard<std::mutex> lock(m_rec->mutex);
            m_rec->bodies.push_back(body);
        }
        m_rec->add("msg " + msg.vlid.toStdString());
        runHook();
    }
    void sendCmdData(const StructTTECmdData& c) override {
        m_rec->add("cmd " + c.vlid.toStdString() + " " + c.data_content.toStdString() + " " +
                   std::to_string(c.period));
        runHook();
    }
    void sendVideoData(const StructTTEVideoData& v) override {
        m_rec->add("video " + v.vlid.toStdString() + " " + v.data_content.toStdString());
        runHook();
    }

private:
    // The hook receives this state, so it can emit signals as the state itself would.
    void runHook() {
        if (m_rec->hook) m_rec->hook(this);
    }
    // Shared so the recorder outlives this state, which changeState deletes when it swaps states.
    std::shared_ptr<Recorder> m_rec;
};

// msgLen goes into the entry's length word regardless of the real body size; 424 uses this to send
// lengths that disagree with the body.
QByteArray messageEntry(const QString& vlid, quint32 msgLen = 4) {
    StructTTEMessage m;
    m.tte_index = 1;
    m.msg = QByteArray("frame");
    m.vlid = vlid;
    return encodeAppMessage(MSG_TYPE_TTE_MESSAGE, msgLen, encodeMessageBody(m));
}

// The order struct is built positionally as cmd, param1, param2, param3; omitted params are zero.
QByteArray orderEntry(quint16 cmd, quint16 p1 = 0, quint16 p2 = 0, quint16 p3 = 0) {
    return encodeAppMessage(MSG_TYPE_TTE_ORDER, 4, encodeOrderBody(StructTTEOrderData{cmd, p1, p2, p3}));
}

// Builds the expected tail of one order log line; the field text passed in is matched literally as
// the code logs it.
std::string orderLine(const char* field, int value) {
    return std::string("] MSG: recive message.  ==================== FlowMonitorState ") + field + "[" +
           std::to_string(value) + "] ===============";
}

// Log lines are compared by their tail because the text in front of it is not fixed by these
// tests.
bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class FlowControlTest : public ::testing::Test {
protected:
    // Replaces the constructor's state with a RecordingState. Its stateChanged is connected to
    // changeState so that switches it asks for reach the flow.
    void SetUp() override {
        m_flow = std::make_unique<MsgFlowControl>(&m_cards);
        m_rec = std::make_shared<Recorder>();
        // The old state is deleted before the pointer is overwritten; otherwise it would leak.
        delete m_flow->currentState;
        m_state = new RecordingState(*m_flow, m_rec);
        m_flow->currentState = m_state;
        QObject::connect(m_state, &BaseFlowState::stateChanged, m_flow.get(), &MsgFlowControl::changeState);
    }

    std::vector<std::shared_ptr<TTEDriver> > m_cards;
    std::unique_ptr<MsgFlowControl> m_flow;
    std::shared_ptr<Recorder> m_rec;
    // After a changeState this pointer may dangle, so the tests that switch read
    // m_flow->currentState instead.
    RecordingState* m_state = nullptr;  // owned by m_flow
};

// ---- dispatch of one message by the monitor state ----

TEST_F(FlowControlTest, EachTypeReachesItsHandlerDecoded) {
    StructTTECmdData cmd;
    cmd.period = 20;
    cmd.vlid = "VL1";
    cmd.data_content = "go";
    StructTTEVideoData video;
    video.vlid = "VL2";
    video.data_content = "pic";
    const QByteArray msg = messageEntry("VL3");

    m_state->processMessage(encodeAppMessage(MSG_TYPE_TTE_CMD, 4, encodeCmdBody(cmd)));
    m_state->processMessage(encodeAppMessage(MSG_TYPE_TTE_VIDEO, 4, encodeVideoBody(video)));
    m_state->processMessage(orderEntry(TTE_ORDER_STOP, 1, 0xFFFF, 3));
    m_state->processMessage(msg);
    // Expected to decode as all zeros and still reach controlDriver, giving "order 0 0 0 0".
    m_state->processMessage(encodeAppMessage(MSG_TYPE_TTE_ORDER, 4, QByteArray()));  // body missing: all 0

    // The 0xFFFF param prints as 65535, which shows the param fields are unsigned 16-bit.
    EXPECT_EQ(m_rec->calls(), (std::vector<std::string>{"cmd VL1 go 20", "video VL2 pic", "order 5 1 65535 3",
                                                        "msg VL3", "order 0 0 0 0"}));
    ASSERT_EQ(m_rec->bodies.size(), 1u);
    EXPECT_EQ(m_rec->bodies[0], appMessageBody(msg));
    // Only message entries count as received: one of the five entries here.
    EXPECT_EQ(m_state->m_u32RecvCount, 1u);
}

TEST_F(FlowControlTest, OrderLogsItsFourLinesBeforeTheHandlerRuns) {
    testsupport::LogCapture capture;
    std::vector<std::string> seenByHandler;
    // Snapshots the captured lines at the moment the handler runs, which proves the four lines
    // come before the handler and not after.
    m_rec->hook = [&](BaseFlowState*) { seenByHandler = capture.lines(); };
    m_state->processMessage(orderEntry(TTE_ORDER_INIT, 65535, 2, 3));  // a code with no action

    // The expected lines show TTE_ORDER_INIT with cmd 9, logged one line for each of cmd and the
    // three params.
    ASSERT_EQ(seenByHandler.size(), 4u) << capture.text();
    EXPECT_TRUE(endsWith(seenByHandler[0], orderLine("cmd", 9))) << seenByHandler[0];
    EXPECT_TRUE(endsWith(seenByHandler[1], orderLine("parma1", 65535))) << seenByHandler[1];
    EXPECT_TRUE(endsWith(seenByHandler[2], orderLine("parma2", 2))) << seenByHandler[2];
    EXPECT_TRUE(endsWith(seenByHandler[3], orderLine("parma3", 3))) << seenByHandler[3];
    EXPECT_EQ(m_rec->calls(), (std::vector<std::string>{"order 9 65535 2 3"}));
}

TEST_F(FlowControlTest, VideoLogsVlidAndContentBeforeTheHandlerRuns) {
    testsupport::LogCapture capture;
    std::vector<std::string> seenByHandler;
    m_rec->hook = [&](BaseFlowState*) { seenByHandler = capture.lines(); };
    StructTTEVideoData video;
    video.vlid = QString::fromUtf8("VL-é");
    video.data_content = "frame-1";
    // A length word of 0 is used for the video entry; the expected lines show it makes no
    // difference to decoding.
    m_state->processMessage(encodeAppMessage(MSG_TYPE_TTE_VIDEO, 0, encodeVideoBody(video)));

    // Exactly two lines: the vlid, with its non-ASCII character kept, and the content, each
    // matched by its tail text as logged.
    ASSERT_EQ(seenByHandler.size(), 2u) << capture.text();
    EXPECT_TRUE(
        endsWith(seenByHandler[0],
                 "MSG: recive message.  ==================== FlowMonitorState vlid[VL-é] ==============="))
        << seenByHandler[0];
    EXPECT_TRUE(endsWith(seenByHandler[1],
                         "MSG: recive message.  ==================== MSG_TYPE_TTE_CMD "
                         "data_content[frame-1] ==============="))
        << seenByHandler[1];
}

TEST_F(FlowControlTest, MessageIsHandedOnWhateverItsLengthWordHolds) {
    const QByteArray body = appMessageBody(messageEntry("x"));
    // Length words of 4, the exact body size, 0 and the maximum are tried; all four are expected
    // to be handed on, so the word is not checked against the body.
    for (quint32 len : {4u, quint32(body.size()), 0u, 0xFFFFFFFFu})
        m_state->processMessage(messageEntry(QString("len%1").arg(len), len));
    EXPECT_EQ(m_rec->size(), 4u);
    EXPECT_EQ(m_state->m_u32RecvCount, 4u);
}

TEST_F(FlowControlTest, OtherTypesAndShortEntriesAreDroppedSilently) {
    testsupport::LogCapture capture;
    const QByteArray anyBody = encodeOrderBody(StructTTEOrderData{3, 0, 0, 0});
    // Types 0, 2, 3, 4, 8 and 0xFFFFFFFF are tried with a valid order body; none of them is
    // expected to reach a handler.
    for (quint32 type : {0u, 2u, 3u, 4u, 8u, 0xFFFFFFFFu})
        m_state->processMessage(encodeAppMessage(type, 4, anyBody));
    m_state->processMessage(QByteArray::fromHex("000006"));  // type read as 0
    // An empty entry is expected to be dropped like the three-byte one, with no log line.
    m_state->processMessage(QByteArray());

    EXPECT_EQ(m_rec->size(), 0u);
    EXPECT_EQ(m_state->m_u32RecvCount, 0u);
    EXPECT_TRUE(capture.lines().empty()) << capture.text();
}

TEST_F(FlowControlTest, ChangeStateSwapsStatesAndIgnoresUnknownCodes) {
    testsupport::LogCapture capture;
    // Code 2 is expected to build a FlowInteractiveState pointing at the same maps and driver
    // list, with send type 0.
    m_flow->changeState(2);
    auto* interactive = dynamic_cast<FlowInteractiveState*>(m_flow->currentState);
    ASSERT_NE(interactive, nullptr);
    EXPECT_EQ(m_flow->m_state.load(), 2);
    EXPECT_EQ(interactive->m_mapRouteTable, &m_flow->m_mapRouteTable);
    EXPECT_EQ(interactive->m_pDriver, &m_cards);
    EXPECT_EQ(interactive->m_send_type, 0);
    EXPECT_EQ(capture.count("] MSG: switch to FlowInteractiveState"), 1);

    interactive->processMessage(orderEntry(TTE_ORDER_START));  // no action, no line
    // 7 is not a known code, so the same interactive state object has to stay in place.
    m_flow->changeState(7);
    EXPECT_EQ(m_flow->currentState, interactive);

    m_flow->changeState(1);
    auto* monitor = dynamic_cast<FlowMonitorState*>(m_flow->currentState);
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->m_mapSampleData, &m_flow->m_mapSampleData);
    EXPECT_EQ(m_flow->m_state.load(), 1);
    EXPECT_EQ(capture.count("] MSG: switch to FlowMonitorState"), 1);
    // The switch logs only its own line; no order lines are written by it.
    EXPECT_EQ(capture.count("FlowMonitorState cmd["), 0);
}

// A new flow control is expected to start in monitor state 1, wired to its own maps and the given
// card list, with a zero receive count and no stop set.
TEST(FlowControlSetup, NewFlowControlStartsInTheMonitorState) {
    std::vector<std::shared_ptr<TTEDriver> > cards;
    MsgFlowControl flow(&cards);
    auto* state = dynamic_cast<FlowMonitorState*>(flow.currentState);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(flow.m_state.load(), 1);
    EXPECT_EQ(state->m_mapRouteTable, &flow.m_mapRouteTable);
    EXPECT_EQ(state->m_mapVlDriver, &flow.m_mapVlDriver);
    EXPECT_EQ(state->m_mapTTData, &flow.m_mapTTData);
    EXPECT_EQ(state->m_pDriver, &cards);
    EXPECT_EQ(state->m_u32RecvCount, 0u);
    EXPECT_FALSE(flow._stop.load());
}

// With no queue set, startLienter is expected to log one ERR line and return, even though stop ran
// before it.
TEST(FlowControlSetup, StopOrStartWithoutAQueueIsRefusedCleanly) {
    testsupport::LogCapture capture;
    std::vector<std::shared_ptr<TTEDriver> > cards;
    MsgFlowControl flow(&cards);
    flow.stop();
    flow.startLienter();  // returns at once instead of waiting on nothing
    EXPECT_EQ(capture.count("] ERR: flow control started without its application queue"), 1)
        << capture.text();
}

// ---- the consumer loop on its own thread, wired as the service wires it ----

class FlowLoopTest : public FlowControlTest {
protected:
    // The queue is given before the move to the thread, and startLienter is connected to started,
    // so the loop runs on m_thread once it starts.
    void SetUp() override {
        FlowControlTest::SetUp();
        m_flow->SetRecvFromAppParam(&m_queue, &m_mutex, &m_sem);
        m_flow->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::started, m_flow.get(), &MsgFlowControl::startLienter);
    }
    void TearDown() override {
        // A QThread must not be destroyed while it runs, so any test that left it running is
        // stopped and joined here.
        if (m_thread.isRunning()) stopAndJoin();
    }

    // Enqueues under the mutex, then releases one permit for each entry after unlocking, as the
    // producers in the service do.
    void post(const QByteArray& entry) {
        {
            QMutexLocker lock(&m_mutex);
            m_queue.enqueue(entry);
        }
        m_sem.release(1);
    }
    // Returns false if the thread has not finished within 10 s.
    bool stopAndJoin() {
        m_flow->stop();
        m_thread.quit();  // its event loop runs once the consumer loop has returned
        return m_thread.wait(10000);
    }
    int queued() {
        QMutexLocker lock(&m_mutex);
        return m_queue.size();
    }

    QQueue<QByteArray> m_queue;
    QMutex m_mutex;
    QSemaphore m_sem;
    QThread m_thread;
};

TEST_F(FlowLoopTest, EntriesQueuedBeforeTheWakeUpAreTakenOldestFirst) {
    // Three entries and three permits are ready before the loop starts; the loop is expected to
    // take all three on one wake-up.
    for (int i = 0; i < 3; ++i) post(messageEntry(QString("e%1").arg(i)));
    m_thread.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_rec->size() == 3; }));
    // The two surplus permits wake the loop to an empty queue; a later entry still goes through.
    post(messageEntry("e3"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_rec->size() == 4; }));
    EXPECT_TRUE(stopAndJoin());
    EXPECT_EQ(m_rec->calls(), (std::vector<std::string>{"msg e0", "msg e1", "msg e2", "msg e3"}));
}

TEST_F(FlowLoopTest, SeveralProducersEveryEntryExactlyOnceInProducerOrder) {
    constexpr int kProducers = 4;
    constexpr int kEach = 500;
    m_thread.start();
    std::vector<std::thread> producers;
    // 4 producers times 500 entries gives 2000 posts, racing each other and the consumer.
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([this, p] {
            for (int n = 0; n < kEach; ++n) post(messageEntry(QString("%1:%2").arg(p).arg(n)));
        });
    for (auto& t : producers) t.join();
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_rec->size() >= size_t(kProducers * kEach); }));
    EXPECT_TRUE(stopAndJoin());

    const auto calls = m_rec->calls();
    EXPECT_EQ(calls.size(), size_t(kProducers * kEach));
    std::map<int, int> next;
    for (const std::string& c : calls) {
        const auto colon = c.find(':');
        // substr(4) skips the "msg " prefix; for "msg 2:17", p is 2 and n is 17.
        const int p = std::stoi(c.substr(4, colon - 4));
        const int n = std::stoi(c.substr(colon + 1));
        EXPECT_EQ(n, next[p]) << c;  // none lost, none twice, none overtaken
        next[p] = n + 1;
    }
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kEach);
    EXPECT_EQ(queued(), 0);
}

TEST_F(FlowLoopTest, StopWhileIdleEndsTheLoop) {
    testsupport::LogCapture capture;
    m_thread.start();
    // Waiting for the launch line makes the stop arrive while the loop is idle, waiting on the
    // semaphore.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return capture.contains("MSG: recive running. Thread Launched."); }));
    EXPECT_TRUE(stopAndJoin());
    EXPECT_EQ(m_rec->size(), 0u);
}

// A stop is seen between two entries; what is left stays queued and is
// counted in one ERR line: entries an application sent never reached a card.
TEST_F(FlowLoopTest, StopEndsAfterTheEntryInHandAndCountsWhatIsLeft) {
    testsupport::LogCapture capture;
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    // Blocks only the first handler call; exchange makes every later call pass straight through.
    m_rec->hook = [&](BaseFlowState*) {
        if (inside.exchange(true)) return;
        while (!release.load()) std::this_thread::yield();
    };
    for (int i = 0; i < 10; ++i) post(messageEntry(QString("b%1").arg(i)));
    m_thread.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return inside.load(); }));
    // The stop is set while b0 is in hand; every later post lands behind it.
    m_flow->stop();
    for (int i = 0; i < 5; ++i) post(messageEntry(QString("late%1").arg(i)));
    // Orders left (the schedule load a start-up posts, a mode) have nothing
    // left to act on: counted apart, without an error.
    post(orderEntry(TTE_ORDER_LOAD_SCHEDULE));
    post(orderEntry(TTE_ORDER_MODE, 3));
    release.store(true);
    m_thread.quit();
    ASSERT_TRUE(m_thread.wait(10000));

    // Posted are 10 b, 5 late and 2 orders, 17 in all; b0 is handled, leaving 16. Those are 9 b
    // plus 5 late, 14 messages for the ERR line, and 2 orders for the MSG line.
    EXPECT_EQ(m_rec->calls(), (std::vector<std::string>{"msg b0"}));
    EXPECT_EQ(queued(), 16);  // left for the next start of the service
    EXPECT_EQ(capture.count("] ERR: flow control stopped: 14 entries not handled at stop"), 1)
        << capture.text();
    EXPECT_EQ(capture.count("] MSG: flow control stopped: 2 orders not handled at stop"), 1)
        << capture.text();
    // The orders give a MSG line, not an error, so only one ERR line is expected.
    EXPECT_EQ(capture.count("] ERR: "), 1) << capture.text();
}

// The count at stop from its smallest values on: nothing left writes no
// line, a single message left is an error like any backlog, and orders alone
// are no loss.
struct StopCase {
    // Names the case in test output through PrintTo and the name generator.
    const char* name;
    int messages;  // left behind the one in hand
    int orders;
    const char* err;  // the ERR line expected, or null for none
    const char* msg;  // the MSG line expected, or null for none
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class StopCountTest : public FlowLoopTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopCountTest, CountsWhatIsLeft) {
    const StopCase& c = GetParam();
    testsupport::LogCapture capture;
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    m_rec->hook = [&](BaseFlowState*) {
        if (inside.exchange(true)) return;
        while (!release.load()) std::this_thread::yield();
    };
    // Only this entry is ever handled; everything the case posts arrives after the stop.
    post(messageEntry("in hand"));
    m_thread.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return inside.load(); }));
    m_flow->stop();
    for (int i = 0; i < c.messages; ++i) post(messageEntry("left"));
    for (int i = 0; i < c.orders; ++i) post(orderEntry(TTE_ORDER_MODE, 3));
    release.store(true);
    m_thread.quit();
    ASSERT_TRUE(m_thread.wait(10000));

    EXPECT_EQ(m_rec->calls(), (std::vector<std::string>{"msg in hand"}));
    EXPECT_EQ(queued(), c.messages + c.orders);
    EXPECT_EQ(capture.count("] ERR: "), c.err != nullptr ? 1 : 0) << capture.text();
    if (c.err != nullptr) {
        EXPECT_EQ(capture.count(c.err), 1) << capture.text();
    }
    EXPECT_EQ(capture.count("orders not handled at stop"), c.msg != nullptr ? 1 : 0) << capture.text();
    if (c.msg != nullptr) {
        EXPECT_EQ(capture.count(c.msg), 1) << capture.text();
    }
}

// Covers the smallest backlogs: none, one message, one order, and one of each.
INSTANTIATE_TEST_SUITE_P(
    Backlogs, StopCountTest,
    ::testing::Values(
        StopCase{"Nothing", 0, 0, nullptr, nullptr},
        StopCase{"OneMessage", 1, 0, "] ERR: flow control stopped: 1 entries not handled at stop", nullptr},
        StopCase{"OneOrder", 0, 1, nullptr, "] MSG: flow control stopped: 1 orders not handled at stop"},
        StopCase{"OneOfEach", 1, 1, "] ERR: flow control stopped: 1 entries not handled at stop",
                 "] MSG: flow control stopped: 1 orders not handled at stop"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// An order appended while a message is in hand goes before the messages
// queued behind it, also when no order was queued as that message was taken
// (the loop then knew every entry to be a message).
TEST_F(FlowLoopTest, AnOrderAfterAMessageTakenWithNoOrderQueuedGoesNext) {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    m_rec->hook = [&](BaseFlowState*) {
        if (inside.exchange(true)) return;
        while (!release.load()) std::this_thread::yield();
    };
    // m0 is taken while no order is queued; the order posted while m0 is blocked must still go
    // before m1 and m2.
    post(messageEntry("m0"));
    post(messageEntry("m1"));
    post(messageEntry("m2"));
    m_thread.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return inside.load(); }));
    post(orderEntry(4));
    release.store(true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_rec->size() == 4; }));
    EXPECT_TRUE(stopAndJoin());
    EXPECT_EQ(m_rec->calls(), (std::vector<std::string>{"msg m0", "order 4 0 0 0", "msg m1", "msg m2"}));
}

// A backlog of messages does not hold an order back; orders among themselves
// and messages among themselves keep their order.
TEST_F(FlowLoopTest, OrdersPassQueuedMessagesAndKeepTheirOwnOrder) {
    std::atomic<bool> armed{false};
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    m_rec->hook = [&](BaseFlowState*) {
        // Not armed during the first batch, so the hook blocks only at m5, the first message
        // handled after arming.
        if (!armed.load() || inside.exchange(true)) return;
        while (!release.load()) std::this_thread::yield();
    };
    for (int i = 0; i < 3; ++i) post(messageEntry(QString("m%1").arg(i)));
    post(orderEntry(5));
    post(messageEntry("m3"));
    post(orderEntry(3));
    post(messageEntry("m4"));
    m_thread.start();
    // In the first batch of seven, orders 5 and 3 go first in their posted order, then m0 to m4.
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_rec->size() == 7; }));
    // An order queued while a message is in hand goes next.
    armed.store(true);
    // The order 4 and m6 are posted while m5 is in hand; order 4 is expected next, ahead of m6.
    post(messageEntry("m5"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return inside.load(); }));
    post(messageEntry("m6"));
    post(orderEntry(4));
    release.store(true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_rec->size() == 10; }));
    EXPECT_TRUE(stopAndJoin());
    EXPECT_EQ(m_rec->calls(), (std::vector<std::string>{"order 5 0 0 0", "order 3 0 0 0", "msg m0", "msg m1",
                                                        "msg m2", "msg m3", "msg m4", "msg m5",
                                                        "order 4 0 0 0", "msg m6"}));
}

// The backlog the service-state report shows includes the entry in hand.
TEST_F(FlowLoopTest, TheEntryInHandCountsAsBacklog) {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    m_rec->hook = [&](BaseFlowState*) {
        if (inside.exchange(true)) return;
        while (!release.load()) std::this_thread::yield();
    };
    // The gate is looked up by the queue's address, the same queue the flow control consumes.
    std::shared_ptr<AppQueueGate> gate = AppQueueGate::forQueue(&m_queue);
    for (int i = 0; i < 3; ++i) post(messageEntry(QString("h%1").arg(i)));
    m_thread.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return inside.load(); }));
    // With h0 blocked in its handler, one entry is in hand and two are queued, a backlog of three.
    EXPECT_EQ(gate->inHand.load(), 1);
    EXPECT_EQ(queued(), 2);
    release.store(true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_rec->size() == 3; }));
    // inHand must drop back to 0 once the last handler returns.
    ASSERT_TRUE(testsupport::waitUntil([&] { return gate->inHand.load() == 0; }));
    EXPECT_TRUE(stopAndJoin());
}

// A switch asked for from inside a message waits until that message is done,
// so the state in use is never released under it.
TEST_F(FlowLoopTest, StateChangeFromInsideAMessageWaitsForIt) {
    // Every handler asks for state 2. The switch runs after "first" finishes, so "second" reaches
    // the interactive state and is never recorded.
    m_rec->hook = [](BaseFlowState* state) { emit state->stateChanged(2); };
    post(messageEntry("first"));
    post(messageEntry("second"));  // same batch: reaches the interactive state
    m_thread.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_flow->m_state.load() == 2; }));
    EXPECT_TRUE(stopAndJoin());
    EXPECT_EQ(m_rec->calls(), (std::vector<std::string>{"msg first"}));
    EXPECT_NE(dynamic_cast<FlowInteractiveState*>(m_flow->currentState), nullptr);
}

}  // namespace
