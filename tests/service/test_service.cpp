// The whole library as a host and applications see it: the exported class on
// a service started in this process (with a DDS application of ours in a
// second process), and the start-up and shut-down paths in host processes of
// their own.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "AppThread.h"
#include "Kalvor.h"
#include "KalvorPrivate.h"
#include "com/singleton.h"
#include "k7sim.h"
#include "pci/DMA_Es.h"
#include "support/child_ending.h"
#include "support/es_table.h"
#include "support/ipc_room.h"
#include "support/multicast_receiver.h"
#include "support/netns_guard.h"
#include "support/wait_until.h"
#include "tte/TTEDriver.h"

using namespace std::chrono_literals;
using testsupport::EsTableDir;
using testsupport::waitUntil;

namespace {

// ---- fixtures ---------------------------------------------------------------

const QString kIp1 = "10.0.0.1";
const QString kIp2 = "10.0.0.2";
constexpr uint32_t kPort1 = 5;  // output port of VL 0x0101 on card 1
constexpr uint32_t kPort2 = 9;  // output port of VL 0x0201 on card 2

QByteArray bytesOf(char tag, int n) {
    QByteArray b(n, tag);
    for (int i = 0; i < n; ++i) b[i] = static_cast<char>(tag + i % 7);
    return b;
}

StructTTEScheduleElement route(const QString& vlid, const QString& senderIp) {
    StructTTEScheduleElement r;
    r.index = 1;
    r.vlid = vlid;
    r.sender_ip = senderIp;
    r.msg_type = "TT";
    r.msg_len = 60;
    r.msg_period = 40;
    r.sender_port_type = 4;
    return r;
}

StructTTETTElement ttRow(const QString& vlid, quint16 cardNumber, char tag) {
    StructTTETTElement row;
    row.vlid = vlid;
    row.dataCardId = cardNumber;
    row.data = bytesOf(tag, 20);
    return row;
}

// Two cards (indexes 0 and 1), one TT VL each; the card configuration goes to
// `extName` so a test can hold it back.
bool writeTwoCardTables(const EsTableDir& dir, const QString& extName = "ext.xlsx") {
    return dir.writeSchedule({route("0x0101", kIp1), route("0x0201", kIp2)}) &&
           dir.write(extName, testsupport::extSheet({testsupport::cardRow(0, kIp1, kPort1, "0x0101"),
                                                     testsupport::cardRow(1, kIp2, kPort2, "0x0201")})) &&
           dir.writeTT({ttRow("0x0101", 1, 'A'), ttRow("0x0201", 2, 'B')});
}

// Frames a board sent on `port` whose bytes from offset 14 on (after the
// address and EtherType fields the card rewrites) start with `tail`.
int framesWith(uint32_t board, uint32_t port, const QByteArray& tail) {
    static k7sim_frame frames[256];
    const uint32_t n = k7sim_tx_frames(board, frames, 256);
    int found = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const QByteArray b(reinterpret_cast<const char*>(frames[i].bytes),
                           static_cast<int>(frames[i].nbytes));
        if (frames[i].port == port && b.mid(14, tail.size()) == tail) ++found;
    }
    return found;
}

// Where hosts keep their single-instance key: a TMPDIR of their own, and an
// IPC namespace apart from this process, whose own service holds its key.
// Hosts started with one room share the key between them.
struct GuardRoom {
    QTemporaryDir dir;
    testsupport::IpcRoom ipc;
};

// A process of ours, driven through its standard input and output; its
// standard error is kept for the failure message and passed on.
class Child {
public:
    // `env` replaces variables of this process's environment for the child;
    // an empty value removes one.
    Child(const QString& program, const QStringList& args, const QString& workDir,
          const GuardRoom* guard = nullptr, const std::map<QString, QString>& envChanges = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (guard) env.insert("TMPDIR", guard->dir.path());
        for (const auto& [name, value] : envChanges) {
            if (value.isEmpty())
                env.remove(name);
            else
                env.insert(name, value);
        }
        m_proc.setProcessEnvironment(env);
        m_proc.setWorkingDirectory(workDir);
        m_proc.setProcessChannelMode(QProcess::SeparateChannels);
        if (guard)
            guard->ipc.start(m_proc, program, args);
        else
            m_proc.start(program, args);
        m_started = m_proc.waitForStarted(10000);
    }
    ~Child() {
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.kill();
            m_proc.waitForFinished(10000);
        }
    }
    bool started() const { return m_started; }
    void send(const std::string& line) {
        m_proc.write((line + "\n").c_str());
        m_proc.waitForBytesWritten(1000);
    }
    // Waits until a line for which `pred` holds has come, reading as it goes.
    template <typename Pred>
    bool waitLineWhere(Pred pred, std::chrono::milliseconds timeout = 30s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            read();
            for (const std::string& l : m_lines)
                if (pred(l)) return true;
            if (std::chrono::steady_clock::now() > end || m_proc.state() == QProcess::NotRunning)
                return false;
            m_proc.waitForReadyRead(20);
        }
    }
    bool waitLine(const std::string& exact, std::chrono::milliseconds timeout = 30s) {
        return waitLineWhere([&](const std::string& l) { return l == exact; }, timeout);
    }
    // Waits until `n` lines beginning with `prefix` have come.
    bool waitCount(const std::string& prefix, int n, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (count(prefix) < n) {
            if (std::chrono::steady_clock::now() > end || m_proc.state() == QProcess::NotRunning)
                return false;
            m_proc.waitForReadyRead(20);
        }
        return true;
    }
    // Takes in everything the child has written so far: without an event loop
    // QProcess reads the pipe only while it waits.
    void drain() {
        while (m_proc.waitForReadyRead(50)) read();
        read();
    }
    int count(const std::string& prefix) {
        read();
        int n = 0;
        for (const std::string& l : m_lines) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    std::vector<std::string> lines() {
        read();
        return m_lines;
    }
    // Exit code once it has ended by itself, -1000 on a timeout, -1001 when
    // a signal ended it; ending() says which, in words.
    int finish(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        const auto t0 = std::chrono::steady_clock::now();
        // Reads as it waits: a full pipe would hold the child up.
        m_finished = false;
        while (!m_finished && std::chrono::steady_clock::now() < end) {
            m_finished = m_proc.waitForFinished(50) || m_proc.state() == QProcess::NotRunning;
            read();
        }
        m_waitedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                .count();
        if (!m_finished) return -1000;
        return m_proc.exitStatus() == QProcess::NormalExit ? m_proc.exitCode() : -1001;
    }
    // How the child ended (or that it has not), with the first lines of a
    // sanitizer's report when it wrote one; for the message of a failed check.
    std::string ending() {
        read();
        return testsupport::childEnding(m_proc, m_finished, m_waitedMs, m_stderr.text());
    }
    void killHard() {
        ::kill(static_cast<pid_t>(m_proc.processId()), SIGKILL);
        m_proc.waitForFinished(10000);
    }
    // "result <key> <value>" lines of service_host.
    std::map<std::string, long long> results() {
        std::map<std::string, long long> out;
        for (const std::string& l : lines()) {
            std::istringstream in(l);
            std::string word, key;
            long long value = 0;
            if (in >> word >> key >> value && word == "result") out[key] = value;
        }
        return out;
    }

private:
    void read() {
        m_stderr.take(m_proc);
        m_partial += m_proc.readAllStandardOutput().toStdString();
        size_t nl;
        while ((nl = m_partial.find('\n')) != std::string::npos) {
            m_lines.push_back(m_partial.substr(0, nl));
            m_partial.erase(0, nl + 1);
        }
    }
    QProcess m_proc;
    bool m_started = false;
    bool m_finished = false;
    long long m_waitedMs = 0;
    testsupport::ChildStderr m_stderr;
    std::string m_partial;
    std::vector<std::string> m_lines;
};

