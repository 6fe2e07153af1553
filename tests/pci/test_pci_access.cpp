// Register access layer, bring-up, mode settings and close.
#include <thread>

#include "pci_fixture.h"

namespace pcitest {
namespace {

using AccessTest = CardTest;

// write32 and read32 return nonzero on success; a value written shows up unchanged as the
// simulator's config word, and a word set in the simulator comes back unchanged, so a single-word
// access does no byte swapping.
TEST_F(AccessTest, SingleWordsAreCardWordsInHostOrder) {
    Card card(0);
    ASSERT_TRUE(card.drv->openBare());
    const device_t dev = card.drv->hdev.load();

    EXPECT_NE(card.drv->write32(dev, es::ES_CONFIG, 0x12345678), 0u);
    EXPECT_EQ(k7sim_config_word(0), 0x12345678u);
    k7sim_set_config_word(0, 0xA1B2C3D4);
    uint32_t value = 0;
    EXPECT_NE(card.drv->read32(dev, es::ES_CONFIG, &value), 0u);
    EXPECT_EQ(value, 0xA1B2C3D4u);

    // A failed transfer reports 0 and leaves no stale word behind.
    k7sim_fail_transfers(0, es::ES_CONFIG, es::ES_CONFIG + 4, 1);
    // Preset to all ones so the check below shows that the failed read32 cleared the output to 0,
    // rather than leaving the earlier word in it.
    value = 0xFFFFFFFF;
    EXPECT_EQ(card.drv->read32(dev, es::ES_CONFIG, &value), 0u);
    EXPECT_EQ(value, 0u);
}

// A 2500-byte read goes out in pieces of at most 1024 bytes: 1024 at window, 1024 at window +
// 1024, and the remaining 2500 - 2048 = 452 at window + 2048. The bytes then become host words
// with the card's first byte most significant.
TEST_F(AccessTest, BlockReadGoesInPiecesOfAKilobyteAndSwapsWholeWords) {
    Card card(0);
    ASSERT_TRUE(card.drv->openBare());
    const device_t dev = card.drv->hdev.load();
    const QByteArray payload = pattern(2500, 7);
    // Puts a 2500-byte patterned message on port 9 of card 0; the payload is kept so the expected
    // words can be computed from it.
    ASSERT_NE(k7sim_inject(0, 9, 5, 0, payload.constData(), payload.size()), 0u);
    k7sim_set_lock_delay_us(0, 0);  // the window is read straight after the lock
    // Latch the message into the single-message window: payload from 0x0C.
    ASSERT_NE(card.drv->write32(dev, es::RX_CT_PORT_CTR, es::RX_CMD_LOCK_SINGLE | 9), 0u);
    const uint32_t window = es::RX_CT_WINDOW + es::RX_WINDOW_DATA_OFFSET;

    // 2500 bytes are exactly 625 words, so the buffer has no partial tail word.
    std::vector<uint32_t> words(625, 0);
    k7sim_trace(0, 1);
    EXPECT_NE(card.drv->read(dev, words.data(), 2500, window, window), 0u);
    std::vector<k7sim_transfer> trace(8);
    // Only the transfers actually recorded are kept; room for 8 leaves space to see any piece
    // beyond the expected three.
    trace.resize(k7sim_trace_read(0, trace.data(), 8));
    ASSERT_EQ(trace.size(), 3u);
    const uint32_t lens[] = {1024, 1024, 452};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(trace[i].dir, K7SIM_READ);
        EXPECT_EQ(trace[i].addr, window + 1024 * i);
        EXPECT_EQ(trace[i].len, lens[i]);
    }
    // Checks the first, a middle and the last word: word w is built from payload bytes 4w..4w+3
    // with byte 4w in the top 8 bits, so word 624 uses bytes 2496..2499.
    for (int w : {0, 300, 624}) {
        const auto b = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(payload[4 * w + i])); };
        EXPECT_EQ(words[w], b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3)) << "word " << w;
    }

    // Three bytes: one call, nothing swapped.
    uint8_t three[4] = {0, 0, 0, 0xEE};
    k7sim_trace(0, 1);
    EXPECT_NE(card.drv->read(dev, three, 3, window, window), 0u);
    EXPECT_EQ(k7sim_trace_read(0, trace.data(), 8), 1u);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(three), 3), payload.left(3));
    // The fourth byte keeps its 0xEE marker, so a 3-byte read writes no more than the 3 bytes
    // asked for.
    EXPECT_EQ(three[3], 0xEE);

    // A failed piece ends the block read: nothing after it is read.
    k7sim_fail_transfers(0, window + 1024, window + 1025, 1);
    // The failing range covers only the start of the second piece. The trace shows two transfers,
    // the good first one and the failed second, and the third piece at window + 2048 is never
    // issued.
    k7sim_trace(0, 1);
    EXPECT_EQ(card.drv->read(dev, words.data(), 2500, window, window), 0u);
    EXPECT_EQ(k7sim_trace_read(0, trace.data(), 8), 2u);

    // A zero-length read also reports 0.
    EXPECT_EQ(card.drv->read(dev, words.data(), 0, window, window), 0u);
}

