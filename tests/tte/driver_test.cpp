// Per-card driver and its workers on the software card: bring-up order,
// card number, modes, the states of the sender commands, stop, receivers,
// command and video workers, threads, several cards.
#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include "support/wait_until.h"
#include "tte/TTEBEReceiver.h"
#include "tte/TTECMDSender.h"
#include "tte/TTEDriver.h"
#include "tte/TTEReceiver.h"
#include "tte/TTESampleSender.h"
#include "tte/TTETTSender.h"
#include "tte/TTEVideoSender.h"
#include "tte/TTEWorkerThread.h"
#include "tte_fixture.h"

using namespace ttetest;
using testsupport::waitUntil;

namespace {

// One card driver on a card driver thread of its own, set up the way the
// service object does it. What the card's threads use lives on the heap and
// is left there when its shut-down does not end in time, so that a fault
// fails the test instead of hanging the suite.
class CardHost {
    struct Parts {
        ~Parts() { delete driver; }
        QQueue<QByteArray> queue;
        QMutex queueMutex;
        QSemaphore queueSem;
        TTEDriver* driver = nullptr;
        TTEWorkerThread thread;  // the card driver thread
    };

public:
    static constexpr std::chrono::seconds kShutdownBound{10};

    explicit CardHost(int index, const std::function<void(TTEDriver&)>& beforeStart = {})
        : parts(*new Parts),
          queue(parts.queue),
          queueMutex(parts.queueMutex),
          queueSem(parts.queueSem),
          driver(parts.driver),
          thread(parts.thread) {
        driver = new TTEDriver(index);
        driver->InitTTEAddress(QString::number(index + 1), QString("10.0.0.%1").arg(index + 1), 6000 + index);
        driver->set_send_to_app_param(&queue, &queueMutex, &queueSem);
        if (beforeStart) beforeStart(*driver);
        thread.start(driver, &TTEDriver::startLienter);
    }
    ~CardHost() {
        if (shutdown()) delete &parts;
    }
    // Stops the card and joins its thread; false, with a failure recorded,
    // when that does not end within kShutdownBound.
    bool shutdown() {
        return bounded("shut down", [](Parts* p) {
            p->driver->stop();
            p->thread.quit();
            p->thread.join();
        });
    }
    // The card driver's own stop() alone, within the same bound.
    bool stopDriver() {
        return bounded("stop", [](Parts* p) { p->driver->stop(); });
    }
    // All seven objects made (the last one is the best-effort receiver).
    bool waitInit() {
        return waitUntil([&] { return driver->m_TTEBEReceiver.load() != nullptr; });
    }
    // Made, and the card's end system ready.
    bool waitPresent() {
        return waitInit() && waitUntil([&] { return driver->m_TTEPCI_present.load() == 1; });
    }
    int queued() {
        QMutexLocker lock(&queueMutex);
        return queue.size();
    }

private:
    // Runs `step` on a thread of its own and waits for it within the bound;
    // one that does not end leaves the parts to the threads still using them.
    bool bounded(const char* what, void (*step)(Parts*)) {
        if (m_stuck) return false;
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread ender([p = &parts, step, done] {
            step(p);
            done->store(true);
        });
        if (!waitUntil([&] { return done->load(); }, kShutdownBound)) {
            ADD_FAILURE() << "the card did not " << what << " within " << kShutdownBound.count()
                          << " s; its threads are left running";
            ender.detach();
            m_stuck = true;
            return false;
        }
        ender.join();
        return true;
    }