std::string fileText(const QString& path) {
    std::ifstream f(path.toStdString());
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The end of a log, for failure messages: the sending threads log every frame.
std::string logTail(const QString& path) {
    const std::string text = fileText(path);
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// ---- the exported class without a running service ----------------------------

TEST(ServiceApi, StartSendBuildsTheSamplesApplicationsWouldSend) {
    EXPECT_EQ(KalvorPrivate::vlidText(26), "0x001A");
    EXPECT_EQ(KalvorPrivate::vlidText(0xBEEF), "0xBEEF");
    EXPECT_EQ(KalvorPrivate::vlidText(0), "0x0000");

    const char data[] = {1, 2, 0, 4};
    const TTECmdData cmd = KalvorPrivate::commandData(26, 7, data, 4);
    EXPECT_EQ(cmd.vlid(), "0X001A");
    EXPECT_EQ(cmd.data_type(), 7);
    EXPECT_EQ(cmd.data_len(), 4);
    EXPECT_EQ(cmd.period(), 10);
    EXPECT_EQ(cmd.data_content(), std::string(data, 4)) << "bytes kept, the zero included";
    const QByteArray big(0x10004, 'c');
    const TTECmdData wide = KalvorPrivate::commandData(1, 0x10007, big.constData(), big.size());
    EXPECT_EQ(wide.data_len(), 4) << "low 16 bits";
    EXPECT_EQ(wide.data_type(), 7) << "low 16 bits";
    EXPECT_EQ(wide.data_content().size(), 0x10004u) << "every byte still carried";

    const TTEMessage be = KalvorPrivate::bestEffortMessage(2, data, 4);
    EXPECT_EQ(be.tte_index(), 2u);
    EXPECT_EQ(be.vlid(), "");
    EXPECT_EQ(be.port(), 256u);
    EXPECT_EQ(be.porttype(), 4u);
    EXPECT_EQ(be.msg_len(), 4u);
    EXPECT_EQ(be.send_type(), 1u);
    EXPECT_EQ(be.msg(), BinaryData(data, data + 4));
}

TEST(ServiceApi, CallsWithoutARunningServiceAreRefused) {
    Kalvor k;
    KalvorPrivate* d = KalvorPrivate::of(k);
    ASSERT_NE(d, nullptr);
    char byte = 1;
    EXPECT_EQ(k.set_mode(0, 3, 0, 0), -1);
    EXPECT_EQ(k.set_redunmode(0, 1), -1);
    EXPECT_EQ(k.load_config(0, 1), -1);
    EXPECT_EQ(k.start_send(1, 0, 1, &byte, 1), -1);

    // The DMA mode is kept for the next start-up even though nothing is posted.
    EXPECT_EQ(k.set_dmamode(3, 0), -1);
    EXPECT_EQ(k.set_dmamode(9, 0), -1);
    EXPECT_EQ(k.set_dmamode(0, 0), -1);
    EXPECT_EQ(k.set_dmamode(8, 5), -1);
    const int expected[KalvorPrivate::kCardSlots] = {2, 2, 0, 2, 2, 2, 2, 5};
    for (int i = 0; i < KalvorPrivate::kCardSlots; ++i) EXPECT_EQ(d->m_dmamode[i].load(), expected[i]) << i;

    // Never started: shut-down has nothing to stop and no loop to wait for.
    const auto t0 = std::chrono::steady_clock::now();
    k.quit();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_EQ(KalvorPrivate::of(k), nullptr);
    k.quit();  // nothing left to stop

    EXPECT_EQ(k.init_board("127.0.0.1", "239.255.14.9", 41409), -1);
    EXPECT_EQ(k.set_mode(0, 3, 0, 0), -1);
    EXPECT_EQ(k.set_dmamode(1, 0), -1);
    EXPECT_EQ(k.load_config(0, 2), -1);
    EXPECT_EQ(k.start_send(1, 0, 1, &byte, 1), -1);
    k.RegisterDataCallback(nullptr);
}

TEST(ServiceApi, PassThroughsReachTheCardLibrary) {
    Kalvor k;
    const uint32_t board = 7;  // no service test uses it
    EXPECT_EQ(k.tte_open_card(K7SIM_VENDOR_ID, K7SIM_DEVICE_ID, K7SIM_MAX_BOARDS), nullptr)
        << "no such board";
    device_t dev = k.tte_open_card(K7SIM_VENDOR_ID, K7SIM_DEVICE_ID, board);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(k7sim_open_handles(board), 1u);
    EXPECT_EQ(k.reset_card(dev), dev);
    EXPECT_EQ(k.reset_card(nullptr), nullptr) << "a failed reset gives no handle";

    // The library moves bytes unswapped: the card sees host words big-endian.
    EXPECT_NE(k.write_dword(dev, es::ES_CONFIG, 0x1234), 0u);
    EXPECT_EQ(k7sim_config_word(board), __builtin_bswap32(0x1234u));
    uint32_t word = 0;
    EXPECT_NE(k.read_dword(dev, es::ES_CONFIG, &word), 0u);
    EXPECT_EQ(word, 0x1234u);
    EXPECT_NE(k.SendData32(dev, 0x00AB00CD, es::ES_CONFIG, 0), 0u);
    EXPECT_NE(k.RecvData32(dev, &word, es::ES_CONFIG, 0), 0u);
    EXPECT_EQ(word, 0x00AB00CDu);
    uint32_t block = 0x0BADF00D;
    EXPECT_NE(k.SendData(dev, &block, sizeof block, es::ES_CONFIG, 0), 0u);
    uint32_t back = 0;
    EXPECT_NE(k.RecvData(dev, &back, sizeof back, es::ES_CONFIG, 0), 0u);
    EXPECT_EQ(back, block);

    // A null data pointer is refused with the library's failure result.
    EXPECT_EQ(k.read_dword(dev, es::ES_CONFIG, nullptr), 0u);
    EXPECT_EQ(k.RecvData32(dev, nullptr, es::ES_CONFIG, 0), 0u);
    EXPECT_EQ(k.SendData(dev, nullptr, 8, 0x200800, 0), 0u);
    EXPECT_EQ(k.RecvData(dev, nullptr, 8, 0x200800, 0), 0u);

    k.close_card(dev);
    EXPECT_EQ(k7sim_open_handles(board), 0u);
    EXPECT_EQ(k.read_dword(dev, es::ES_CONFIG, &word), 0u) << "closed handle";
}

// ---- how a child host ended, as a failed check reports it ---------------------

TEST(ChildEnding, SanitizerStatusSignalAndHangAreToldApart) {
    const QString tmp = QDir::tempPath();
    struct Case {
        const char* script;
        std::chrono::milliseconds wait;
        int code;
        const char* says;
    } const cases[] = {
        {"echo '==================' >&2; echo 'WARNING: ThreadSanitizer: data race (pid=1)' >&2;"
         " echo '  Write of size 8 by main thread:' >&2; exit 66",
         10s, 66,
         "exit code 66, a ThreadSanitizer report; its standard error from the report on:\n"
         "    WARNING: ThreadSanitizer: data race (pid=1)\n      Write of size 8 by main thread:"},
        {"echo '==1==ERROR: AddressSanitizer: heap-use-after-free' >&2; exit 1", 10s, 1,
         "exit code 1, a AddressSanitizer report"},
        {"echo 'plain words' >&2; exit 3", 10s, 3,
         "exit code 3; its standard error begins:\n    plain words"},
        {"kill -ABRT $$", 10s, -1001, "killed by signal 6 (Aborted)"},
        {"exec sleep 30", 300ms, -1000, "still running after"},
    };
    for (const Case& c : cases) {
        Child child("/bin/sh", {"-c", c.script}, tmp);
        ASSERT_TRUE(child.started()) << c.script;
        EXPECT_EQ(child.finish(c.wait), c.code) << c.script;
        const std::string ending = child.ending();
        EXPECT_EQ(ending.rfind(c.says, 0), 0u) << c.script << "\n" << ending;
    }
}

// ---- one service in this process, a DDS application in another --------------

struct Received {
    int card;
    int port;
    int dataType;
    QByteArray bytes;
};

std::mutex g_mutex;
std::vector<Received> g_received;
std::atomic<int> g_cardReports{0};
std::atomic<int> g_serviceReports{0};
std::atomic<int> g_presentCards{0};

// Set by a test: the next data callback tries to shut the service down from
// the publisher's thread.
std::atomic<Kalvor*> g_quitFromCallback{nullptr};
std::atomic<int> g_quitTried{0};

void onData(TTERcvRawMessage& m) {
    if (Kalvor* k = g_quitFromCallback.exchange(nullptr)) {
        k->quit();
        g_quitTried.store(1);
    }
    const std::vector<uint8_t>& raw = m.data().raw_data();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_received.push_back(
        {m.tte_index(), m.sender_tte_port(), m.data_type(),
         QByteArray(reinterpret_cast<const char*>(raw.data()), static_cast<int>(raw.size()))});
}

void onCardState(TTECardState& s) {
    int present = 0;
    for (const TTECardStateElement& c : s.card()) present += c.pci_tte_present() == 1;
    g_presentCards.store(present);
    g_cardReports.fetch_add(1);
}

void onServiceState(TTEServiceState&) {
    g_serviceReports.fetch_add(1);
}

bool receivedFrame(int card, int port, int dataType, const QByteArray& bytes) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Received& r : g_received)
        if (r.card == card && r.port == port && r.dataType == dataType && r.bytes == bytes) return true;
    return false;
}