// With the config word at 0x1 and the card ready at the first status read, bring-up reads status
// once and resets once. It also sets present, starts the worker and applies the stored mode 1: 0x1
// with 0x200 added gives 0x201.
TEST_F(AccessTest, ReadyAtFirstReadSetsPresentStartsWorkerAndWritesRedundancy) {
    Card card(0);
    k7sim_set_config_word(0, 0x1);
    card.drv->set_redum_mode(1);  // stored only: no card yet
    EXPECT_EQ(k7sim_config_writes(0, nullptr, 0), 0u);

    card.drv->init_pci();

    EXPECT_EQ(card.present.load(), 1);
    EXPECT_TRUE(card.drv->workerRunning());
    EXPECT_EQ(k7sim_status_reads(0), 1u);
    EXPECT_EQ(counters().resets, 1u);
    EXPECT_EQ(k7sim_config_word(0), 0x201u);
    EXPECT_EQ(card.drv->Es_Sta_Info.esready.load(), 0x5Au);
    // Log lines are matched as exact substrings, so the double space in the ready line and the
    // text of each step line must match the driver's; each appears once.
    EXPECT_EQ(log.count("MSG: es  ready"), 1) << log.text();
    EXPECT_EQ(log.count("step0 start to set m_TTEPCI_present = 1:[1]"), 1);
    EXPECT_EQ(log.count("step1 set m_TTEPCI_present = 1:[1]"), 1);
    EXPECT_EQ(log.count("step0 finish to set m_TTEPCI_present = 1:[1]"), 1);
    EXPECT_EQ(log.count("ERR:"), 0) << log.text();

    // close undoes bring-up: present goes back to 0, the worker stops and no handle is left open
    // in the simulator.
    card.drv->close();
    EXPECT_EQ(card.present.load(), 0);
    EXPECT_FALSE(card.drv->workerRunning());
    EXPECT_EQ(k7sim_open_handles(0), 0u);
}

// One bring-up scenario: the status read at which each stage of the ready script turns ready
// (K7SIM_NEVER for never), the ERR line expected and how often, and the present flag and
// status-read count that follow.
struct NotReadyCase {
    const char* name;
    uint32_t table, host, es;
    const char* line;  // ERR text repeated at every not-ready read
    int lines;
    int present;
    uint32_t reads;
};

class NotReadyTest : public CardTest, public ::testing::WithParamInterface<NotReadyCase> {};