    Parts& parts;
    bool m_stuck = false;

public:
    QQueue<QByteArray>& queue;
    QMutex& queueMutex;
    QSemaphore& queueSem;
    TTEDriver*& driver;
    TTEWorkerThread& thread;
};

void loadTT(TTEDriver& d, uint32_t port, char tag, uint16_t period) {
    d.setRouteTable({{"0x0001", route("0x0001", period, "TT", port)}});
    d.setTTTable({{"0x0001", {ttRow("0x0001", frame(tag))}}});
    d.SetTTData();
}

bool waitTTPrepared(TTEDriver& d) {
    return waitUntil(
        [&] { return d.ttVlThreadCount() == 1 && d.m_TTETTSender.load()->threadSendState() == 1; });
}

using DriverTest = CardTest;

TEST_F(DriverTest, ACardThatNeverBecomesReadyStillGetsAllItsWorkers) {
    k7sim_set_ready_script(0, K7SIM_NEVER, K7SIM_NEVER, K7SIM_NEVER);
    CardHost host(0);
    ASSERT_TRUE(host.waitInit());
    TTEDriver& d = *host.driver;
    EXPECT_TRUE(waitUntil([&] { return d.m_TTE_State.load() == TTE_CARD_STATE_INIT; }));
    EXPECT_NE(d.m_PCIDriver.load(), nullptr);
    EXPECT_NE(d.m_TTETTSender.load(), nullptr);
    EXPECT_NE(d.m_TTESampleSender.load(), nullptr);
    EXPECT_NE(d.m_TTECMDSender.load(), nullptr);
    EXPECT_NE(d.m_TTEVideoSender.load(), nullptr);
    EXPECT_NE(d.m_TTEReceiver.load(), nullptr);
    EXPECT_NE(d.m_TTEBEReceiver.load(), nullptr);
    EXPECT_TRUE(
        waitUntil([&] { return log.count("====================================== 9 index[0] ") == 1; }));
    // Bring-up runs its 30 status reads, then gives up: the card stays open but absent.
    ASSERT_TRUE(waitUntil([] { return k7sim_status_reads(0) >= 30; }));
    EXPECT_EQ(d.get_pci_device_id(), 0u);
    EXPECT_TRUE(waitUntil([&] {
        return d.m_TTEReceiver.load()->isPolling() && d.m_TTEBEReceiver.load()->isPolling();
    })) << "an open card keeps the timers ticking";
    EXPECT_EQ(d.m_TTEReceiver.load()->pollCount(), 0u) << "but an absent card is never polled";
    EXPECT_EQ(d.m_TTEBEReceiver.load()->pollCount(), 0u);
}

TEST_F(DriverTest, IndexThreeIsCardNumberFourUntilTheCardIsClosed) {
    CardHost host(3);
    EXPECT_EQ(host.driver->m_TTE_PCI_Address, "4");
    ASSERT_TRUE(host.waitPresent());
    EXPECT_EQ(host.driver->get_pci_device_id(), 4u);
    host.shutdown();
    EXPECT_EQ(host.driver->get_pci_device_id(), 0u);
    EXPECT_EQ(host.driver->m_pci_device_id.load(), 4u) << "the last card number is kept";
    EXPECT_EQ(host.driver->m_TTEPCI_present.load(), 0);
}

TEST_F(DriverTest, ModesStoredBeforeInitReachTheNewCardAndLaterOnesGoStraightThrough) {
    k7sim_set_config_word(0, 0x00000001);
    CardHost host(0, [](TTEDriver& d) {
        d.set_mode(0);
        d.set_redum_mode(1);
    });
    ASSERT_TRUE(host.waitPresent());
    PCI_DMA_Driver* pci = host.driver->m_PCIDriver.load();
    EXPECT_EQ(pci->readMode.load(), 0xAA);
    ASSERT_TRUE(waitUntil([] { return k7sim_config_word(0) == 0x00000201; }))
        << "redundancy bit not set by bring-up";

    host.driver->set_redum_mode(2);
    EXPECT_EQ(k7sim_config_word(0), 0x00000001u);
    host.driver->set_mode(5);
    EXPECT_EQ(pci->readMode.load(), 0x55);
    EXPECT_EQ(host.driver->m_TTE_DmaMode.load(), 5);
    EXPECT_EQ(host.driver->m_TTE_RedumMode.load(), 2);
}

TEST_F(DriverTest, ACardNeverGivenAModeUsesDmaModeTwo) {
    CardHost host(0);
    ASSERT_TRUE(host.waitInit());
    EXPECT_EQ(host.driver->m_TTE_DmaMode.load(), 2);
    EXPECT_EQ(host.driver->m_PCIDriver.load()->readMode.load(), 0x55);
}

TEST_F(DriverTest, CallsBeforeInitOnlyChangeTheState) {
    TTEDriver d(0);
    EXPECT_EQ(d.m_TTE_State.load(), TTE_CARD_STATE_ON);
    d.set_mode(0);
    EXPECT_EQ(d.m_TTE_DmaMode.load(), 0);
    d.SetTTData();
    d.SetSampleData();
    d.StartSendTTData();
    EXPECT_EQ(d.m_TTE_State.load(), TTE_CARD_STATE_SENDING);
    d.PauseSendSampleData();
    EXPECT_EQ(d.m_TTE_State.load(), TTE_CARD_STATE_PAUSE);
    EXPECT_FALSE(d.SendCommand("0x0001", StructTTECmdData{}));
    d.SendVideo("0x0001", StructTTEVideoData{});
    EXPECT_EQ(d.get_pci_device_id(), 0u);
    EXPECT_FALSE(d.ttVlThreadCount().has_value());
    d.StartSendSampleData();
    d.stop();
    EXPECT_EQ(d.m_TTE_State.load(), TTE_CARD_STATE_SEDULE_SET);
    d.stop();
    EXPECT_FALSE(d.InitTTE()) << "a stopped card is not brought up";
}

// A load order may reach the card before its thread has made the workers: the
// bring-up's init state must not overwrite that newer state.
TEST_F(DriverTest, AStateSetBeforeTheWorkersAreMadeIsKept) {
    CardHost host(0, [](TTEDriver& d) { d.m_TTE_State.store(TTE_CARD_STATE_SEDULE_SET); });
    ASSERT_TRUE(host.waitInit());
    ASSERT_TRUE(
        waitUntil([&] { return log.count("====================================== 9 index[0] ") == 1; }));
    EXPECT_EQ(host.driver->m_TTE_State.load(), TTE_CARD_STATE_SEDULE_SET);
}

TEST_F(DriverTest, SenderCommandsSetTheCardStateAndStopEndsInThree) {
    CardHost host(0);
    ASSERT_TRUE(host.waitInit());
    TTEDriver& d = *host.driver;
    TTETTSender* tt = d.m_TTETTSender.load();
    TTESampleSender* sample = d.m_TTESampleSender.load();
    const struct {
        std::function<void()> call;
        int state;
        TTEStateWord* word;
        int command;
    } steps[] = {
        {[&] { d.StartSendTTData(); }, TTE_CARD_STATE_SENDING, &tt->sending_state, TT_SEND_SENDING},
        {[&] { d.PauseSendTTData(); }, TTE_CARD_STATE_PAUSE, &tt->sending_state, TT_SEND_PAUSE},
        {[&] { d.StopSendTTData(); }, TTE_CARD_STATE_SEDULE_SET, &tt->sending_state, TT_SEND_STOP},
        {[&] { d.StartSendSampleData(); }, TTE_CARD_STATE_SENDING, &sample->sending_state,
         SAMPLE_SEND_SENDING},
        {[&] { d.PauseSendSampleData(); }, TTE_CARD_STATE_PAUSE, &sample->sending_state, SAMPLE_SEND_PAUSE},
        {[&] { d.StopSendSampleData(); }, TTE_CARD_STATE_SEDULE_SET, &sample->sending_state,
         SAMPLE_SEND_STOP},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        SCOPED_TRACE(i);
        steps[i].call();
        EXPECT_EQ(d.m_TTE_State.load(), steps[i].state);
        EXPECT_EQ(steps[i].word->load(), steps[i].command);
    }

    // stop() in state 6 reached through the sample sender tells the TT sender
    // (which may already have acted on it), not the sample sender.
    ASSERT_TRUE(waitUntil([&] { return sample->sending_state.load() == SAMPLE_SEND_NOT_READY; }));
    d.StartSendTTData();
    d.StartSendSampleData();
    host.shutdown();
    EXPECT_EQ(d.m_TTE_State.load(), TTE_CARD_STATE_SEDULE_SET);
    EXPECT_TRUE(tt->sending_state.load() == TT_SEND_STOP || tt->sending_state.load() == TT_SEND_NOT_READY)
        << tt->sending_state.load();
    EXPECT_EQ(sample->sending_state.load(), SAMPLE_SEND_SENDING) << "the sample sender is not told";
}

TEST_F(DriverTest, StartSendsTheFirstFrameSoonAndStopSilencesTheCard) {
    CardHost host(0);
    ASSERT_TRUE(host.waitPresent());
    TTEDriver& d = *host.driver;
    loadTT(d, 9, 'A', 20);
    ASSERT_TRUE(waitTTPrepared(d));

    const auto start = std::chrono::steady_clock::now();
    d.StartSendTTData();
    ASSERT_GE(k7sim_wait_tx(0, 1, 5000), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    const std::vector<k7sim_frame> first = sentFrames(0);
    EXPECT_EQ(first.at(0).port, 9u);
    EXPECT_EQ(first.at(0).bytes[0], 'A');

    d.StopSendTTData();
    ASSERT_TRUE(waitUntil([&] { return d.ttVlThreadCount() == 0; }));
    const uint32_t stopped = k7sim_tx_count(0);
    EXPECT_EQ(k7sim_wait_tx(0, stopped + 1, 200), stopped);
}

TEST_F(DriverTest, StopLeavesNoThreadOfTheCardRunning) {
    const int before = settledThreadCount();
    {
        CardHost host(0);
        ASSERT_TRUE(host.waitPresent());
        TTEDriver& d = *host.driver;
        d.setSampleRows({sampleRow("0x0001", frame('S'), 5)});
        d.SetSampleData();
        loadTT(d, 3, 'T', 5);
        ASSERT_TRUE(waitTTPrepared(d));
        ASSERT_TRUE(waitUntil([&] { return d.sampleVlThreadCount() == 1; }));
        d.StartSendTTData();
        ASSERT_GE(k7sim_wait_tx(0, 3, 5000), 3u);
        EXPECT_GT(processThreadCount(), before + 8);

        // Straight to shut-down while the TT VL thread sends.
        ASSERT_TRUE(host.stopDriver());
        EXPECT_EQ(d.ttVlThreadCount(), 0);
        EXPECT_EQ(d.sampleVlThreadCount(), 0);
        EXPECT_FALSE(d.m_TTEReceiver.load()->isPolling());
        EXPECT_FALSE(d.m_TTEBEReceiver.load()->isPolling());
        EXPECT_EQ(k7sim_open_handles(0), 0u);
        const uint32_t stopped = k7sim_tx_count(0);
        EXPECT_EQ(k7sim_wait_tx(0, stopped + 1, 100), stopped);
        EXPECT_TRUE(host.stopDriver());  // harmless
    }
    // At most as many as before: a thread of an earlier test may still have been exiting.
    EXPECT_TRUE(waitUntil([&] { return processThreadCount() <= before; }))
        << processThreadCount() << " threads, " << before << " before the card";
}

TEST_F(DriverTest, ReceiversDeliverBothKindsOfTrafficAndFollowTheReadMode) {
    CardHost host(0);
    ASSERT_TRUE(host.waitPresent());
    const char payload[] = "abcdefgh";
    ASSERT_NE(k7sim_inject(0, 3, 5, 0, payload, 8), 0u);
    ASSERT_NE(k7sim_inject(0, K7SIM_BE_PORT, 5, 0, payload, 8), 0u);
    ASSERT_TRUE(waitUntil([&] { return host.queued() == 2; }));
    {
        QMutexLocker lock(&host.queueMutex);
        std::set<int> dataTypes;
        for (const QByteArray& record : host.queue) {
            EXPECT_EQ(record.at(0), 1) << "card number";
            dataTypes.insert(record.at(1));
        }
        EXPECT_EQ(dataTypes, (std::set<int>{1, 2}));
    }

    // DMA mode 0: the next polls lock in single-message mode (0x2000_0000 | port).
    host.driver->set_mode(0);
    // A poll that read the mode before the change may still lock in the old
    // mode: let two polls pass before the commands are looked at.
    TTEReceiver* ct = host.driver->m_TTEReceiver.load();
    const auto polls = ct->pollCount();
    ASSERT_TRUE(waitUntil([&] { return ct->pollCount() >= polls + 2; }));
    k7sim_clear_port_commands(0);
    ASSERT_NE(k7sim_inject(0, 4, 5, 0, payload, 8), 0u);
    ASSERT_TRUE(waitUntil([&] { return host.queued() == 3; }));
    uint32_t commands[16];
    const uint32_t n = std::min<uint32_t>(k7sim_port_commands(0, K7SIM_RX_CT, commands, 16), 16);
    ASSERT_GE(n, 1u);
    EXPECT_EQ(commands[0], 0x20000004u);
}

TEST_F(DriverTest, ReceiversStopAtOnceOnACardThatCannotBeOpened) {
    k7sim_fail_open(0, K7SIM_FOREVER);
    CardHost host(0);
    ASSERT_TRUE(host.waitInit());
    TTEReceiver* ct = host.driver->m_TTEReceiver.load();
    TTEBEReceiver* be = host.driver->m_TTEBEReceiver.load();
    // Each stops at its first tick, some 100 ms after its thread starts.
    EXPECT_TRUE(waitUntil([&] { return ct->pollCount() == 0 && !ct->isPolling() && !be->isPolling(); }, 3s));
    EXPECT_EQ(be->pollCount(), 0u);
    EXPECT_EQ(host.driver->get_pci_device_id(), 0u);
}

TEST_F(DriverTest, AReceiverWhoseFirstTickComesBeforeTheOpenKeepsWaiting) {
    OpenCard card(0);
    auto* receiver = new TTEReceiver(card.pci.get(), &card.present);
    TTEWorkerThread thread;
    thread.start(receiver, &TTEReceiver::StartListening, [receiver] { receiver->stopPolling(); });
    ASSERT_TRUE(waitUntil([&] { return receiver->isPolling(); }));
    QThread::msleep(20);  // several ticks with the card not yet open
    EXPECT_TRUE(receiver->isPolling());

    card.bringUp();
    EXPECT_TRUE(waitUntil([&] { return receiver->pollCount() > 5; }));
    card.pci->close();
    EXPECT_TRUE(waitUntil([&] { return !receiver->isPolling(); }));
    const unsigned long polls = receiver->pollCount();
    thread.quit();
    thread.join();
    EXPECT_EQ(receiver->pollCount(), polls);
    delete receiver;
}

TEST_F(DriverTest, CommandsReportPresenceAndVideoIsOnlyLogged) {
    k7sim_set_ready_script(1, K7SIM_NEVER, K7SIM_NEVER, K7SIM_NEVER);
    CardHost present(0), absent(1);
    ASSERT_TRUE(present.waitPresent());
    ASSERT_TRUE(absent.waitInit());
    log.clear();
    EXPECT_TRUE(present.driver->SendCommand("0x0001", StructTTECmdData{}));
    EXPECT_FALSE(absent.driver->SendCommand("0x0001", StructTTECmdData{}));
    EXPECT_EQ(log.count("MSG: TTECMDSender thread launched! "), 2);
    EXPECT_EQ(log.count("ERR: SendCmdData m_PCIDriver DRIVER is NOT present ! "), 1);
    present.driver->SendVideo("0x0001", StructTTEVideoData{});
    EXPECT_EQ(log.count("MSG: ===== &&&&&&&&&&&&&&&&&&&& ========= TTEVideoSender thread launched! "), 1);
    EXPECT_EQ(k7sim_tx_count(0) + k7sim_tx_count(1), 0u) << "commands and video never reach a card";

    TTECMDSender noCard(nullptr, nullptr);
    EXPECT_FALSE(noCard.SendCmdData(StructTTECmdData{}));
    EXPECT_EQ(log.count("ERR: SendCmdData m_PCIDriver is NULL ! "), 1);
}

// Command and video lines repeat per message: a few are written, then the
// rest are counted in one line once the second has passed.
TEST_F(DriverTest, LinesThatRepeatPerCommandOrVideoMessageAreLimitedAndCounted) {
    TTECMDSender commands(nullptr, nullptr);
    TTEVideoSender video(nullptr, nullptr);
    const struct {
        std::string line;    // as the site writes it
        std::string format;  // as its count line quotes it
    } sites[] = {{"MSG: TTECMDSender thread launched! ", "MSG: \"TTECMDSender thread launched! \""},
                 {"ERR: SendCmdData m_PCIDriver is NULL ! ", "ERR: \"SendCmdData m_PCIDriver is NULL ! \""},
                 {"MSG: ===== &&&&&&&&&&&&&&&&&&&& ========= TTEVideoSender thread launched! ",
                  "MSG: \"===== &&&&&&&&&&&&&&&&&&&& ========= TTEVideoSender thread launched! \""}};
    constexpr int kMessages = 20;
    const int free = static_cast<int>(common::LogRepeatLimit::kFreeLines);
    for (int i = 0; i < kMessages; ++i) {
        EXPECT_FALSE(commands.SendCmdData(StructTTECmdData{}));
        video.SendVideoData(StructTTEVideoData{});
    }
    const std::string counted = " (" + std::to_string(kMessages - free) + " more like this left out)";
    for (const auto& site : sites) {
        EXPECT_EQ(log.count(site.line), free) << site.line << "\n" << log.text();
        EXPECT_TRUE(waitUntil([&] { return log.count(site.format + counted) == 1; }))
            << site.line << "\n" << log.text();
    }
}

TEST_F(DriverTest, EightCardsSendAndShutDownCleanly) {
    std::vector<std::unique_ptr<CardHost>> hosts;
    for (int i = 0; i < 8; ++i) hosts.emplace_back(new CardHost(i));
    for (auto& h : hosts) {
        ASSERT_TRUE(h->waitPresent());
        TTEDriver& d = *h->driver;
        d.setRouteTable({{"0x0001", route("0x0001", 5, "TT", 1)}, {"0x0002", route("0x0002", 7, "RC", 2)}});
        d.setTTTable({{"0x0001", {ttRow("0x0001", frame('A'))}}, {"0x0002", {ttRow("0x0002", frame('B'))}}});
        d.setSampleRows({sampleRow("0x0002", frame('S'), 6)});
        d.SetTTData();
        d.SetSampleData();
    }
    for (auto& h : hosts) {
        ASSERT_TRUE(waitUntil([&] {
            return h->driver->ttVlThreadCount() == 2 &&
                   h->driver->m_TTETTSender.load()->threadSendState() == 1;
        }));
        h->driver->StartSendTTData();
    }
    for (uint32_t board = 0; board < 8; ++board) EXPECT_GE(k7sim_wait_tx(board, 20, 5000), 20u) << board;
    for (auto& h : hosts) h->shutdown();
    for (uint32_t board = 0; board < 8; ++board) {
        EXPECT_EQ(k7sim_open_handles(board), 0u);
        k7sim_counters c{};
        k7sim_get_counters(board, &c);
        EXPECT_EQ(c.torn_frames, 0u) << "frames of one card's VL threads interleaved";
    }
}

}  // namespace