const char* const kGroup = "239.255.14.1";
constexpr uint16_t kGroupPort = 41401;

class ServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        k7sim_set_loopback(K7SIM_ALL_BOARDS, 0);
        dir = new EsTableDir(true);
        ASSERT_TRUE(writeTwoCardTables(*dir));
        receiver = new testsupport::MulticastReceiver(kGroup, kGroupPort);
        kalvor = new Kalvor();
        kalvor->set_dmamode(2, 0);  // card index 1
        kalvor->set_dmamode(9, 0);  // no such slot
        kalvor->RegisterDataCallback(onData);
        kalvor->RegisterCardStateCallback(onCardState);
        kalvor->RegisterServiceStateCallback(onServiceState);
        kalvor->run(1);
        startRs = kalvor->init_board("127.0.0.1", kGroup, kGroupPort);
        peer = new Child(SERVICE_PEER, {}, dir->workDir());
    }
    static void TearDownTestSuite() {
        if (peer != nullptr) peer->send("quit");
        delete peer;
        peer = nullptr;
        if (kalvor != nullptr) {
            const auto t0 = std::chrono::steady_clock::now();
            kalvor->quit();
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << "shut-down took too long";
        }
        delete kalvor;
        kalvor = nullptr;
        delete receiver;
        receiver = nullptr;
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK();
        ASSERT_EQ(startRs, 0);
        ASSERT_TRUE(receiver->ok());
        ASSERT_TRUE(peer->started());
        ASSERT_TRUE(waitUntil([] { return g_presentCards.load() == 2; }, 30s)) << "cards not present";
    }
    KalvorPrivate* service() { return KalvorPrivate::of(*kalvor); }
    bool allCardsInState(int state) {
        return waitUntil([&] {
            for (const auto& card : service()->m_TTECard)
                if (card->m_TTE_State.load() != state) return false;
            return true;
        });
    }

    static EsTableDir* dir;
    static testsupport::MulticastReceiver* receiver;
    static Kalvor* kalvor;
    static Child* peer;
    static int startRs;
};