// Card index 1 logs as tte_index:2. When any stage never turns ready, bring-up gives up after 30
// status reads with present at 0. In EsReadyAtFifthRead, reads 1 to 4 each log the not-ready line,
// 4 lines in all, and read 5 sets present to 1 and logs ready once.
TEST_P(NotReadyTest, StatusStagesGiveTheirLinesAndThePresentFlag) {
    const NotReadyCase& c = GetParam();
    k7sim_set_ready_script(1, c.table, c.host, c.es);
    Card card(1);
    card.drv->init_pci();

    EXPECT_EQ(card.present.load(), c.present);
    EXPECT_EQ(k7sim_status_reads(1), c.reads);
    EXPECT_TRUE(card.drv->workerRunning());  // started whether or not the end system is ready
    // The device handle stays open whether or not the end system turned ready.
    EXPECT_NE(card.drv->hdev.load(), nullptr);
    if (c.line != nullptr) {
        EXPECT_EQ(log.count(c.line), c.lines) << log.text();
    }
    // The count of all ERR lines equals c.lines, so the stage's own line is the only error;
    // TableNeverDone logs none at all.
    EXPECT_EQ(log.count("ERR:"), c.lines) << log.text();
    EXPECT_EQ(log.count("es  ready"), c.present);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, NotReadyTest,
    ::testing::Values(
        NotReadyCase{"TableNeverDone", K7SIM_NEVER, K7SIM_NEVER, K7SIM_NEVER, nullptr, 0, 0, 30},
        NotReadyCase{"BusNeverReady", 1, K7SIM_NEVER, K7SIM_NEVER, "ERR: tte_index:2, es bus not ready", 30,
                     0, 30},
        NotReadyCase{"EsNeverReady", 1, 1, K7SIM_NEVER, "ERR: tte_index:2, es  not ready", 30, 0, 30},
        NotReadyCase{"EsReadyAtFifthRead", 1, 1, 5, "ERR: tte_index:2, es  not ready", 4, 1, 5}),
    [](const ::testing::TestParamInfo<NotReadyCase>& info) { return std::string(info.param.name); });

// A failed open leaves no handle, marks the card closed for good and starts no worker; the log
// line carries the index 2 as given.
TEST_F(AccessTest, OpenFailureLogsTheIndexAndStartsNoWorker) {
    k7sim_fail_next_open(2);
    Card card(2);
    card.drv->init_pci();

    EXPECT_EQ(log.count("ERR: 打开第 2 设备失败."), 1) << log.text();
    EXPECT_EQ(card.drv->hdev.load(), nullptr);
    EXPECT_TRUE(card.drv->closed_for_good());
    EXPECT_FALSE(card.drv->workerRunning());
    EXPECT_EQ(card.present.load(), 0);

    // A close after the failed open closes nothing and makes no bad-handle call: the close count
    // stays 0 and the bad-handle count does not move.
    const uint64_t badCalls = k7sim_bad_handle_calls();
    card.drv->close();
    EXPECT_EQ(counters(2).closes, 0u);
    EXPECT_EQ(k7sim_bad_handle_calls(), badCalls);
}

// Under a limit on threads the parse worker cannot be made: the card is
// closed with one ERR line and the host goes on without it.
TEST_F(AccessTest, ParseWorkerThatCannotStartClosesTheCard) {
    // The worker of card index 1 is named pci-parse-2, so only its start fails and card 0's worker
    // starts.
    common::failThreadStartsForTests("pci-parse-2");
    Card other(0);
    Card card(1);
    card.drv->init_pci();
    other.drv->init_pci();
    // Returns 1: exactly one thread start was refused, the one for card 1.
    EXPECT_EQ(common::clearThreadStartFaultsForTests(), 1u);

    EXPECT_EQ(log.count("ERR:"), 1) << log.text();
    EXPECT_EQ(log.count("ERR: thread pci-parse-2 could not be started"), 1) << log.text();
    EXPECT_FALSE(card.drv->workerRunning());
    EXPECT_TRUE(card.drv->closed_for_good());
    EXPECT_EQ(card.drv->hdev.load(), nullptr);
    EXPECT_EQ(card.present.load(), 0);
    EXPECT_EQ(k7sim_open_handles(1), 0u);

    // Nothing reaches the closed card; the other card is untouched.
    const uint64_t badCalls = k7sim_bad_handle_calls();
    // A message waits on the closed card, yet the poll returns 0x20, the value an idle poll gives,
    // and causes no bad-handle call.
    ASSERT_NE(k7sim_inject(1, 3, 5, 0, pattern(8).constData(), 8), 0u);
    EXPECT_EQ(card.drv->recv_ct_data_hasdata(0x55, 0x55), 0x20);
    card.drv->close();
    EXPECT_EQ(k7sim_bad_handle_calls(), badCalls);
    // The close count is 1: the card was closed once when its worker failed, and the later close
    // does not close it again.
    EXPECT_EQ(counters(1).closes, 1u);
    EXPECT_TRUE(other.drv->workerRunning());
    EXPECT_EQ(other.present.load(), 1);
}

