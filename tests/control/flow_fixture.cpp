/*
 * Builds each test's flow control over a list of card drivers on the software card model, with one
 * shared card-to-application queue, and adds helpers that read back what the boards wrote. SetUp
 * resets the model and creates the flow control over the fixture's card list. addCard appends
 * drivers that put their records on the fixture's queue. order and message call the flow control's
 * current state directly on the calling thread, and waitCards, takeRecords, sentFrames and
 * waitSilent observe the outcome. TearDown destroys the flow control before the cards, and
 * clearing the cards stops and joins their threads.
 */
#include "flow_fixture.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include "pci/PCI_DMA_Driver.h"
#include "support/wait_until.h"
#include "tte/TTEGlobals.h"

namespace flowtest {

namespace {

// The cards' worker threads run Qt event loops, which want an application object.
class QtApplication : public ::testing::Environment {
public:
    void SetUp() override {
        // An application is created only if none exists. Otherwise m_app stays null and TearDown
        // deletes nothing.
        if (QCoreApplication::instance() == nullptr) m_app = new QCoreApplication(m_argc, m_argv);
        // The extension reader echoes every cell to Qt's debug output.
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    }
    void TearDown() override {
        delete m_app;
        m_app = nullptr;
    }

private:
    // QCoreApplication keeps references to argc and argv, so the argument storage lives in this
    // object for the application's whole life.
    int m_argc = 1;
    char m_name[24] = "test_flow_orders";
    char* m_argv[2] = {m_name, nullptr};
    QCoreApplication* m_app = nullptr;
};

// Registered during static initialisation, so googletest runs SetUp before the first test;
// googletest owns the environment object.
const ::testing::Environment* const kQtApplication = ::testing::AddGlobalTestEnvironment(new QtApplication);

}  // namespace

void FlowTest::SetUp() {
    // Each test starts from a fresh model, so transmit logs, open failures and counters from
    // earlier tests cannot leak in. HG_SEND_TIMES is process-wide and is reset for the same
    // reason.
    k7sim_reset(K7SIM_DEFAULT_BOARDS);
    PCI_DMA_Driver::setReadyPollIntervalForTests(2ms);
    HG_SEND_TIMES.store(0);
    flow = std::make_unique<MsgFlowControl>(&cards);
}

void FlowTest::TearDown() {
    // The flow control holds a pointer to cards, so it goes first.
    flow.reset();
    cards.clear();  // each card driver stops and joins its threads
}

TTEDriver& FlowTest::addCard(int index, const QString& ip, Card kind) {
    auto card = std::make_shared<TTEDriver>(index);
    card->InitTTEAddress(QString::number(index + 1), ip, 0);
    card->set_send_to_app_param(&toApp, &toAppMutex, &toAppSem);
    // The open failure is set before InitTTE, so the card's open fails every time and it keeps
    // card number 0.
    if (kind == Card::Absent) k7sim_fail_open(static_cast<uint32_t>(index), K7SIM_FOREVER);
    // Set up on the test thread: it only creates the workers and their threads.
    if (kind != Card::Bare) {
        EXPECT_TRUE(card->InitTTE());
    }
    cards.push_back(card);
    kinds.push_back(kind);
    return *card;
}

bool FlowTest::waitCards() {
    return testsupport::waitUntil([this] {
        for (size_t i = 0; i < cards.size(); ++i) {
            // Bare cards are never waited on. Absent cards count only once their access object
            // exists and has given up for good.
            if (kinds[i] == Card::Present && cards[i]->m_TTEPCI_present.load() != 1) return false;
            if (kinds[i] == Card::Absent) {
                PCI_DMA_Driver* pci = cards[i]->m_PCIDriver.load();
                if (pci == nullptr || !pci->closed_for_good()) return false;
            }
        }
        return true;
    });
}

void FlowTest::order(quint16 cmd, quint16 param1, quint16 param2) {
    // Calls the state directly on the test thread, so the order's effects are visible when this
    // returns, without the queue or the flow thread.
    state().controlDriver(StructTTEOrderData{cmd, param1, param2, 0});
}

void FlowTest::message(quint16 tteIndex, const QString& vlid, quint16 port, quint16 porttype,
                       const QByteArray& bytes) {
    StructTTEMessage m;
    m.tte_index = tteIndex;
    m.port = port;
    m.porttype = porttype;
    m.msg_len = static_cast<quint16>(bytes.size());
    m.msg = bytes;
    m.vlid = vlid;
    state().sendMsgData(m, encodeMessageBody(m));
}

std::vector<CardRecord> FlowTest::takeRecords() {
    QMutexLocker lock(&toAppMutex);
    std::vector<CardRecord> out;
    while (!toApp.isEmpty()) out.push_back(decodeCardRecord(toApp.dequeue()));
    return out;
}

std::vector<k7sim_frame> sentFrames(uint32_t board) {
    // The 16 extra slots leave room for frames committed between the count and the copy. The
    // vector is then cut to the number actually copied.
    std::vector<k7sim_frame> out(k7sim_tx_count(board) + 16);
    out.resize(k7sim_tx_frames(board, out.data(), static_cast<uint32_t>(out.size())));
    return out;
}

QByteArray frameBytes(const k7sim_frame& f) {
    return QByteArray(reinterpret_cast<const char*>(f.bytes), static_cast<int>(f.length));
}

double meanIntervalMs(const std::vector<k7sim_frame>& frames) {
    // Fewer than two frames give no interval, so 0 is returned.
    if (frames.size() < 2) return 0;
    return static_cast<double>(frames.back().time_ns - frames.front().time_ns) / 1e6 /
           static_cast<double>(frames.size() - 1);
}

bool waitSilent(uint32_t board, std::chrono::milliseconds window) {
    return testsupport::waitUntil(
        [&] {
            // Each attempt clears the log and then waits a full window for one frame. waitUntil
            // retries every 1 ms for up to 5 s until a window passes with none.
            k7sim_clear_tx(board);
            return k7sim_wait_tx(board, 1, static_cast<uint32_t>(window.count())) == 0;
        },
        5s, 1ms);
}

QByteArray payload(char tag, int size) {
    // For example, payload('A', 5) gives 'A', 1, 2, 3, 4. Each byte after the tag is its own
    // index, truncated to char.
    QByteArray p(size, '\0');
    p[0] = tag;
    for (int i = 1; i < size; ++i) p[i] = static_cast<char>(i);
    return p;
}

StructTTEScheduleElement route(const QString& vlid, const QString& senderIp, const QString& msgType,
                               quint16 periodMs, quint16 portType) {
    StructTTEScheduleElement r;
    r.index = 1;
    r.vlid = vlid;
    r.sender_ip = senderIp;
    r.msg_type = msgType;
    r.msg_len = 60;
    r.msg_period = periodMs;
    r.sender_port_type = portType;
    return r;
}

StructTTEExtScheduleElement extRow(const QString& vlid, const QString& cardIp, quint32 sendPort,
                                   const QString& recvMac) {
    StructTTEExtScheduleElement e;
    e.ext_vlid = vlid;
    e.ext_tte_ip = cardIp;
    e.ext_send_port = sendPort;
    e.ext_recv_mac = recvMac;
    return e;
}

}  // namespace flowtest