EsTableDir* ServiceTest::dir = nullptr;
testsupport::MulticastReceiver* ServiceTest::receiver = nullptr;
Kalvor* ServiceTest::kalvor = nullptr;
Child* ServiceTest::peer = nullptr;
int ServiceTest::startRs = -99;

TEST_F(ServiceTest, StartUpMakesOneDriverPerConfiguredCardWithItsDmaSlot) {
    const auto& cards = service()->m_TTECard;
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0]->m_TTE_PCI_Address, "1");
    EXPECT_EQ(cards[0]->m_TTE_IP, kIp1);
    EXPECT_EQ(cards[0]->m_TTE_Port, static_cast<int>(kPort1));
    EXPECT_EQ(cards[0]->m_TTE_DmaMode.load(), 2);
    EXPECT_EQ(cards[1]->m_TTE_PCI_Address, "2");
    EXPECT_EQ(cards[1]->m_TTE_DmaMode.load(), 0) << "set_dmamode(2, 0) before start-up";
    EXPECT_EQ(service()->m_TTECard_thread.size(), 2u);

    // run(1) started the application object's holder as a thread; off the
    // object's thread no loop runs, so it has ended at once.
    const std::shared_ptr<AppThread> app = KalvorPrivate::appThread();
    ASSERT_TRUE(app);
    EXPECT_TRUE(waitUntil([&] { return app->m_stop.load(); }));
    EXPECT_FALSE(app->loopRunning());

    EXPECT_EQ(kalvor->init_board("127.0.0.1", kGroup, kGroupPort), -1) << "already running";
    EXPECT_EQ(service()->m_TTECard.size(), 2u) << "the running service is untouched";
}

TEST_F(ServiceTest, LoadConfigPostsTheLoadOrderOfEachType) {
    struct Case {
        int type;
        int result;
        int state;  // every card's state afterwards
    } const cases[] = {{2, 0, TTE_CARD_STATE_TT_SET},      {1, 0, TTE_CARD_STATE_SEDULE_SET},
                       {3, 0, TTE_CARD_STATE_SAMPLE_SET},  {4, 0, TTE_CARD_STATE_SEDULE_SET},
                       {0, -1, TTE_CARD_STATE_SEDULE_SET}, {5, -1, TTE_CARD_STATE_SEDULE_SET}};
    for (const Case& c : cases) {
        EXPECT_EQ(kalvor->load_config(0, c.type), c.result) << "type " << c.type;
        EXPECT_TRUE(allCardsInState(c.state)) << "type " << c.type;
    }
}

TEST_F(ServiceTest, StartSendPostsMessagesThatReachTheirCardAndPort) {
    ASSERT_EQ(kalvor->load_config(0, 1), 0);  // the routes of both VLs
    ASSERT_TRUE(allCardsInState(TTE_CARD_STATE_SEDULE_SET));
    struct Case {
        const char* name;
        int tteIndex;
        int vlId;
        int dataType;
        char tag;
        uint32_t board;
        uint32_t port;
    } const cases[] = {
        {"best effort to card 1", 1, 0, 1, 'E', 0, 256},
        {"best effort to card 2", 2, 0, 1, 'F', 1, 256},
        {"on the route of VL 0x0201", 2, 0x0201, 2, 'G', 1, kPort2},
    };
    for (const Case& c : cases) {
        const QByteArray payload = bytesOf(c.tag, 48);
        k7sim_clear_tx(c.board);
        EXPECT_EQ(kalvor->start_send(c.tteIndex, c.vlId, c.dataType, const_cast<char*>(payload.constData()),
                                     payload.size()),
                  0)
            << c.name;
        EXPECT_TRUE(waitUntil([&] { return framesWith(c.board, c.port, payload.mid(14)) == 1; })) << c.name;
    }

    char byte = 1;
    QByteArray big(70000, 'x');
    EXPECT_EQ(kalvor->start_send(1, 0x7777, 2, &byte, 1), -1) << "no route";
    EXPECT_EQ(kalvor->start_send(1, 0, 1, nullptr, 0), -1) << "null buffer";
    EXPECT_EQ(kalvor->start_send(1, 0, 1, &byte, -1), -1) << "negative length";
    EXPECT_EQ(kalvor->start_send(1, -1, 7, &byte, 1), -1) << "negative VL id";
    EXPECT_EQ(kalvor->start_send(1, 0x10000, 2, &byte, 1), -1) << "VL id beyond 16 bits";
    EXPECT_EQ(kalvor->start_send(1, 0, 1, big.data(), big.size()), -1) << "length beyond 16 bits";
    EXPECT_EQ(kalvor->start_send(1, 26, 7, &byte, 1), 0) << "a command";
}