// Only mode 1 sets bit nine (0x200) of the config word; the low bit 0x1 set beforehand survives
// every write.
TEST_F(AccessTest, RedundancyModeSetsAndClearsBitNineOnly) {
    Card card(0);
    k7sim_set_config_word(0, 0x1);
    card.drv->init_pci();
    ASSERT_EQ(card.present.load(), 1);

    card.drv->set_redum_mode(1);
    // Mode 2 clears the bit as mode 0 does. Each call writes the word even when it does not
    // change, as writes 2 and 3 both showing 0x1 prove.
    card.drv->set_redum_mode(2);
    card.drv->set_redum_mode(0);
    uint32_t writes[8];
    const uint32_t n = k7sim_config_writes(0, writes, 8);
    // Bring-up applies the stored mode 0 first.
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(writes[0], 0x1u);
    EXPECT_EQ(writes[1], 0x201u);
    EXPECT_EQ(writes[2], 0x1u);
    EXPECT_EQ(writes[3], 0x1u);

    // A word that could not be read is never written back.
    k7sim_fail_transfers(0, es::ES_CONFIG, es::ES_CONFIG + 4, 1);
    card.drv->set_redum_mode(1);
    // Still 4 writes: the failed read kept mode 1 from being written.
    EXPECT_EQ(k7sim_config_writes(0, nullptr, 0), 4u);
    EXPECT_EQ(log.count("ERR: tte_index:1, es config read failed, redundancy mode 1 not applied"), 1)
        << log.text();
}

// set_mode maps 0 to readMode 0xAA and -1, 1 and 2 to 0x55, while tx_method stays 0x22 whatever
// the mode.
TEST_F(AccessTest, ModeSelectsReadModeAndKeepsTheDmaTransferMethod) {
    Card card(0);
    EXPECT_EQ(card.drv->readMode.load(), 0x55);  // mode 2 from construction
    // Each pair is a mode and the readMode expected after it; the closing 0 shows the switch back
    // from 0x55 to 0xAA.
    const std::pair<int, int> cases[] = {{0, 0xAA}, {-1, 0x55}, {1, 0x55}, {2, 0x55}, {0, 0xAA}};
    for (const auto& c : cases) {
        card.drv->set_mode(c.first);
        EXPECT_EQ(card.drv->readMode.load(), c.second) << "mode " << c.first;
        EXPECT_EQ(card.drv->Es_Sta_Info.tx_method.load(), 0x22u);
    }
}

// The second close does nothing: the simulator sees one close and the handle stays null.
TEST_F(AccessTest, CloseIsIdempotentAndNeverUsesTheReleasedHandle) {
    Card card(0);
    card.drv->init_pci();
    const device_t released = card.drv->hdev.load();
    ASSERT_NE(released, nullptr);

    card.drv->close();
    card.drv->close();
    EXPECT_EQ(counters().closes, 1u);
    EXPECT_EQ(card.drv->hdev.load(), nullptr);
    EXPECT_TRUE(card.drv->closed_for_good());

    // A caller that read the handle before the close gets nothing through.
    const uint64_t badCalls = k7sim_bad_handle_calls();
    // A read through the old handle returns 0 and clears the output, and the write fails too, both
    // without reaching the simulator.
    uint32_t value = 1;
    EXPECT_EQ(card.drv->read32(released, es::ES_STATUS, &value), 0u);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(card.drv->write32(released, es::ES_CONFIG, 1), 0u);
    EXPECT_EQ(k7sim_bad_handle_calls(), badCalls);
}