TEST_F(ServiceTest, OrdersFromAnotherProcessStartAndStopSending) {
    ASSERT_TRUE(peer->waitLine("matched order"));
    ASSERT_EQ(kalvor->set_mode(0, TTE_CARD_MODE_INTERACTIVE, 0, 0), 0);
    ASSERT_EQ(kalvor->load_config(0, 1), 0);
    ASSERT_EQ(kalvor->load_config(0, 2), 0);
    ASSERT_TRUE(allCardsInState(TTE_CARD_STATE_TT_SET));
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& card : service()->m_TTECard)
            if (card->ttVlThreadCount() != 1) return false;
        return true;
    }));
    // Let the VL threads reach their wait for the start.
    std::this_thread::sleep_for(700ms);
    k7sim_clear_tx(0);
    k7sim_clear_tx(1);

    peer->send("order 3 0 0 0");
    EXPECT_GE(k7sim_wait_tx(0, 5, 10000), 5u);
    EXPECT_GE(k7sim_wait_tx(1, 5, 10000), 5u);
    EXPECT_TRUE(allCardsInState(TTE_CARD_STATE_SENDING));
    EXPECT_GE(framesWith(0, kPort1, bytesOf('A', 20).mid(14, 5)), 1);
    EXPECT_GE(framesWith(1, kPort2, bytesOf('B', 20).mid(14, 5)), 1);

    peer->send("order 5 0 0 0");
    EXPECT_TRUE(allCardsInState(TTE_CARD_STATE_SEDULE_SET));
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& card : service()->m_TTECard)
            if (card->ttVlThreadCount() != 0) return false;
        return true;
    })) << "the stop ends the VL threads";
    k7sim_clear_tx(0);
    k7sim_clear_tx(1);
    EXPECT_EQ(k7sim_wait_tx(0, 1, 400) + k7sim_wait_tx(1, 1, 400), 0u) << "sending went on after the stop";
}

TEST_F(ServiceTest, MessagesFromAnotherProcessReachTheirPort) {
    ASSERT_TRUE(peer->waitLine("matched msg"));
    const QByteArray a = bytesOf('M', 40);
    const QByteArray b = bytesOf('N', 40);
    k7sim_clear_tx(0);
    k7sim_clear_tx(1);
    peer->send("msg 2 7 4 - " + a.toHex().toStdString());
    peer->send("msg 1 12 4 0x0101 " + b.toHex().toStdString());
    EXPECT_TRUE(waitUntil([&] { return framesWith(1, 7, a.mid(14)) == 1; })) << "card 2, port 7";
    EXPECT_TRUE(waitUntil([&] { return framesWith(0, 12, b.mid(14)) == 1; })) << "card 1, port 12";
}

TEST_F(ServiceTest, ReceivedFramesReachTheCallbackAndTheMulticastGroup) {
    const QByteArray ct = bytesOf('C', 40);
    const QByteArray be = bytesOf('D', 33);
    ASSERT_NE(k7sim_inject(0, 33, 2, 0, ct.constData(), ct.size()), 0u);
    ASSERT_NE(k7sim_inject(1, K7SIM_BE_PORT, 4, 0, be.constData(), be.size()), 0u);
    EXPECT_TRUE(waitUntil([&] { return receivedFrame(1, 33, 2, ct); })) << "critical traffic, card 1";
    EXPECT_TRUE(waitUntil([&] { return receivedFrame(2, K7SIM_BE_PORT, 1, be); })) << "best effort, card 2";

    auto inDatagrams = [&](const QByteArray& payload) {
        for (const std::vector<uint8_t>& d : receiver->datagrams())
            if (QByteArray(reinterpret_cast<const char*>(d.data()), static_cast<int>(d.size()))
                    .contains(payload))
                return true;
        return false;
    };
    EXPECT_TRUE(waitUntil([&] { return inDatagrams(ct); }));
    EXPECT_TRUE(waitUntil([&] { return inDatagrams(be); }));
}

TEST_F(ServiceTest, QuitFromACallbackIsRefused) {
    // Shut-down waits for the publisher's thread, which runs the callback.
    g_quitFromCallback.store(kalvor);
    const QByteArray frame = bytesOf('Q', 24);
    ASSERT_NE(k7sim_inject(0, 40, 2, 0, frame.constData(), frame.size()), 0u);
    ASSERT_TRUE(waitUntil([] { return g_quitTried.load() == 1; }));
    EXPECT_NE(service(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return receivedFrame(1, 40, 2, frame); })) << "the callback returned";
    EXPECT_EQ(kalvor->load_config(0, 1), 0) << "the service still runs";
}

TEST_F(ServiceTest, StateReportsArriveOnceASecond) {
    // In this process through the callbacks, in the other through DDS.
    ASSERT_TRUE(peer->waitLineWhere([](const std::string& l) { return l.rfind("heartbeat ", 0) == 0; }));
    peer->drain();
    const int hb0 = peer->count("heartbeat ");
    const int cs0 = peer->count("cardstate ");
    const int ss0 = peer->count("servicestate ");
    const int cards0 = g_cardReports.load();
    const int service0 = g_serviceReports.load();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer->waitCount("servicestate ", ss0 + 4, 20s));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Four reports of each kind: about four seconds, with room for slow builds.
    EXPECT_GT(seconds, 2.0);
    EXPECT_LT(seconds, 12.0);
    EXPECT_GE(peer->count("heartbeat ") - hb0, 3);
    EXPECT_GE(peer->count("cardstate ") - cs0, 3);
    EXPECT_GE(g_cardReports.load() - cards0, 3);
    EXPECT_GE(g_serviceReports.load() - service0, 3);
    EXPECT_TRUE(peer->waitLine("cardstate 2 " + std::to_string(service()->m_TTECard[0]->m_TTE_State.load()) +
                               " " + std::to_string(service()->m_TTECard[1]->m_TTE_State.load())))
        << "both cards present in the DDS report";

    // Heartbeat indexes count up one per cycle.
    std::vector<long> indexes;
    for (const std::string& l : peer->lines())
        if (l.rfind("heartbeat ", 0) == 0) indexes.push_back(std::stol(l.substr(10)));
    for (size_t i = 1; i < indexes.size(); ++i) EXPECT_EQ(indexes[i], indexes[i - 1] + 1);
}

TEST_F(ServiceTest, RedundancyModeReachesEveryCard) {
    ASSERT_EQ(kalvor->set_redunmode(1, 1), 0);
    EXPECT_TRUE(waitUntil([] {
        return (k7sim_config_word(0) & es::ES_CONFIG_REDUNDANCY) &&
               (k7sim_config_word(1) & es::ES_CONFIG_REDUNDANCY);
    }));
    ASSERT_EQ(kalvor->set_redunmode(1, 0), 0);
    EXPECT_TRUE(waitUntil([] {
        return !(k7sim_config_word(0) & es::ES_CONFIG_REDUNDANCY) &&
               !(k7sim_config_word(1) & es::ES_CONFIG_REDUNDANCY);
    }));
}

// ---- start-up and shut-down in host processes of their own ---------------------

class ServiceProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK();
        ASSERT_TRUE(guard.dir.isValid());
    }
    GuardRoom guard;
};

TEST_F(ServiceProcessTest, LifecycleOfOneHostWithRunOne) {
    EsTableDir dir(false);
    ASSERT_TRUE(writeTwoCardTables(dir, "ext.later"));
    Child host(SERVICE_HOST, {"lifecycle", "41402"}, dir.workDir(), &guard);
    ASSERT_TRUE(host.started());
    ASSERT_EQ(host.finish(240s), 0) << host.ending() << "\n" << fileText(dir.workDir() + "/log/morvane.log");
    std::map<std::string, long long> r = host.results();
    const std::map<std::string, long long> expected = {{"noapp", -1},
                                                       {"null_local", -1},
                                                       {"null_group", -1},
                                                       {"mode_before", -1},
                                                       {"send_before", -1},
                                                       {"missing_ext", -1},
                                                       {"threads_after_failed", 0},
                                                       {"start", 0},
                                                       {"second_start", -1},
                                                       {"cards_present", 1},
                                                       {"mode", 0},
                                                       {"load_tt", 0},
                                                       {"order_start", 1},
                                                       {"frames", 1},
                                                       {"threads_left", 0},
                                                       {"after_quit_init", -1},
                                                       {"after_quit_send", -1},
                                                       {"after_quit_mode", -1},
                                                       {"after_quit_load", -1},
                                                       {"callbacks_after_quit", 0}};
    for (const auto& [key, value] : expected) EXPECT_EQ(r.count(key) ? r[key] : -999, value) << key;
    EXPECT_GT(r["threads_running"], 20) << "the service's threads were counted";
    // The 1 s pause and the joins; generous for sanitizer builds.
    EXPECT_LT(r["quit_ms"], 8000);

    const std::string log = fileText(dir.workDir() + "/log/morvane.log");
    EXPECT_NE(log.find("ERR: [debug] failed to load ip.xlsx file."), std::string::npos);
    EXPECT_NE(log.find("MSG: Morvane Start ......"), std::string::npos);
}

TEST_F(ServiceProcessTest, RunTwoReturnsOnceAnotherThreadQuits) {
    EsTableDir dir(false);
    ASSERT_TRUE(writeTwoCardTables(dir));
    // The tests' event dispatcher, and Qt's default one that most hosts run
    // (under ThreadSanitizer its wake-ups go through glib).
    struct Dispatcher {
        const char* name;
        QString noGlib;  // QT_NO_GLIB for the host; empty: unset
        QString port;
    } const dispatchers[] = {{"QT_NO_GLIB=1", "1", "41403"}, {"glib", "", "41408"}};
    for (const Dispatcher& disp : dispatchers) {
        QFile::remove(dir.workDir() + "/log/morvane.log");
        Child host(SERVICE_HOST, {"run2", disp.port}, dir.workDir(), &guard, {{"QT_NO_GLIB", disp.noGlib}});
        ASSERT_TRUE(host.started()) << disp.name;
        ASSERT_EQ(host.finish(120s), 0) << disp.name << ": " << host.ending() << "\n"
                                        << fileText(dir.workDir() + "/log/morvane.log");
        std::map<std::string, long long> r = host.results();
        EXPECT_EQ(r["start"], 0) << disp.name;
        EXPECT_EQ(r["events_during_start"], 1)
            << disp.name << ": the calling thread's events ran while init_board waited";
        EXPECT_GE(r["reports"], 2) << disp.name;
        EXPECT_LT(r["run_ms"], 60000) << disp.name;
    }
}