// A close before init_pci leaves the card closed, so the later bring-up opens nothing and starts
// no worker.
TEST_F(AccessTest, CloseBeforeBringUpKeepsTheCardClosed) {
    Card card(0);
    card.drv->close();
    card.drv->init_pci();
    EXPECT_EQ(counters().opens, 0u);
    EXPECT_FALSE(card.drv->workerRunning());
    EXPECT_EQ(card.present.load(), 0);
}

TEST_F(AccessTest, CloseCutsANeverReadyBringUpShort) {
    // A 20 ms poll interval keeps the bring-up thread polling long enough for the close to arrive
    // mid-wait; with the end system never ready, it would otherwise go on to 30 status reads.
    PCI_DMA_Driver::setReadyPollIntervalForTests(std::chrono::milliseconds(20));
    k7sim_set_ready_script(0, 1, 1, K7SIM_NEVER);
    Card card(0);
    std::thread bringUp([&] { card.drv->init_pci(); });
    // Close only once bring-up is inside its ready wait, after at least two status reads.
    ASSERT_TRUE(testsupport::waitUntil([] { return k7sim_status_reads(0) >= 2; }));

    card.drv->close();
    bringUp.join();
    // Fewer than 30 status reads: the close ended the wait early.
    EXPECT_LT(k7sim_status_reads(0), 30u);
    EXPECT_EQ(card.present.load(), 0);
    EXPECT_EQ(card.drv->hdev.load(), nullptr);
    EXPECT_FALSE(card.drv->workerRunning());
    EXPECT_EQ(k7sim_open_handles(0), 0u);
}

// Round r makes the end system ready at status read 1 + r % 4 and, on odd rounds, sleeps 500 * (r
// % 7) microseconds before closing. Round 5, for one, is ready at read 2 and closes after 2.5 ms.
// Every round must end closed with no handle left.
TEST_F(AccessTest, CloseRacingBringUpAlwaysEndsClosed) {
    for (int round = 0; round < 40; ++round) {
        // Each round starts from a fresh simulator, so the counts and scripts of the last round do
        // not carry over.
        k7sim_reset(K7SIM_DEFAULT_BOARDS);
        // Ready after a few reads, so the close lands before, during or after the wait.
        k7sim_set_ready_script(0, 1, 1, 1 + round % 4);
        Card card(0);
        std::thread bringUp([&] { card.drv->init_pci(); });
        if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 7)));
        card.drv->close();
        bringUp.join();
        EXPECT_EQ(card.present.load(), 0) << "round " << round;
        EXPECT_EQ(card.drv->hdev.load(), nullptr) << "round " << round;
        EXPECT_FALSE(card.drv->workerRunning()) << "round " << round;
        EXPECT_EQ(k7sim_open_handles(0), 0u) << "round " << round;
    }
    // The narrowest window: the close comes while the status read that finds
    // the card ready is on its way, so bring-up has passed every test of the
    // close before it and only the guards on the present flag keep it at 0.
    for (int round = 0; round < 8; ++round) {
        k7sim_reset(K7SIM_DEFAULT_BOARDS);
        // With a 40 ms latency on card 0, a close 10 + 3r ms after the start lands while a status
        // read is still in flight.
        k7sim_set_latency_ns(0, 40'000'000);
        Card card(0);
        std::thread bringUp([&] { card.drv->init_pci(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10 + 3 * round));
        card.drv->close();
        bringUp.join();
        EXPECT_EQ(card.present.load(), 0) << "slow round " << round;
        EXPECT_EQ(k7sim_open_handles(0), 0u) << "slow round " << round;
    }
}

// A Card that goes out of scope without close still gets its one handle closed.
TEST_F(AccessTest, DestructorClosesACardThatWasNeverClosed) {
    {
        Card card(0);
        card.drv->init_pci();
        ASSERT_TRUE(card.drv->workerRunning());
    }
    EXPECT_EQ(k7sim_open_handles(0), 0u);
    EXPECT_EQ(counters().closes, 1u);
}

}  // namespace
}  // namespace pcitest