TEST_F(ServiceProcessTest, StartUpThatNoThreadWouldRunIsRefused) {
    // run(1), and the owner thread waits for the thread calling init_board:
    // nothing can run the start-up, so init_board gives up instead of hanging.
    EsTableDir dir(false);
    ASSERT_TRUE(writeTwoCardTables(dir));
    Child host(SERVICE_HOST, {"blocked", "41407"}, dir.workDir(), &guard);
    ASSERT_TRUE(host.started());
    ASSERT_EQ(host.finish(120s), 0) << host.ending() << "\n" << fileText(dir.workDir() + "/log/morvane.log");
    std::map<std::string, long long> r = host.results();
    EXPECT_EQ(r["from_other"], -1);
    EXPECT_EQ(r["from_owner"], 0) << "the abandoned start-up leaves nothing behind";
    EXPECT_NE(fileText(dir.workDir() + "/log/morvane.log").find("so the start-up never ran"),
              std::string::npos);
}

TEST_F(ServiceProcessTest, OneInstanceAtATimeAcrossProcesses) {
    EsTableDir dirA(false), dirB(false);
    for (EsTableDir* d : {&dirA, &dirB})
        ASSERT_TRUE(d->writeExt({testsupport::cardRow(0, kIp1, kPort1, "0x0101")}));

    auto first = std::make_unique<Child>(SERVICE_HOST, QStringList{"hold", "41404"}, dirA.workDir(), &guard);
    ASSERT_TRUE(first->waitLine("result start 0", 60s));

    Child second(SERVICE_HOST, {"retry", "41405"}, dirB.workDir(), &guard);
    ASSERT_TRUE(second.waitLine("result start -1", 60s));
    EXPECT_NE(fileText(dirB.workDir() + "/log/morvane.log").find("ERR: morvane_drivers already running"),
              std::string::npos);

    // The first one dies without releasing anything; the refused object asks
    // the guard again and now starts.
    first->killHard();
    first.reset();
    second.send("go");
    ASSERT_EQ(second.finish(60s), 0) << second.ending() << "\n"
                                     << logTail(dirB.workDir() + "/log/morvane.log");
    EXPECT_EQ(second.results()["restart"], 0) << logTail(dirB.workDir() + "/log/morvane.log");
}

// Every line of a log that carries the error level.
std::vector<std::string> errLines(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("] ERR: ") != std::string::npos) out.push_back(line);
    return out;
}

TEST_F(ServiceProcessTest, HostsStartBesideTheKeyThisProcessHolds) {
    // This process holds the single-instance key for as long as it runs once
    // its own service has started. The key is ftok() of a file, and a file
    // can get the inode of one that was removed while its key was still held
    // (by a process in another IPC namespace that shares /tmp, which removes
    // the key file as it lets the key go): a host given that file is still no
    // second instance of this process's service. Here the host is simply given
    // this process's own key file.
    if (!guard.ipc.apart()) GTEST_SKIP() << "no IPC namespace of their own for the hosts (needs root)";
    SingleInstance::singleApplication(QStringLiteral("morvane_drivers"));
    ASSERT_TRUE(SingleInstance::singleApplicationExist(QStringLiteral("morvane_drivers")));
    EsTableDir dir(false);
    ASSERT_TRUE(writeTwoCardTables(dir));
    Child host(SERVICE_HOST, {"hold", "41406"}, dir.workDir(), &guard, {{"TMPDIR", QDir::tempPath()}});
    ASSERT_TRUE(
        host.waitLineWhere([](const std::string& l) { return l.rfind("result start", 0) == 0; }, 60s));
    EXPECT_EQ(host.results()["start"], 0)
        << guard.ipc.segments() << logTail(dir.workDir() + "/log/morvane.log");
    host.send("go");
    ASSERT_EQ(host.finish(60s), 0) << host.ending();
}

TEST_F(ServiceProcessTest, QuitFromAnotherThreadAtAnyMomentOfTheStartUp) {
    // quit() at a sweep of delays after init_board began, with both run
    // modes: the start-up is abandoned or finished and stopped, init_board
    // says which, and nothing of the service is left.
    EsTableDir dir(false);
    ASSERT_TRUE(writeTwoCardTables(dir));
    const std::vector<int> delays = {0, 5, 10, 20, 30, 45, 60, 90, 120, 180, 240, 300};
    // Mode 3: run(1), init_board on another thread, quit() on the owner thread.
    // Mode 0: no run() at all, init_board waiting for an application object.
    const std::vector<std::pair<int, std::vector<int> > > sweeps = {
        {1, delays}, {2, delays}, {3, {0, 1, 3, 20, 150}}, {0, {300}}};
    int port = 41410;
    for (const auto& [mode, modeDelays] : sweeps) {
        for (int delay : modeDelays) {
            const std::string what =
                "run(" + std::to_string(mode) + "), quit after " + std::to_string(delay) + " ms";
            QFile::remove(dir.workDir() + "/log/morvane.log");
            Child host(SERVICE_HOST,
                       {"quitsweep", QString::number(port++), QString::number(mode), QString::number(delay)},
                       dir.workDir(), &guard);
            ASSERT_TRUE(host.started()) << what;
            ASSERT_EQ(host.finish(60s), 0) << what << ": " << host.ending() << "\n"
                                           << logTail(dir.workDir() + "/log/morvane.log");
            std::map<std::string, long long> r = host.results();
            const std::string log = fileText(dir.workDir() + "/log/morvane.log");
            ASSERT_TRUE(r.count("init")) << what;
            ASSERT_EQ(log.find("already running"), std::string::npos)
                << what << ": refused as a second instance; the room's segments:\n"
                << guard.ipc.segments();
            if (r["init"] == 0) {
                EXPECT_NE(log.find("========= end  ==="), std::string::npos) << what << ": started";
            } else {
                EXPECT_EQ(r["init"], -1) << what;
                // A quit before init_board began leaves the logger as it was: no log file.
                if (!log.empty()) {
                    EXPECT_NE(log.find("shut down"), std::string::npos) << what << ": no ERR line says why";
                }
            }
            RecordProperty(
                "run" + std::to_string(mode) + "_" + std::to_string(delay) + "ms",
                "init " + std::to_string(r["init"]) + ", quit " + std::to_string(r["quit_ms"]) + " ms");
            // The 1 s pause of a started service and the joins; generous for sanitizer builds.
            EXPECT_LT(r["quit_ms"], 8000) << what;
            // None left over (a thread of DDS's that the count began with may have ended since).
            EXPECT_LE(r["threads_left"], 0) << what;
            // A clean quit() logs no error, whatever it cut short. (A card's
            // start-up reports its success at ERR level: not a line of the quit.)
            std::vector<std::string> errors;
            for (const std::string& line : errLines(log))
                if (line.find("] ERR: ====================================== 9 index[") == std::string::npos)
                    errors.push_back(line);
            EXPECT_TRUE(errors.empty())
                << what << ": " << errors.size()
                << " ERR lines, the first: " << (errors.empty() ? "" : errors.front());
        }
    }
}

TEST_F(ServiceProcessTest, RunTwoReturnsOnceQuitWhateverBecameOfTheStart) {
    EsTableDir dir(false);  // no card configuration: every start fails
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char* how;
        int init;
    } const cases[] = {{"nostart", 99}, {"missing", -1}, {"guard", -1}};
    int port = 41440;
    for (const Case& c : cases) {
        Child host(SERVICE_HOST, {"run2end", QString::number(port++), c.how}, dir.workDir(), &guard);
        ASSERT_TRUE(host.started()) << c.how;
        ASSERT_EQ(host.finish(30s), 0) << c.how << ": " << host.ending() << "\n"
                                       << logTail(dir.workDir() + "/log/morvane.log");
        std::map<std::string, long long> r = host.results();
        EXPECT_EQ(r["init"], c.init) << c.how;
        RecordProperty(std::string("quit_ms_") + c.how, static_cast<int>(r["quit_ms"]));
        EXPECT_LT(r["quit_ms"], 5000) << c.how;
    }
    EXPECT_NE(fileText(dir.workDir() + "/log/morvane.log").find("ERR: morvane_drivers already running"),
              std::string::npos);
}

TEST_F(ServiceProcessTest, StartUpOfAnObjectMadeOnAnEndedThreadGivesUp) {
    EsTableDir dir(false);
    ASSERT_TRUE(writeTwoCardTables(dir));
    Child host(SERVICE_HOST, {"endedowner", "41450"}, dir.workDir(), &guard);
    ASSERT_TRUE(host.started());
    ASSERT_EQ(host.finish(60s), 0) << host.ending() << "\n" << fileText(dir.workDir() + "/log/morvane.log");
    std::map<std::string, long long> r = host.results();
    EXPECT_EQ(r["init"], -1);
    EXPECT_LT(r["init_ms"], 20000);
    EXPECT_EQ(r["quit"], 1);
    EXPECT_NE(fileText(dir.workDir() + "/log/morvane.log").find("ERR: init_board refused: the owner thread"),
              std::string::npos);
}

TEST_F(ServiceProcessTest, CleanQuitWhileEightCardsSendLogsNoError) {
    // Eight cards, sixteen TT VLs each at 1 ms: the shut-down stops and joins
    // every VL thread before it closes a card, so no frame is cut off.
    constexpr int kCards = 8;
    constexpr int kVls = 16;
    std::vector<StructTTEScheduleElement> routes;
    std::vector<StructTTEExtScheduleElement> cards;
    std::vector<StructTTETTElement> frames;
    for (int c = 0; c < kCards; ++c) {
        const QString ip = QString("10.0.1.%1").arg(c + 1);
        for (int v = 0; v < kVls; ++v) {
            const QString vl = QString("0x%1%2")
                                   .arg(c + 1, 2, 16, QChar('0'))
                                   .arg(v, 2, 16, QChar('0'))
                                   .toUpper()
                                   .replace("0X", "0x");
            StructTTEScheduleElement r = route(vl, ip);
            r.msg_period = 1;
            routes.push_back(r);
            frames.push_back(ttRow(vl, static_cast<quint16>(c + 1), static_cast<char>('a' + v)));
        }
        cards.push_back(testsupport::cardRow(static_cast<unsigned>(c), ip, 10 + static_cast<unsigned>(c),
                                             routes.back().vlid));
    }
    EsTableDir dir(false);
    ASSERT_TRUE(dir.writeSchedule(routes));
    ASSERT_TRUE(dir.writeExt(cards));
    ASSERT_TRUE(dir.writeTT(frames));
    int port = 41451;
    for (const char* state : {"idle", "sending"}) {
        QFile::remove(dir.workDir() + "/log/morvane.log");
        Child host(SERVICE_HOST, {"quitfrom", QString::number(port++), state, QString::number(kCards)},
                   dir.workDir(), &guard);
        ASSERT_TRUE(host.started()) << state;
        const std::string logPath = (dir.workDir() + "/log/morvane.log").toStdString();
        ASSERT_EQ(host.finish(180s), 0) << state << ": " << host.ending() << "\n"
                                        << logTail(QString::fromStdString(logPath));
        std::map<std::string, long long> r = host.results();
        ASSERT_EQ(r["start"], 0) << state;
        ASSERT_EQ(r["cards_present"], 1) << state;
        if (std::string(state) == "sending") {
            ASSERT_EQ(r["order_start"], 1);
            ASSERT_EQ(r["sending"], 1);
        }
        RecordProperty(std::string("quit_ms_") + state, static_cast<int>(r["quit_ms"]));
        EXPECT_LT(r["quit_ms"], 8000) << state;
        const std::string log = fileText(QString::fromStdString(logPath));
        ASSERT_GT(r["log_offset"], 0) << state;
        const std::vector<std::string> errors = errLines(log.substr(static_cast<size_t>(r["log_offset"])));
        EXPECT_TRUE(errors.empty()) << state << ": " << errors.size()
                                    << " ERR lines at shut-down, the first: " << errors.front();
    }
}

}  // namespace
